/*
 * Stores the registry of mail domains in FoundationDB and lists it. A record is written as the
 * same bytes under three keys, by tenant and name, by name alone and by domain id, inside one
 * transaction so that the copies change together. The entry by name alone is the one that lookups,
 * listings and ownership checks read. Writers read it first, refuse to act for a different tenant,
 * and queue any webhook event in the same transaction as the change. Listing comes in two forms:
 * one consistent scan with a limit, or page by page without one.
 */
#include "tolvin/admin/domain.hpp"

#include <algorithm>
#include <utility>

#include "provision/common.hpp"
#include "tolvin/admin/fdbscan.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/core/uuid.hpp"
#include "tolvin/store/keyspace.hpp"

namespace tolvin::json {

namespace {
// The names alone, read by the generic enumeration rules (the string, or the
// one-member object whose value is null).
enum class DnsModeName { External, Internal };
// These spellings must agree with the ones the DnsMode codec writes below.
constexpr auto json_enum(tag<DnsModeName>) {
  return variants<DnsModeName>({{DnsModeName::External, "external"}, {DnsModeName::Internal, "internal"}});
}
}  // namespace

// Goes back through text so that the generic enumeration rules apply: "internal" and {"internal":
// null} both give Internal. Writing uses the plain string, so the object form does not survive a
// rewrite.
tolvin::admin::domains::DnsMode Codec<tolvin::admin::domains::DnsMode>::from_json(const nlohmann::json& j) {
  using tolvin::admin::domains::DnsMode;
  return read<DnsModeName>(j.dump()) == DnsModeName::Internal ? DnsMode::Internal : DnsMode::External;
}

void Codec<tolvin::admin::domains::DnsMode>::write(std::string& out, const tolvin::admin::domains::DnsMode& v) {
  out += v == tolvin::admin::domains::DnsMode::Internal ? "\"internal\"" : "\"external\"";
}

}  // namespace tolvin::json

