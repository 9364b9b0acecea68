/*
 * Takes an account address, shows what deleting the account would remove, and carries the deletion
 * out only when the request confirms it. Control runs one way through run: resolve the address,
 * print the account, list its contents into a plan, check the confirmation, then hand account and
 * plan to stages. That calls delete_account, which reports each passed stage through the progress
 * callbacks and a halt through PurgeError, worded by stopped. Up to the confirmation check the
 * code only looks up and lists, so a dry run and a mismatch both end before any deleting call.
 */
#include "tolvin/admin/account_delete.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tolvin/admin/provision/error.hpp"
#include "tolvin/admin/purge.hpp"
#include "tolvin/admin/unicode.hpp"
#include "tolvin/core/lines.hpp"
#include "tolvin/core/stop_point.hpp"
#include "tolvin/core/text.hpp"

namespace tolvin::admin::purge::account_delete {
namespace {

namespace store = tolvin::store;
using provision::AccountRecord;
using store::DavKind;
using tolvin::core::lines::err;
using tolvin::core::lines::out;
using tolvin::core::lines::safe;

// Used twice: for the listing behind the preview in run and, through Steps, for the deletion in
// stages. Both therefore work to the same bound.
constexpr uint64_t kMailboxLimit = 100000;

// A two-way choice: a kind other than Calendar is worded as AddressBook, so a third DavKind would
// need its own case here.
std::string_view kind_word(DavKind k) { return k == DavKind::Calendar ? "Calendar" : "AddressBook"; }

// The number is right-aligned in seven columns so the plan's rows line up: 42 gets five spaces of
// padding. A number above 9999999 is not cut; it only pushes its label to the right.
std::string count_line(uint64_t n, std::string_view what) { return fmt::format("  {:>7} {}", n, what); }

// Each stage's line as it passes.
Progress progress_lines() {
  // The callbacks capture nothing, so the returned Progress can outlive this function. Mailbox and
  // collection names come from stored data and pass through safe before they are printed.
  Progress p;
  p.fenced = [] { out("fenced   status -> Deleted (mail refused, login refused)"); };
  p.tokens_revoked = [] { out("revoked  recovery and password-reset tokens"); };
  p.mailbox_purged = [](const std::string& mailbox, uint64_t uids) {
    out("purged   " + safe(mailbox) + ": " + std::to_string(uids) + " messages");
  };
  // A zero count prints nothing, here and in the upload and grant callbacks below, so an account
  // without such records gives no empty lines.
  p.recovery_released = [](uint64_t n) {
    if (n > 0) out("released " + std::to_string(n) + " recoverable-deletion record(s)");
  };
  p.uploads_reclaimed = [](uint64_t n) {
    if (n > 0) out("released " + std::to_string(n) + " staged upload(s)");
  };
  p.grants_to_revoked = [](uint64_t n) {
    if (n > 0) out("revoked  " + std::to_string(n) + " grant(s) made to this account");
  };
  p.grants_by_revoked = [](uint64_t n) {
    if (n > 0) out("revoked  " + std::to_string(n) + " grant(s) made by this account");
  };
  p.dav_removed = [](DavKind kind, const std::string& name) {
    out("removed  DAV " + std::string(kind_word(kind)) + "/" + safe(name));
  };
  p.range_cleared = [] { out("cleared  residual account keyspace"); };
  // Absent rows are reported as a normal outcome, not as an error; this fits the advice in stopped
  // to re-run after a failure at this step.
  p.rows_removed = [](bool existed) {
    out(existed ? "removed  provisioning rows (address, aliases, id, credentials)"
                : "removed  provisioning rows (already absent)");
  };
  return p;
}

// The lines of a stage that stopped the run.
void stopped(const PurgeError& e) {
  // Reads the kind and detail of the error and prints what failed, what state the account is in
  // and whether to run again. It prints only; stages turns the stop into exit status 1.
  const PurgeError::Detail& d = e.detail();
  const std::string cause = safe(d.cause);
  // Shared by the recovery and upload cases, the two stages where the message warns that going on
  // would leave blob refcounts too high.
  const std::string resumable = "STOPPED. The account is fenced and resumable; continuing would leave" +
                                std::string(22, ' ') + "blob refcounts permanently too high, which nothing can repair.";
  using Kind = PurgeError::Kind;
  switch (e.kind()) {
    case Kind::Fence:
      // A vanished account has no cause worth showing and nothing left to protect, so it gets its
      // own line in place of the refusal below.
      if (d.vanished) {
        err("account vanished between lookup and fence; aborting");
        return;
      }
      err("cannot fence the account: " + cause);
      err("refusing to delete data while mail can still arrive.");
      return;
    case Kind::Tokens:
      err("cannot revoke recovery and password-reset tokens: " + cause);
      err("STOPPED. The account is fenced and nothing was removed; re-run to continue.");
      return;
    case Kind::Purge:
      // Names the exact message, by mailbox and uid, at which the purge halted. The next line adds
      // the number already purged, so progress made before the failure is visible.
      err("purge failed at " + safe(d.mailbox) + " uid " + std::to_string(d.uid) + ": " + cause);
      err("STOPPED after " + std::to_string(d.done.purged) +
          " messages. The account is fenced and every counter is correct; re-run to continue.");
      return;
    case Kind::Recovery:
      err("cannot release recoverable deletions: " + cause);
      err(resumable);
      return;
    case Kind::Uploads:
      err("cannot reclaim staged uploads: " + cause);
      err(resumable);
      return;
    case Kind::GrantsTo:
      err("cannot withdraw grants made to this account: " + cause);
      return;
    case Kind::GrantsBy:
      err("cannot withdraw grants made by this account: " + cause);
      return;
    case Kind::Dav:
      err("cannot remove DAV " + std::string(kind_word(d.dav_kind)) + "/" + safe(d.collection) + ": " + cause);
      return;
    case Kind::Lookup: {
      using Step = ResidualReadError::Step;
      // The step is optional in the detail; when it is unset the failure is worded as a mailbox
      // listing error. Each break leaves only this inner switch, and the return after it ends the
      // function.
      switch (d.read_step.value_or(Step::Mailboxes)) {
        case Step::Quota: err("cannot read the quota counter: " + cause); break;
        case Step::Mailboxes: err("cannot list mailboxes: " + cause); break;
        case Step::Uids: err("cannot list " + safe(d.mailbox) + ": " + cause); break;
        case Step::Holders: err("cannot read recovery records and staged uploads: " + cause); break;
      }
      return;
    }
    case Kind::Residual: {
      // The counts that kept the range clear from running. Recovery records and staged uploads are
      // named only when at least one of the two is non-zero; otherwise the shorter sentence lists
      // just messages and quota bytes.
      const Residual& left = d.left;
      err("");
      if (left.recovery_records == 0 && left.uploads == 0)
        err("REFUSING the range clear: " + std::to_string(left.messages) + " messages and " +
            std::to_string(left.bytes) + " bytes of quota remain.");
      else
        err("REFUSING the range clear: " + std::to_string(left.messages) + " messages, " +
            std::to_string(left.bytes) + " bytes of quota, " + std::to_string(left.recovery_records) +
            " recovery records and " + std::to_string(left.uploads) + " staged uploads remain.");
      err("Clearing now would strand their blob refcounts permanently. The account is fenced; investigate, then "
          "re-run.");
      return;
    }
    case Kind::RangeClear:
      err("range clear failed: " + tolvin::core::escape_controls(d.cause));
      return;
    case Kind::Provisioning:
      err("cannot remove provisioning rows: " + cause);
      // By this stage the contents are gone and only the provisioning rows are left, so this text
      // promises a plain retry where earlier cases warn about stranded data.
      err("Data is gone and the account is fenced; this step is a pure retry \xE2\x80\x94 re-run.");
      return;
  }
}

// The confirmed run; the exit status.
int stages(const store::Store& st, const provision::ProvisionRegistry& registry, const AccountRecord& acct,
           const Contents& plan, bool keep_address) {
  // Steps holds a pointer to the plan, not a copy. The plan belongs to run and stays alive until
  // this call returns, which is what keeps the pointer valid.
  Steps steps;
  steps.keep_address = keep_address;
  steps.withdraw_grants = true;
  steps.mailbox_limit = kMailboxLimit;
  steps.planned = &plan;
  PurgeReport done;
  // Only PurgeError is turned into an exit status here; an exception of another type passes
  // through to the caller of run.
  try {
    done = delete_account(st, registry, acct.tenant_id, acct.address, acct.id, steps, progress_lines());
  } catch (const PurgeError& e) {
    stopped(e);
    return 1;
  }
  const std::string shown = safe(acct.address);
  // Added only when some messages were found already gone: a count of 3 gives ", 3 already
  // absent", and zero gives an empty suffix.
  const std::string suffix =
      done.already_absent > 0 ? ", " + std::to_string(done.already_absent) + " already absent" : "";
  // With the address kept, the provisioning rows stay and the status remains Deleted, so the
  // closing lines say so and leave out the collection count.
  if (keep_address) {
    out("");
    out("KEPT     provisioning rows (--keep-address); status stays Deleted.");
    out("done     " + shown + ": " + std::to_string(done.purged) + " messages removed" + suffix + ".");
    return 0;
  }
  out("");
  // The message count is what the run reports as purged, while the collection count is the size of
  // the plan made before it.
  out("done     " + shown + ": " + std::to_string(done.purged) + " messages, " +
      std::to_string(plan.collections.size()) + " DAV collections" + suffix);
  return 0;
}

}  // namespace

std::string canonical_form(std::string_view text) { return unicode::lower(tolvin::core::trim_unicode_ws(text)); }

// Returns 0 for a dry run or a finished deletion, and 1 for a failed lookup, an unknown address, a
// failed listing, a wrong confirmation or a stopped purge.
int run(const store::Store& st, const provision::ProvisionRegistry& registry, const Request& request) {
  const std::string& given = request.address;
  const std::optional<std::string>& confirm = request.confirm;
  const bool keep_address = request.keep_address;
  std::optional<group::AddressEntry> entry;
  try {
    entry = registry.resolve_address(given);
  } catch (const AdminError& e) {
    err("lookup failed: " + safe(e.what()));
    return 1;
  }
  // An address can resolve to something that is not an account. That case is answered just like an
  // unknown address, so nothing but an account gets past this point.
  if (!entry || !entry->is_account()) {
    err("no such account: " + safe(given));
    return 1;
  }
  const AccountRecord acct = entry->account();
  out("account   " + safe(acct.address));
  out("  id      " + safe(acct.id));
  out("  tenant  " + safe(acct.tenant_id));
  out("  status  " + std::string(provision::display_name(acct.status)));
  if (!acct.aliases.empty()) {
    std::string joined;
    // The separator is added only once something has been joined, so aliases a and b give "a, b"
    // with no leading comma.
    for (const auto& a : acct.aliases) joined += (joined.empty() ? "" : ", ") + safe(a);
    out("  aliases " + joined);
  }
  if (given != acct.address) out("  (resolved from alias " + safe(given) + ")");

  Contents plan;
  // The plan is made before the confirmation is looked at, so a confirmed run prints the same
  // preview as a dry run. A listing failure ends the run while nothing has been changed.
  try {
    plan = list_contents(st, acct.tenant_id, acct.address, kMailboxLimit);
  } catch (const ResidualReadError& e) {
    if (e.step() == ResidualReadError::Step::Uids)
      err("cannot list " + safe(e.mailbox()) + ": " + safe(e.what()));
    else
      err("cannot list mailboxes: " + safe(e.what()));
    return 1;
  }
  out("");
  out("would remove:");
  out(count_line(plan.mailboxes.size(), "mailboxes"));
  out(count_line(plan.messages, "messages (one transaction each)"));
  out(count_line(plan.collections.size(), "DAV collections"));
  out(count_line(plan.quota, "bytes of quota to settle"));

  // A missing confirmation is a normal outcome with status 0, unlike a wrong one, which is an
  // error with status 1.
  if (!confirm) {
    out("");
    out("DRY RUN \xE2\x80\x94 nothing was changed.");
    out("To proceed: --confirm " + safe(acct.address));
    return 0;
  }
  // The canonical address, never an alias; compared in the form the
  // confirmation was read in, so that one stored with capitals can be named.
  if (*confirm != canonical_form(acct.address)) {
    err("");
    err("--confirm does not match the canonical address.");
    err("  expected: " + safe(acct.address));
    err("  given:    " + safe(*confirm));
    err("Nothing was changed.");
    return 1;
  }
  out("");
  // Sits after the confirmation check and before the first call that deletes, so a halt here finds
  // the account untouched.
  tolvin::core::stop_point("account-delete.planned");
  return stages(st, registry, acct, plan, keep_address);
}

}  // namespace tolvin::admin::purge::account_delete
