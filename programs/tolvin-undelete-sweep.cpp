// tolvin-undelete-sweep: releases the recovery records of expunged messages
// older than a number of days, and trims accounts holding too many, across
// the whole cell. Dry run unless --apply.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "tolvin/core/args.hpp"
#include "tolvin/core/clock.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/lines.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/runtime.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/programs/lines.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/store.hpp"

namespace {

using namespace tolvin;
using tolvin::core::lines::err;
using tolvin::core::lines::out;
using tolvin::core::lines::safe;

// Walks the mailboxes of the whole cell page by page, reduces them to distinct accounts, and for
// each account either releases its old or surplus recovery records or counts how many a release
// would take. main reads the options before the runtime starts; sweep then turns the days into one
// cutoff second, so all accounts are judged against the same moment. Both modes share the walk and
// part at a single branch. Failing to open the database or to scan ends the run with status 1,
// while a store error on one account is printed and the walk goes on.
constexpr const char* kUsage =
    "usage:\n"
    "  tolvin-undelete-sweep [--days N] [--max-per-account N] [--apply]\n"
    "\n"
    "Releases recovery records older than --days (default 7), and trims any\n"
    "account holding more than --max-per-account (default 10000) back to it,\n"
    "oldest first. Dry run unless --apply is given.\n"
    "\n"
    "A record holds its message's blob reference, so releasing one is what\n"
    "finally lets the bytes go. Read the count before applying.\n";
constexpr uint64_t kPage = 500;

core::CommandLine command_line() {
  core::CommandLine line(kUsage);
  for (const char* name : {"--days", "--max-per-account"})
    line.number(name)
        .says([name = std::string(name)](std::string_view) { return name + " must be a number"; })
        .says_when_missing(std::string(name) + " must be a number");
  line.flag("--apply");
  return line;
}

// A record deleted strictly before this second is older than --days.
uint64_t cut_off(uint64_t now, uint64_t days) {
  constexpr uint64_t kDay = 86400;
  // The division is tested first, so the product after it cannot wrap. A span that reaches back
  // before 1970 gives 0; no time lies before that, so age then selects nothing and the cap alone
  // decides.
  if (days > std::numeric_limits<uint64_t>::max() / kDay || days * kDay > now) return 0;
  // With now = 1000000 and 7 days this is 1000000 - 604800 = 395200: a record deleted at 395199 is
  // old, one deleted at 395200 is not.
  return now - days * kDay;
}

int sweep(uint64_t days, uint64_t cap, bool apply) {
  store::BlobStore blob = store::BlobStore::connect(store::BlobConfig::from_env());
  std::optional<fdb::Database> db;
  try {
    db = fdb::Database::open();
  } catch (const tolvin::Error& e) {
    err(std::string("fdb: ") + tolvin::core::escape_controls(e.what()));
    return 1;
  }
  // Grace 0: a body whose last reference goes is deleted at once, after the
  // store has checked again that nothing references it.
  store::Store st(*db, std::move(blob));
  const uint64_t cutoff = cut_off(core::now_secs(), days);

  // The scan yields mailboxes, not accounts. The set outlives the page loop because one account's
  // mailboxes may be split between two pages.
  std::set<std::pair<std::string, std::string>> seen;
  uint64_t released = 0, accounts = 0;
  std::optional<std::string> cursor;
  for (;;) {
    store::MailboxPage page;
    try {
      page = st.scan_mailboxes(cursor, kPage);
    } catch (const store::StoreError& e) {
      err("scan failed: " + safe(e.what()));
      return 1;
    }
    for (const auto& m : page.mailboxes) {
      // An account with three mailboxes is handled at the first and skipped at the other two;
      // otherwise the dry run would add its records three times.
      if (!seen.emplace(m.tenant, m.account).second) continue;
      ++accounts;
      if (apply) {
        try {
          released += st.sweep_deleted(m.tenant, m.account, cutoff, cap);
        } catch (const store::StoreError& e) {
          err("sweep " + safe(m.account) + ": " + safe(e.what()));
        }
        continue;
      }
      try {
        // The largest possible limit, so that the size below is the account's full count and the
        // excess is not understated.
        const auto records = st.list_deleted(m.tenant, m.account, std::numeric_limits<uint64_t>::max());
        const uint64_t n = records.size();
        // The comparison keeps the unsigned subtraction from wrapping when the account is under
        // the cap.
        const uint64_t excess = n >= cap ? n - cap : 0;
        const uint64_t old = static_cast<uint64_t>(
            std::count_if(records.begin(), records.end(), [&](const auto& r) { return r.deleted_at < cutoff; }));
        // Trimming goes oldest first, so the old records and the excess overlap, and the larger
        // number covers both. With 12000 records, a cap of 10000 and 1500 old ones, the excess is
        // 2000 and the count is 2000, not 3500.
        released += std::max(old, excess);
      } catch (const store::StoreError& e) {
        err("list " + safe(m.account) + ": " + safe(e.what()));
      }
    }
    if (!page.cursor) break;
    cursor = page.cursor;
  }
  if (apply)
    out("released " + std::to_string(released) + " record(s) across " + std::to_string(accounts) + " account(s)");
  else
    out("DRY RUN: would release " + std::to_string(released) + " record(s) across " + std::to_string(accounts) +
        " account(s) (older than " + std::to_string(days) + "d, or over " + std::to_string(cap) +
        " per account). Re-run with --apply.");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return core::program_main([&] {
    log::install_plain(stdout, log::Level::Warn);
    const core::Options args = command_line().parse(argc, argv);
    const uint64_t days = args.number_or("--days", 7);
    const uint64_t cap = args.number_or("--max-per-account", 10000);
    const bool apply = args.flag("--apply");

    return tolvin::programs::lines::run_task([&](core::Runtime&) { return sweep(days, cap, apply); });
  });
}