namespace tolvin::admin::domains {
namespace {

using provision::internal::guarded;
using store::Keyspace;


// Transaction-too-old errors in a row after which a scan gives up.
constexpr int kScanTooOldLimit = 5;

// Reads the range chunk by chunk within the caller's transaction. Rows that do not decode are
// counted in undecodable and do not use up the limit.
DomainScan scan_in(fdb::Transaction& tx, std::string_view begin, std::string_view end, uint64_t limit) {
  DomainScan out;
  fdb::KeySelector from = fdb::KeySelector::first_greater_or_equal(begin);
  const fdb::KeySelector to = fdb::KeySelector::first_greater_or_equal(end);
  fdb::RangeOptions opts;
  opts.iteration = 1;
  for (;;) {
    fdb::RangeResult chunk = tx.get_range(from, to, opts).get();
    for (std::size_t i = 0; i < chunk.kvs.size(); ++i) {
      // Tested before a row is taken, so truncated means that a further row really exists. With
      // limit 2, two rows return untruncated and a third sets the flag.
      if (out.records.size() >= limit) {
        out.truncated = true;
        return out;
      }
      if (auto rec = tolvin::json::try_read<DomainRecord>(chunk.kvs[i].value)) {
        out.records.push_back(std::move(*rec));
      } else {
        ++out.undecodable;
      }
    }
    // The empty check also protects the back() call below.
    if (!chunk.more || chunk.kvs.empty()) return out;
    // Strictly greater, so the last row of this chunk is not read a second time.
    from = fdb::KeySelector::first_greater_than(chunk.kvs.back().key);
    ++opts.iteration;
  }
}

std::string empty_tenant_refusal(std::string_view domain) {
  return "domain " + core::quoted(domain) +
         ": refusing to write it with an empty tenant; that would detach it from its owner";
}

std::string rekey_refusal(std::string_view domain, std::string_view stored_tenant, std::string_view tenant) {
  return "domain " + core::quoted(domain) + " already belongs to tenant " + core::quoted(stored_tenant) +
         "; refusing to re-key it under " + core::quoted(tenant) +
         " \u2014 a re-key mints a new domainId and drops the DNS mode, custom records, "
         "at-rest mandate and status override. Use tolvin-domain-reparent to move it.";
}

// Writes the event through the caller's transaction, so it is stored exactly when the record
// change is. The time has whole-second resolution, and the envelope and the queue entry share it.
void enqueue(const webhooks::WebhookRegistry& hooks, fdb::Transaction& tx, webhooks::EventKind kind,
             const DomainRecord& r) {
  const uint64_t at_ms = provision::now_secs() * 1000;
  nlohmann::json data = {{"domainId", r.domain_id}, {"domain", r.domain}, {"tenantId", r.tenant}};
  std::string env = webhooks::envelope(kind, "tenant", r.tenant, at_ms, std::move(data));
  hooks.enqueue_in_txn(tx, kind, "tenant", r.tenant, env, at_ms);
}

}  // namespace

// The webhook registry may be null, in which case changes raise no events. The database may not
// be, as the methods dereference it.
DomainRegistry::DomainRegistry(std::shared_ptr<fdb::Database> db,
                               std::shared_ptr<const webhooks::WebhookRegistry> webhooks)
    : db_(std::move(db)), webhooks_(std::move(webhooks)) {}

DomainScan DomainRegistry::scan(std::string_view begin, std::string_view end, uint64_t limit) const {
  // One consistent picture, so one transaction: a range that cannot be read
  // within its 5 seconds fails clearly instead of being retried for ever.
  return guarded([&] {
    // Lives outside the transaction body, so it keeps counting across retries.
    int too_old = 0;
    return fdb::read(*db_, [&](fdb::Transaction& tx) {
      try {
        return scan_in(tx, begin, end, limit);  // fresh results on every retry
      } catch (const fdb::Error& e) {
        // Any other database error resets the count. The fifth too-old error in a row ends the
        // scan with a clear message, while earlier ones are rethrown for fdb::read to handle.
        too_old = e.code() == fdb::code::transaction_too_old ? too_old + 1 : 0;
        if (too_old >= kScanTooOldLimit)
          throw AdminError::fdb("the domain index range holds too many rows to scan within one transaction");
        throw;
      }
    });
  });
}

DomainScan DomainRegistry::list(uint64_t limit) const {
  std::string begin = Keyspace::domain_index_prefix();
  std::string end = begin;
  // Raising the last byte gives the first key after all keys with this prefix: "ab/" becomes
  // "ab0". This relies on a prefix that is not empty and does not end in 0xFF.
  end.back() = static_cast<char>(end.back() + 1);
  return scan(begin, end, limit);
}

std::optional<DomainRecord> DomainRegistry::get_by_name(std::string_view domain) const {
  return guarded([&]() -> std::optional<DomainRecord> {
    const std::string key = Keyspace::domain_index(domain);
    auto raw = fdb::read(*db_, [&](fdb::Transaction& tx) { return tx.get(key).get(); });
    if (!raw) return std::nullopt;
    // An entry that does not decode gives nullopt, the same as a missing one, so callers cannot
    // tell the two apart.
    return tolvin::json::try_read<DomainRecord>(*raw);
  });
}

// Creates a domain or rewrites one of the same tenant. The index entry is read in the same
// transaction as the writes, so a concurrent change of owner causes a conflict and a retry, not an
// overwrite.
DomainRecord DomainRegistry::upsert(DomainRecord given) const {
  if (given.tenant.empty()) throw AdminError::invalid(empty_tenant_refusal(given.domain));
  return guarded([&] {
    const std::string index_key = Keyspace::domain_index(given.domain);
    return fdb::run(*db_, [&](fdb::Transaction& tx) {
      DomainRecord rec = given;  // fresh on every retry
      auto raw = tx.get(index_key).get();
      std::optional<DomainRecord> stored;
      if (raw) stored = tolvin::json::try_read<DomainRecord>(*raw);
      if (stored && !stored->tenant.empty() && stored->tenant != rec.tenant)
        throw AdminError::fdb(rekey_refusal(rec.domain, stored->tenant, rec.tenant));
      if (stored && stored->tenant == rec.tenant) {
        // For an existing domain the stored values win over those given, so an upsert cannot
        // change its id, DNS mode, settings, at-rest mandate or status override. Unknown members
        // are carried over as well.
        if (!stored->domain_id.empty()) rec.domain_id = stored->domain_id;
        rec.at_rest = stored->at_rest;
        rec.settings = stored->settings;
        rec.dns_mode = stored->dns_mode;
        rec.status_override = stored->status_override;
        rec.dkim_published = stored->dkim_published;
        rec.unknown = stored->unknown;
      }
      // The id must be settled before writing, since it is also part of a key. If an earlier
      // attempt did land, the retry reads that record and keeps its id.
      if (rec.domain_id.empty()) rec.domain_id = core::uuid_v4();
      if (rec.created_at == 0) rec.created_at = provision::now_secs();
      const std::string bytes = tolvin::json::write(rec);
      tx.set(Keyspace::domain(rec.tenant, rec.domain), bytes);
      tx.set(index_key, bytes);
      tx.set(Keyspace::domain_by_id(rec.domain_id), bytes);
      // Tied to the absence of an index entry, so updating a domain raises no event, nor does a
      // retry that finds its own commit.
      if (!raw && webhooks_) enqueue(*webhooks_, tx, webhooks::EventKind::DomainCreated, rec);
      return rec;
    });
  });
}

// Reads each page in its own transaction, which keeps a large registry clear of the transaction
// time limit. The price is that changes made between two pages can show up in part of the result.
DomainScan DomainRegistry::list_paged(std::size_t page_rows) const {
  const std::string end = Keyspace::prefix_end(Keyspace::domain_index_prefix());
  return guarded([&] {
    DomainScan out;
    std::string from = Keyspace::domain_index_prefix();
    for (;;) {
      fdbscan::Rows rows = fdb::read(*db_, [&](fdb::Transaction& tx) {
        // A page size of 0 is raised to 1, so that each page can make progress.
        return fdbscan::read_up_to(tx, from, end, std::max<std::size_t>(page_rows, 1), true);
      });
      for (const auto& kv : rows.kvs) {
        if (auto rec = tolvin::json::try_read<DomainRecord>(kv.value))
          out.records.push_back(std::move(*rec));
        else
          ++out.undecodable;
      }
      if (rows.complete || rows.kvs.empty()) return out;
      // Appending a zero byte gives the very next possible key, so the following page neither
      // repeats the last row nor skips one.
      from = rows.kvs.back().key + '\0';
    }
  });
}

// Fills in an id for a record that lacks one. Gone means no readable entry, Present returns the
// existing id without writing, and Assigned returns the new one.
IdAssignment DomainRegistry::assign_missing_id(std::string_view domain, std::string_view tenant) const {
  return guarded([&] {
    const std::string index_key = Keyspace::domain_index(domain);
    return fdb::run(*db_, [&](fdb::Transaction& tx) -> IdAssignment {
      auto raw = tx.get(index_key).get();
      std::optional<DomainRecord> rec = raw ? tolvin::json::try_read<DomainRecord>(*raw) : std::nullopt;
      if (!rec) return {IdOutcome::Gone, {}};
      if (rec->tenant.empty()) throw AdminError::invalid(empty_tenant_refusal(rec->domain));
      if (rec->tenant != tenant) throw AdminError::fdb(rekey_refusal(rec->domain, rec->tenant, tenant));
      if (!rec->domain_id.empty()) return {IdOutcome::Present, rec->domain_id};
      // Built from the entry read here, unknown members included.
      rec->domain_id = core::uuid_v4();
      if (rec->created_at == 0) rec->created_at = provision::now_secs();
      const std::string bytes = tolvin::json::write(*rec);
      tx.set(Keyspace::domain(rec->tenant, rec->domain), bytes);
      tx.set(index_key, bytes);
      tx.set(Keyspace::domain_by_id(rec->domain_id), bytes);
      return {IdOutcome::Assigned, rec->domain_id};
    });
  });
}

// Removing a domain that has no index entry does nothing and raises no event.
void DomainRegistry::remove(std::string_view tenant, std::string_view domain) const {
  guarded([&] {
    const std::string index_key = Keyspace::domain_index(domain);
    fdb::run(*db_, [&](fdb::Transaction& tx) {
      auto raw = tx.get(index_key).get();
      if (!raw) return;
      DomainRecord rec;
      try {
        // Decodes strictly, unlike the lookups: without the stored tenant and id, neither the
        // owner nor the third key to clear is known.
        rec = tolvin::json::read<DomainRecord>(*raw);
      } catch (const tolvin::json::DecodeError& e) {
        throw AdminError::invalid(std::string("stored domain record: ") + e.what());
      }
      if (rec.tenant != tenant) {
        throw AdminError::invalid("domain " + std::string(domain) + " belongs to tenant " + rec.tenant + ", not " +
                                  std::string(tenant));
      }
      tx.clear(index_key);
      tx.clear(Keyspace::domain(tenant, domain));
      // A record without an id has no entry under one.
      if (!rec.domain_id.empty()) tx.clear(Keyspace::domain_by_id(rec.domain_id));
      // Uses the record read before the clears, so the event still carries the domain's id and
      // tenant.
      if (webhooks_) enqueue(*webhooks_, tx, webhooks::EventKind::DomainDeleted, rec);
    });
  });
}

}  // namespace tolvin::admin::domains
