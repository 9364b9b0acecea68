#include "tolvin/admin/spam_ops.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/admin/provision/error.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/core/clock.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/spam_model.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::admin::spam::ops {
namespace {

namespace core = tolvin::core;
namespace fdb = tolvin::fdb;
namespace store = tolvin::store;

constexpr const char* kDash = " \xE2\x80\x94 ";
constexpr uint64_t kAccountPage = 500;

// Every line goes out with control characters escaped: errors and records
// carry paths, addresses and server texts from outside.
void out(const std::string& line) {
  std::string text = core::escape_controls(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void err(const std::string& line) {
  std::fflush(stdout);
  std::string text = core::escape_controls(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string pad(std::string_view label) {
  std::string s(label);
  if (s.size() < 14) s.resize(14, ' ');
  return s;
}

// The corpus report; false when it could not be read (already said why).
bool corpus_report(const store::Store& st, const Plan& o) {
  store::SpamSnapshot snap;
  try {
    snap = st.spam_snapshot(o.tenant);
  } catch (const store::StoreError& e) {
    err(std::string("could not read the corpus: ") + tolvin::core::escape_controls(e.what()));
    return false;
  }
  const std::string tenant = core::escape_controls(o.tenant);
  const uint64_t cap = store::spam::kMaxSharedTokens;
  if (const auto* over = snap.too_many()) {
    out(pad("tenant") + tenant);
    out(pad("vocabulary") + std::to_string(over->rows) + kDash + "OVER the " + std::to_string(cap) +
        " cap; no model is being built for this tenant and the previous one is still in force. Prune.");
    return true;
  }
  const store::Model& m = *snap.loaded();
  const uint64_t vocabulary = m.shared.size();
  const bool usable = m.totals.spam >= o.min_corpus && m.totals.ham >= o.min_corpus;
  out(pad("tenant") + tenant);
  out(pad("generation") + std::to_string(m.generation));
  out(pad("corpus") + std::to_string(m.totals.spam) + " spam / " + std::to_string(m.totals.ham) + " ham");
  out(pad("vocabulary") + std::to_string(vocabulary) + " of " + std::to_string(cap) + " (" +
      std::to_string(vocabulary * 100 / cap) + "%)");
  out("usable at " + std::to_string(o.min_corpus) + "  " + (usable ? "yes" : "no"));
  if (!usable) {
    auto need = [&](uint64_t have) { return have >= o.min_corpus ? 0 : o.min_corpus - have; };
    out(pad("still needs") + std::to_string(need(m.totals.spam)) + " spam / " + std::to_string(need(m.totals.ham)) +
        " ham (--min-corpus " + std::to_string(o.min_corpus) + ")");
  }
  return true;
}

int prune(const store::Store& st, const Plan& o) {
  const std::string min = std::to_string(o.min_total);
  if (!o.apply) {
    out("");
    out("DRY RUN: would drop features with fewer than " + min + " total sightings. Re-run with --apply to do it.");
    return 0;
  }
  try {
    const uint64_t n = st.spam_prune(o.tenant, o.min_total);
    out("");
    out("pruned " + std::to_string(n) + " features (total sightings < " + min + ")");
    return 0;
  } catch (const store::StoreError& e) {
    err(std::string("prune failed: ") + tolvin::core::escape_controls(e.what()));
    return 1;
  }
}

int forget(const store::Store& st, const Plan& o) {
  const uint64_t now = core::now_secs();
  uint64_t cutoff = 0;
  if (o.older_than_days <= UINT64_MAX / 86400) {
    const uint64_t span = o.older_than_days * 86400;
    cutoff = now >= span ? now - span : 0;
  }
  const std::string account = core::escape_controls(o.account);
  const std::string days = std::to_string(o.older_than_days);
  if (!o.apply) {
    out("DRY RUN: would forget correspondents of " + account + " last written to more than " + days +
        " days ago. Re-run with --apply to do it.");
    return 0;
  }
  try {
    const uint64_t n = st.prune_correspondents(o.tenant, o.account, cutoff);
    out("forgot " + std::to_string(n) + " correspondents of " + account);
    if (n == 0) {
      // Tell a quiet account from an address that holds no rows at all.
      const std::string begin = store::Keyspace::correspondent_prefix(o.tenant, o.account);
      const std::string end = store::Keyspace::prefix_end(begin);
      fdb::RangeOptions one;
      one.limit = 1;
      one.snapshot = true;
      one.mode = fdb::StreamingMode::Exact;
      const bool any = store::fdb_call([&] {
        return !fdb::read(st.db(), [&](fdb::Transaction& tx) { return tx.get_range(begin, end, one).get(); })
                    .kvs.empty();
      });
      out(any ? "nothing matched: no correspondent of " + account + " was last written more than " + days +
                    " days ago"
              : "nothing matched: no correspondents are stored for " + account + " in tenant " +
                    core::escape_controls(o.tenant));
    }
    return 0;
  } catch (const store::StoreError& e) {
    err(std::string("forget failed: ") + tolvin::core::escape_controls(e.what()));
    return 1;
  }
}

int rebuild(const store::Store& st, const Plan& o) {
  std::optional<fdb::Database> db2;
  try {
    db2 = fdb::Database::open();
  } catch (const tolvin::Error& e) {
    err(std::string("fdb: ") + tolvin::core::escape_controls(e.what()));
    return 1;
  }
  admin::provision::ProvisionRegistry registry(*db2);
  // The account segment of every spam key is the canonical address.
  std::vector<std::string> accounts;
  try {
    std::optional<std::string> cursor;
    do {
      admin::provision::Page page = registry.list_accounts(o.tenant, cursor, kAccountPage);
      for (auto& a : page.items) accounts.push_back(std::move(a.address));
      cursor = std::move(page.next);
    } while (cursor);
  } catch (const admin::provision::AdminError& e) {
    err(std::string("could not list accounts: ") + tolvin::core::escape_controls(e.what()));
    return 1;
  }
  out("");
  out(pad("accounts") + std::to_string(accounts.size()));

  store::RebuildReport r;
  try {
    r = st.spam_rebuild(o.tenant, accounts, o.apply);
  } catch (const store::StoreError& e) {
    err(std::string("rebuild failed: ") + tolvin::core::escape_controls(e.what()));
    return 1;
  }
  out(pad("marks") + std::to_string(r.marks));
  out(pad("rebuilt") + std::to_string(r.rebuilt));
  out(pad("gone") + std::to_string(r.gone) + " (message deleted; judgement unrecoverable)");
  if (r.unreadable != 0)
    out(pad("unreadable") + std::to_string(r.unreadable) + kDash + "a mark in a shape we do not understand");
  if (r.unavailable != 0)
    out(pad("unavailable") + std::to_string(r.unavailable) + kDash +
        "the body could not be read (" + core::escape_controls(r.unavailable_error) +
        "); --apply refuses until it can");
  if (r.sealed_accounts != 0)
    out(pad("sealed") + std::to_string(r.sealed_accounts) + " account(s) left out: their mail is stored encrypted");
  out(pad("features") + std::to_string(r.features));
  out(pad("overlays") + std::to_string(r.overlay_accounts) + " account(s) with a personal corpus");
  out(pad("corpus") + std::to_string(r.corpus.spam) + " spam / " + std::to_string(r.corpus.ham) + " ham");
  out("");
  if (r.applied) {
    out("APPLIED. The generation was bumped last, so every frontend picks the");
    out("rebuilt corpus up on its next refresh.");
  } else {
    out("DRY RUN: nothing written. Re-run with --apply to replace the corpus.");
  }
  return 0;
}

}  // namespace

int run(const store::Store& st, const Plan& o) {
  if (!corpus_report(st, o)) return 1;
  switch (o.command) {
    case Command::Stats:
      return 0;
    case Command::Prune:
      return prune(st, o);
    case Command::Forget:
      return forget(st, o);
    case Command::Rebuild:
      return rebuild(st, o);
  }
  return 0;
}


}  // namespace tolvin::admin::spam::ops
