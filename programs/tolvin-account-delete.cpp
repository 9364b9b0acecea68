// tolvin-account-delete: removes one account, named by any of its addresses,
// stage by stage; deletes only when --confirm repeats its canonical address.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tolvin/admin/provision/error.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/admin/purge.hpp"
#include "tolvin/admin/unicode.hpp"
#include "tolvin/core/args.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/lines.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/runtime.hpp"
#include "tolvin/core/stop_point.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/programs/lines.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/store.hpp"

namespace {

using namespace tolvin;
using admin::AdminError;
using admin::provision::AccountRecord;
using admin::provision::AccountStatus;
using store::DavKind;
using store::StoreError;
using tolvin::core::lines::err;
using tolvin::core::lines::out;
using tolvin::core::lines::safe;

constexpr uint64_t kMailboxLimit = 100000;
const std::string kBlanks23(23, ' ');

// The options and what they do; a refusal puts its reason in front.
const std::string kOptions = std::string(
                                 "  --address <addr>     account to delete (alias or canonical)\n"
                                 "  --confirm <addr>     must equal the CANONICAL address; without\n") +
                             kBlanks23 + "it this is a dry run and nothing is touched\n" +
                             "  --keep-address       delete the data but leave the address\n" + kBlanks23 +
                             "provisioned and fenced (status Deleted)\n"
                             "\n"
                             "Messages are removed one transaction each so blob refcounts,\n"
                             "quota and the expunge log stay correct. A range clear would leak\n"
                             "every blob this account referenced, permanently.\n";

core::CommandLine command_line() {
  core::CommandLine line("usage: tolvin-account-delete --address <addr> [--confirm <addr>] [--keep-address]\n\n" +
                         kOptions);
  line.refusal = [](std::string_view problem) {
    return "tolvin-account-delete: " + std::string(problem) + "\n\n" + kOptions;
  };
  line.text("--address").says_when_missing("--address is required");
  line.text("--confirm");
  line.flag("--keep-address");
  return line;
}

// Trimmed of Unicode white space and lower-cased, as the registry makes
// addresses canonical.
std::string normal(std::string_view text) { return admin::unicode::lower(core::trim_unicode_ws(text)); }

struct Plan {
  std::vector<std::pair<std::string, std::vector<uint64_t>>> mailboxes;
  uint64_t messages = 0;
  std::vector<std::pair<DavKind, std::string>> collections;
  uint64_t quota = 0;
};

std::string_view kind_word(DavKind k) { return k == DavKind::Calendar ? "Calendar" : "AddressBook"; }

std::string count_line(uint64_t n, std::string_view what) { return fmt::format("  {:>7} {}", n, what); }

// The stages of a confirmed run; the exit status.
int stages(const store::Store& st, const admin::provision::ProvisionRegistry& registry, const AccountRecord& acct,
           const Plan& plan, bool keep_address) {
  const std::string& tenant = acct.tenant_id;
  const std::string& account = acct.address;
  const std::string shown = safe(account);

  // 1. Fence.
  try {
    if (!registry.try_set_account_status(acct.id, AccountStatus::Deleted)) {
      err("account vanished between lookup and fence; aborting");
      return 1;
    }
  } catch (const AdminError& e) {
    err("cannot fence the account: " + safe(e.what()));
    err("refusing to delete data while mail can still arrive.");
    return 1;
  }
  out("fenced   status -> Deleted (mail refused, login refused)");

  // 2. One-time tokens: reported done only once withdrawn.
  try {
    registry.revoke_tokens_for(acct.id);
  } catch (const AdminError& e) {
    err("cannot revoke recovery and password-reset tokens: " + safe(e.what()));
    err("STOPPED. The account is fenced and nothing was removed; re-run to continue.");
    return 1;
  }
  out("revoked  recovery and password-reset tokens");

  // 3. Messages, one transaction each.
  uint64_t purged = 0, absent = 0;
  for (const auto& [mailbox, uids] : plan.mailboxes) {
    for (uint64_t uid : uids) {
      try {
        if (st.purge(tenant, account, mailbox, uid))
          ++purged;
        else
          ++absent;
      } catch (const StoreError& e) {
        err("purge failed at " + safe(mailbox) + " uid " + std::to_string(uid) + ": " + safe(e.what()));
        err("STOPPED after " + std::to_string(purged) +
            " messages. The account is fenced and every counter is correct; re-run to continue.");
        return 1;
      }
    }
    out("purged   " + safe(mailbox) + ": " + std::to_string(uids.size()) + " messages");
  }

  // 4. Recovery records and staged uploads, each releasing its reference.
  try {
    const uint64_t n = tolvin::admin::purge::release_recovery_records(st, tenant, account);
    if (n > 0) out("released " + std::to_string(n) + " recoverable-deletion record(s)");
  } catch (const StoreError& e) {
    err("cannot release recoverable deletions: " + safe(e.what()));
    err("STOPPED. The account is fenced and resumable; continuing would leave" + std::string(22, ' ') +
        "blob refcounts permanently too high, which nothing can repair.");
    return 1;
  }
  try {
    const uint64_t n = tolvin::admin::purge::reclaim_uploads(st, tenant, account);
    if (n > 0) out("released " + std::to_string(n) + " staged upload(s)");
  } catch (const StoreError& e) {
    err("cannot reclaim staged uploads: " + safe(e.what()));
    err("STOPPED. The account is fenced and resumable; continuing would leave" + std::string(22, ' ') +
        "blob refcounts permanently too high, which nothing can repair.");
    return 1;
  }

  // 5. Grants made to the account.
  try {
    const uint64_t n = st.revoke_grants_to(tenant, account);
    if (n > 0) out("revoked  " + std::to_string(n) + " grant(s) made to this account");
  } catch (const StoreError& e) {
    err("cannot withdraw grants made to this account: " + safe(e.what()));
    return 1;
  }

  // 6. Grants made by the account, every one of each mailbox.
  try {
    uint64_t n = 0;
    for (const auto& [mailbox, uids] : plan.mailboxes) n += st.clear_acl(tenant, account, mailbox);
    if (n > 0) out("revoked  " + std::to_string(n) + " grant(s) made by this account");
  } catch (const StoreError& e) {
    err("cannot withdraw grants made by this account: " + safe(e.what()));
    return 1;
  }

  // 7. Calendar and address-book collections.
  for (const auto& [kind, name] : plan.collections) {
    const std::string label = std::string(kind_word(kind)) + "/" + safe(name);
    try {
      st.dav_delete_collection(tenant, account, kind, name);
    } catch (const StoreError& e) {
      err("cannot remove DAV " + label + ": " + safe(e.what()));
      return 1;
    }
    out("removed  DAV " + label);
  }

  // 8. A fresh look: nothing holding a reference or quota may be left.
  tolvin::admin::purge::Residual left;
  try {
    left = tolvin::admin::purge::residual_check(st, tenant, account, kMailboxLimit);
  } catch (const tolvin::admin::purge::ResidualReadError& e) {
    using Step = tolvin::admin::purge::ResidualReadError::Step;
    switch (e.step()) {
      case Step::Quota: err("cannot read the quota counter: " + safe(e.what())); break;
      case Step::Mailboxes: err("cannot list mailboxes: " + safe(e.what())); break;
      case Step::Uids: err("cannot list " + safe(e.mailbox()) + ": " + safe(e.what())); break;
      case Step::Holders: err("cannot read recovery records and staged uploads: " + safe(e.what())); break;
    }
    return 1;
  }
  if (!left.empty()) {
    err("");
    if (left.recovery_records == 0 && left.uploads == 0)
      err("REFUSING the range clear: " + std::to_string(left.messages) + " messages and " + std::to_string(left.bytes) +
          " bytes of quota remain.");
    else
      err("REFUSING the range clear: " + std::to_string(left.messages) + " messages, " + std::to_string(left.bytes) +
          " bytes of quota, " + std::to_string(left.recovery_records) + " recovery records and " +
          std::to_string(left.uploads) + " staged uploads remain.");
    err("Clearing now would strand their blob refcounts permanently. The account is fenced; investigate, then "
        "re-run.");
    return 1;
  }

  // 9. The rest of the account's keys.
  try {
    tolvin::admin::purge::clear_account_range(st, tenant, account);
  } catch (const fdb::Error& e) {
    err(std::string("range clear failed: ") + tolvin::core::escape_controls(e.what()));
    return 1;
  }
  out("cleared  residual account keyspace");

  // 10. Registry rows, unless kept.
  const std::string suffix = absent > 0 ? ", " + std::to_string(absent) + " already absent" : "";
  if (keep_address) {
    out("");
    out("KEPT     provisioning rows (--keep-address); status stays Deleted.");
    out("done     " + shown + ": " + std::to_string(purged) + " messages removed" + suffix + ".");
    return 0;
  }
  try {
    if (registry.delete_account(acct.id))
      out("removed  provisioning rows (address, aliases, id, credentials)");
    else
      out("removed  provisioning rows (already absent)");
  } catch (const AdminError& e) {
    err("cannot remove provisioning rows: " + safe(e.what()));
    err("Data is gone and the account is fenced; this step is a pure retry \xE2\x80\x94 re-run.");
    return 1;
  }
  out("");
  out("done     " + shown + ": " + std::to_string(purged) + " messages, " + std::to_string(plan.collections.size()) +
      " DAV collections" + suffix);
  return 0;
}

int body(const std::string& given, const std::optional<std::string>& confirm, bool keep_address) {
  store::BlobStore blob = store::BlobStore::connect(store::BlobConfig::from_env());
  std::optional<fdb::Database> db_a, db_b;
  std::optional<std::string> open_error;
  try {
    db_a = fdb::Database::open();
  } catch (const tolvin::Error& e) {
    open_error = e.what();
  }
  try {
    db_b = fdb::Database::open();
  } catch (const tolvin::Error& e) {
    if (!open_error) open_error = e.what();
  }
  if (open_error) {
    err("cannot open FoundationDB: " + safe(*open_error));
    return 1;
  }
  // Grace 0: a body whose last reference goes is deleted at once, after the
  // store has checked again that nothing references it.
  store::Store st(*db_a, std::move(blob));
  admin::provision::ProvisionRegistry registry(*db_b);

  std::optional<admin::group::AddressEntry> entry;
  try {
    entry = registry.resolve_address(given);
  } catch (const AdminError& e) {
    err("lookup failed: " + safe(e.what()));
    return 1;
  }
  if (!entry || !entry->is_account()) {
    err("no such account: " + safe(given));
    return 1;
  }
  const AccountRecord acct = entry->account();
  out("account   " + safe(acct.address));
  out("  id      " + safe(acct.id));
  out("  tenant  " + safe(acct.tenant_id));
  out("  status  " + std::string(admin::provision::display_name(acct.status)));
  if (!acct.aliases.empty()) {
    std::string joined;
    for (const auto& a : acct.aliases) joined += (joined.empty() ? "" : ", ") + safe(a);
    out("  aliases " + joined);
  }
  if (given != acct.address) out("  (resolved from alias " + safe(given) + ")");

  Plan plan;
  std::vector<std::string> names;
  try {
    names = st.mailbox_names(acct.tenant_id, acct.address, kMailboxLimit);
  } catch (const StoreError& e) {
    err("cannot list mailboxes: " + safe(e.what()));
    return 1;
  }
  for (const std::string& name : names) {
    try {
      auto uids = st.list_uids(acct.tenant_id, acct.address, name);
      plan.messages += uids.size();
      plan.mailboxes.emplace_back(name, std::move(uids));
    } catch (const StoreError& e) {
      err("cannot list " + safe(name) + ": " + safe(e.what()));
      return 1;
    }
  }
  try {
    plan.quota = st.quota_used(acct.tenant_id, acct.address);
  } catch (const StoreError&) {
    plan.quota = 0;
  }
  for (DavKind kind : {DavKind::Calendar, DavKind::AddressBook}) {
    try {
      for (const auto& c : st.dav_list_collections(acct.tenant_id, acct.address, kind))
        plan.collections.emplace_back(kind, c.name);
    } catch (const StoreError&) {
    }
  }
  out("");
  out("would remove:");
  out(count_line(plan.mailboxes.size(), "mailboxes"));
  out(count_line(plan.messages, "messages (one transaction each)"));
  out(count_line(plan.collections.size(), "DAV collections"));
  out(count_line(plan.quota, "bytes of quota to settle"));

  if (!confirm) {
    out("");
    out("DRY RUN \xE2\x80\x94 nothing was changed.");
    out("To proceed: --confirm " + safe(acct.address));
    return 0;
  }
  // The canonical address, never an alias; compared in the form the
  // confirmation was read in, so that one stored with capitals can be named.
  if (*confirm != normal(acct.address)) {
    err("");
    err("--confirm does not match the canonical address.");
    err("  expected: " + safe(acct.address));
    err("  given:    " + safe(*confirm));
    err("Nothing was changed.");
    return 1;
  }
  out("");
  tolvin::core::stop_point("account-delete.planned");
  return stages(st, registry, acct, plan, keep_address);
}

}  // namespace

int main(int argc, char** argv) {
  return core::program_main([&] {
    const core::Options args = command_line().parse(argc, argv);
    const auto address = args.text("--address");
    if (!address) args.refuse("--address is required");
    const std::string given = normal(*address);
    if (given.find('@') == std::string::npos) args.refuse("--address must be an email address");
    std::optional<std::string> confirm;
    if (auto c = args.text("--confirm")) confirm = normal(*c);
    const bool keep_address = args.flag("--keep-address");

    return tolvin::programs::lines::run_task([&](core::Runtime&) { return body(given, confirm, keep_address); });
  });
}
