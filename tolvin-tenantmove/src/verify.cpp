/*
 * Checks a tenant's move by reading both ends and prints a PASS or FAIL report. The source drives
 * the main walk: accounts lead to mailboxes, mailboxes to uids, and each uid goes through
 * compare_message. Two further scans start from ledger rows in the destination database, one over
 * addresses and one over message bodies. Findings and counters gather in one VerifyReport, which
 * phase_verify turns into text and an exit status.
 */
#include "tolvin/tenantmove/verify.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include "tolvin/core/text.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/tenantmove/blobs.hpp"
#include "tolvin/tenantmove/copy.hpp"
#include "tolvin/tenantmove/error.hpp"
#include "tolvin/tenantmove/keys.hpp"
#include "tolvin/tenantmove/phases.hpp"
#include "tolvin/tenantmove/plan.hpp"

namespace tolvin::tenantmove::verify {

namespace {

constexpr uint32_t kAccountPage = 500;
const char* const kDash = " \xE2\x80\x94 ";

// Keeps an absent date apart from a zero one: 0 prints as Some(0), no date as None.
std::string date(const std::optional<int64_t>& d) { return d ? "Some(" + std::to_string(*d) + ")" : "None"; }

// A missing record and a record without a date both give nullopt, so the two compare as equal.
std::optional<int64_t> internal_date(const store::Store& st, std::string_view tenant, std::string_view address,
                                     std::string_view mailbox, uint64_t uid) {
  auto rec = move_call([&] { return st.message_record(tenant, address, mailbox, uid); });
  if (!rec || !rec->internal_date) return std::nullopt;
  return static_cast<int64_t>(*rec->internal_date);
}

// Sorted because the two stores may list the same flags in different orders. No stored flags reads
// as an empty list, and a repeated flag still counts as a difference.
std::vector<std::string> sorted_flags(const store::Store& st, std::string_view tenant, std::string_view address,
                                      std::string_view mailbox, uint64_t uid) {
  auto f = move_call([&] { return st.get_flags(tenant, address, mailbox, uid); });
  std::vector<std::string> out = f ? *f : std::vector<std::string>{};
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// This is the id the store gives a body, so a digest in a finding can be matched to a blob.
std::string sha256_hex(std::string_view bytes) { return store::BlobId::for_bytes(bytes).hex(); }

// Quotes and backslashes are escaped so that flag boundaries stay clear: \Seen prints as
// ["\\Seen"]. Control characters pass through here and are escaped when phase_verify prints the
// detail.
std::string flag_list(const std::vector<std::string>& flags) {
  std::string s = "[";
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (i) s += ", ";
    s += '"';
    for (char c : flags[i]) {
      if (c == '\\' || c == '"') s += '\\';
      s += c;
    }
    s += '"';
  }
  return s + "]";
}

// The flag is set only when a finding is dropped, so a list of exactly kMaxProblems entries is
// still complete.
void VerifyReport::note(Discrepancy d) {
  if (problems.size() >= kMaxProblems) {
    truncated = true;
    return;
  }
  problems.push_back(std::move(d));
}

std::string VerifyReport::verdict() const {
  const std::string suffix = truncated ? " (list truncated)" : "";
  const std::string n = std::to_string(problems.size());
  if (passed())
    return "PASS" + std::string(kDash) + std::to_string(verified) + " message(s) across " + std::to_string(mailboxes) +
           " mailbox(es) in " + std::to_string(accounts) + " account(s), byte-identical, flags and dates intact";
  // Chosen when some message did not verify, such as 9 of 10. When all did, the findings concern
  // accounts, aliases, counts or blobs, and the form below is used. The number printed is of
  // findings kept, hence a lower bound once the list is truncated.
  if (verified < source_messages)
    return "FAIL" + std::string(kDash) + std::to_string(verified) + " of " + std::to_string(source_messages) +
           " message(s) verified; " + n + " discrepancy(ies)" + suffix;
  return "FAIL" + std::string(kDash) + n + " discrepancy(ies) across " + std::to_string(source_messages) +
         " message(s)" + suffix;
}

// Returns the first difference found, in the order body, flags, date, so a message adds at most
// one discrepancy here. nullopt means nothing to report, which includes a message that has left
// the source since its uid was listed.
std::optional<Discrepancy> compare_message(const Endpoints& ep, std::string_view tenant, std::string_view address,
                                           std::string_view mailbox, uint64_t uid) {
  auto problem = [&](std::string kind, std::string detail) {
    return Discrepancy{std::string(address), std::string(mailbox), std::move(kind), std::move(detail), uid};
  };
  auto src = move_call([&] { return ep.src->fetch(tenant, address, mailbox, uid); });
  if (!src) return std::nullopt;  // expunged at the source meanwhile
  std::optional<std::string> dst;
  // Caught here so that one unreadable body becomes a finding and the walk goes on to the next
  // message.
  try {
    dst = ep.dst->fetch(tenant, address, mailbox, uid);
  } catch (const store::StoreError& e) {
    return problem("unreadable", "destination fetch failed: " + std::string(e.what()));
  }
  if (!dst) return problem("missing", "the destination has no such message");
  // The full digests are compared; the detail shows just the first 16 hex digits of each.
  const std::string a = sha256_hex(*src), b = sha256_hex(*dst);
  if (a != b)
    return problem("body differs", "source " + std::to_string(src->size()) + " bytes / " + a.substr(0, 16) +
                                       ", destination " + std::to_string(dst->size()) + " bytes / " + b.substr(0, 16));
  const auto fa = sorted_flags(*ep.src, tenant, address, mailbox, uid);
  const auto fb = sorted_flags(*ep.dst, tenant, address, mailbox, uid);
  if (fa != fb) return problem("flags differ", "source " + flag_list(fa) + ", destination " + flag_list(fb));
  const auto da = internal_date(*ep.src, tenant, address, mailbox, uid);
  const auto db = internal_date(*ep.dst, tenant, address, mailbox, uid);
  if (da != db) return problem("internaldate differs", "source " + date(da) + ", destination " + date(db));
  return std::nullopt;
}

VerifyReport verify(const Endpoints& ep, const admin::ProvisionRegistry& src, const admin::ProvisionRegistry& dst,
                    std::string_view tenant) {
  VerifyReport report;
  plan::for_each_account(src, tenant, kAccountPage, [&](const admin::provision::AccountRecord& a) {
    ++report.accounts;
    // The lookup is by address alone, so a hit may belong to another tenant, which is why
    // tenant_id is compared below. Mail is compared even when the account record is missing.
    auto found = move_call([&] { return dst.account_by_address(a.address); });
    if (!found) {
      report.note({a.address, "", "account missing", "the destination has no account record for this address", 0});
    } else {
      if (found->tenant_id != a.tenant_id)
        report.note({a.address, "", "wrong tenant",
                     "destination filed it under " + found->tenant_id + " not " + a.tenant_id, 0});
      for (const auto& alias : a.aliases)
        if (!move_call([&] { return dst.account_by_address(alias); }))
          report.note({a.address, "", "alias missing", alias + " does not resolve at the destination", 0});
    }
    for (const auto& mailbox : move_call([&] { return ep.src->list_mailboxes(tenant, a.address); })) {
      ++report.mailboxes;
      const auto su = move_call([&] { return ep.src->list_uids(tenant, a.address, mailbox); });
      const auto du = move_call([&] { return ep.dst->list_uids(tenant, a.address, mailbox); });
      report.source_messages += su.size();
      // Extra destination messages show up through this count, since the loop below visits source
      // uids only. With 3 at the source and 4 at the destination, all 3 can verify and this still
      // reports. A lost message yields both this finding and its own "missing".
      if (su.size() != du.size())
        report.note({a.address, mailbox, "count differs",
                     "source " + std::to_string(su.size()) + " message(s), destination " + std::to_string(du.size()),
                     0});
      for (uint64_t uid : su) {
        if (auto p = compare_message(ep, tenant, a.address, mailbox, uid)) report.note(std::move(*p));
        else ++report.verified;
      }
    }
  });

  // Addresses this move wrote at the destination that the source no longer
  // resolves: a deleted account or a removed alias must not keep a login there.
  const std::string addr_rows = point_ledger_prefix(tenant) + store::Keyspace::prov_addr("");
  // Scanning the ledger instead of the whole registry limits the check to addresses this move
  // wrote. What follows the prefix in a key is the address itself. For an alias, the finding is
  // filed under the owning account and the detail names the alias.
  for_each_row(*ep.dst_db, addr_rows, store::Keyspace::prefix_end(addr_rows), kRefsPage, [&](const fdb::KeyValue& kv) {
    const std::string address = kv.key.substr(addr_rows.size());
    if (move_call([&] { return src.account_by_address(address); })) return;
    auto at = move_call([&] { return dst.account_by_address(address); });
    if (!at) return;  // resolves nowhere
    report.note(
        {at->address, "", "only at destination", address + " resolves at the destination but not at the source", 0});
  });

  // Bodies the ledger says the destination holds references to.
  const std::string prefix = blobref_ledger_prefix(tenant);
  // A set, so a digest is read once however many rows end in it.
  std::set<std::string> digests;
  // A row shorter than a digest names no body; a row of 0 records a body the
  // tenant gave back, which may be gone.
  for_each_row(*ep.dst_db, prefix, store::Keyspace::prefix_end(prefix), kRefsPage, [&](const fdb::KeyValue& kv) {
    // The length test matters because ledger_count also reads a value of another length as zero.
    // Only a full 8-byte zero skips the body; an odd-sized row still has its body read.
    if (kv.key.size() >= prefix.size() + 32 && !(kv.value.size() == 8 && ledger_count(kv.value) == 0))
      digests.insert(kv.key.substr(kv.key.size() - 32));
  });
  for (const auto& d : digests) {
    // Dereferenced without a check because the scan kept exactly 32 bytes, which always make 64
    // hex digits.
    auto id = *store::BlobId::from_hex(core::hex(d));
    try {
      (void)ep.dst->read_blob(id);
      ++report.blobs_readable;
    } catch (const store::StoreError& e) {
      // Account and mailbox stay empty because the ledger row names a body, not the messages
      // holding it.
      report.note({"", "", "blob unreadable", id.hex() + ": " + e.what(), 0});
    }
  }
  return report;
}

}  // namespace tolvin::tenantmove::verify

namespace tolvin::tenantmove {

int phase_verify(const Endpoints& ep, Registries& reg, const Options& o) {
  const verify::VerifyReport r = verify::verify(ep, reg.src_prov, reg.dst_prov, o.tenant);
  std::string text = r.verdict() + "\n";
  text += "  accounts " + std::to_string(r.accounts) + " mailboxes " + std::to_string(r.mailboxes) +
          " source-messages " + std::to_string(r.source_messages) + " verified " + std::to_string(r.verified) +
          " blobs-readable " + std::to_string(r.blobs_readable) + "\n";
  // Account, mailbox and detail can carry stored text, so their control characters are escaped;
  // kind is always a literal from this code. A uid of 0 marks a finding that is not about a single
  // message.
  for (const auto& p : r.problems)
    text += "  " + core::escape_controls(p.account) + " " + core::escape_controls(p.mailbox) + " uid " +
            std::to_string(p.uid) + ": " + p.kind + " \xE2\x80\x94 " + core::escape_controls(p.detail) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return r.passed() ? 0 : 1;
}

}  // namespace tolvin::tenantmove
