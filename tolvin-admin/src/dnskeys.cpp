/*
 * Keeps the DNSSEC keys of a domain in one record per tenant and domain in FoundationDB, and moves
 * them through their rollover states. For zone keys the decision (plan_roll) and the edit
 * (apply_roll) are separate functions without I/O, which advance_zsk_rollover runs inside its
 * transaction. KSKs move through start_ksk_roll and switch_ksk, with mark_ds recording in between
 * which DS tags were found at the parent. New keys are minted before a transaction opens, so a
 * retry can recognise its own earlier commit by the public key. Database and decoding failures
 * surface as KeyError.
 */
#include "tolvin/admin/dnskeys.hpp"

#include <algorithm>
#include <limits>

#include "tolvin/core/text.hpp"
#include "tolvin/dns/base64.hpp"
#include "tolvin/dns/dnssec.hpp"
#include "tolvin/dns/model.hpp"
#include "tolvin/store/keyspace.hpp"

namespace tolvin::admin::dnskeys {
namespace {

// effective_state returns a reference, so the default needs an object that outlives the call.
const std::string kActive = "active";

// Tests against max - b before adding, so the test itself cannot wrap. A huge hold or lifetime
// then gives a deadline at the maximum, meaning "not due yet", where a wrapped sum would be a
// small number and roll the key at once. With a = max - 5 and b = 10, a exceeds max - 10 and the
// result is max.
uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

bool is_ksk(const StoredKey& k) { return k.role == "ksk"; }
bool is_staged_ksk(const StoredKey& k) { return is_ksk(k) && k.effective_state() == "staged"; }

// The DNSKEY wire form of a stored key; Unreadable when it has none.
std::string dnskey_wire(const StoredKey& key) {
  auto public_key = dns::b64_decode(key.public_key);
  if (!public_key) throw KeyError::unreadable("public key is not base64");
  try {
    // The flags are 257 for a KSK and 256 otherwise, and 3 is the fixed DNSKEY protocol value. The
    // flags are part of the bytes the key tag is computed over, so the same public key has a
    // different tag in each role.
    return dns::rdata_wire(dns::Rdata::DNSKEY{static_cast<uint16_t>(is_ksk(key) ? 257 : 256), 3, key.algorithm,
                                              std::move(*public_key)});
  } catch (const dns::SignError& e) {
    throw KeyError::unreadable(e.what());
  }
}

std::optional<std::string> read_record(fdb::Transaction& tx, const std::string& key) { return tx.get(key).get(); }

// For callers that change a record: absence is an error here, and no empty record is created in
// its place.
KeyRecord read_existing(fdb::Transaction& tx, const std::string& key) {
  auto raw = read_record(tx, key);
  if (!raw) throw KeyError::storage_failed("no key record");
  return decode_record(*raw);
}

// The client's retry loop, with a database error it does not absorb turned
// into StorageFailed.
template <class Body>
auto retried(fdb::Database& db, Body&& body) {
  // One transaction object serves all attempts. on_error waits and resets it for a retryable
  // error, so body starts again from a fresh read and must tolerate being run more than once, even
  // after a commit whose outcome was unknown. A KeyError from body is not caught here and ends the
  // loop.
  fdb::Transaction tx = db.create_transaction();
  for (;;) {
    try {
      return body(tx);
    } catch (const fdb::Error& e) {
      try {
        tx.on_error(e);
      } catch (const fdb::Error& fatal) {
        throw KeyError::storage_failed(fatal.what());
      }
    }
  }
}

}  // namespace

// A key stored without a state counts as active, so code looking for active keys must ask here and
// not compare the raw field.
const std::string& StoredKey::effective_state() const { return state.empty() ? kActive : state; }

std::string RollStep::name() const {
  switch (kind) {
    case Kind::Nothing: return "Nothing";
    case Kind::PrePublish: return "PrePublish";
    case Kind::Switch: return "Switch";
    case Kind::Retire: return "Retire";
  }
  return "Nothing";
}

std::string RollStep::display() const {
  if (kind != Kind::Nothing) return name();
  std::string out = "Nothing(\"";
  for (char c : reason) {
    // Escapes quotes and backslashes so the reason stays one quoted string: a"b is shown as
    // Nothing("a\"b").
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

KeyRecord decode_record(std::string_view bytes) {
  KeyRecord record;
  try {
    record = json::read<KeyRecord>(bytes);
  } catch (const json::DecodeError& e) {
    throw KeyError::unreadable(e.what());
  }
  // A record of another version is refused even if its JSON decoded, so no caller edits and
  // rewrites it on version 1 terms.
  if (record.v != 1) throw KeyError::unreadable("unknown record version " + std::to_string(record.v));
  return record;
}

std::string encode_record(const KeyRecord& record) {
  try {
    return json::write(record);
  } catch (const std::exception& e) {
    throw KeyError::storage_failed(e.what());
  }
}

// The tag is computed from the key each time and not stored. It throws Unreadable when the public
// key has no wire form.
uint16_t stored_tag(const StoredKey& key) { return dns::key_tag(dnskey_wire(key)); }

// Derives the next zone key step from the stored states and times alone, so it can be repeated on
// every attempt. The cycle is PrePublish, Switch, Retire, with a hold before each of the last two.
RollStep plan_roll(const KeyRecord& record, uint64_t now, const RollPolicy& policy) {
  size_t a = 0, p = 0, r = 0;
  const StoredKey *active = nullptr, *published = nullptr, *retiring = nullptr;
  for (const auto& k : record.keys) {
    if (k.role != "zsk") continue;
    if (k.effective_state() == "active") {
      ++a;
      active = &k;
    } else if (k.state == "published") {
      ++p;
      published = &k;
    } else if (k.state == "retiring") {
      ++r;
      retiring = &k;
    }
  }
  // The accepted shapes are one active key alone, with one published, or with one retiring.
  // Anything else is refused, because the steps below could not tell which key to move. Keys in an
  // unknown state are not counted.
  if (a != 1 || p > 1 || r > 1 || (p == 1 && r == 1))
    throw KeyError::unreadable("zsk states out of shape: " + std::to_string(a) + " active, " + std::to_string(p) +
                               " published, " + std::to_string(r) + " retiring");
  if (published) {
    // The hold runs from when the key was published. With a start of 1000 and a hold of 300, now =
    // 1299 still waits and now = 1300 switches.
    const uint64_t until = sat_add(published->effective_since(), policy.hold);
    if (now < until) return RollStep::nothing("incoming zsk published, holding until " + std::to_string(until));
    return {RollStep::Kind::Switch, ""};
  }
  if (retiring) {
    const uint64_t until = sat_add(retiring->effective_since(), policy.hold);
    if (now < until) return RollStep::nothing("outgoing zsk retiring, holding until " + std::to_string(until));
    return {RollStep::Kind::Retire, ""};
  }
  // Lifetime counts from creation, not from activation, so the time a key spent published before
  // its switch is part of it.
  const uint64_t until = sat_add(active->created, policy.lifetime);
  if (now < until) return RollStep::nothing("active zsk within lifetime until " + std::to_string(until));
  return {RollStep::Kind::PrePublish, ""};
}

// Works on its own copy of the record and returns it. The step must come from plan_roll on the
// same record, since the states are not checked again here.
KeyRecord apply_roll(KeyRecord record, const RollStep& step, const std::optional<StoredKey>& candidate,
                     uint64_t now) {
  switch (step.kind) {
    case RollStep::Kind::Nothing:
      break;
    case RollStep::Kind::PrePublish:
      if (!candidate) throw KeyError::storage_failed("no candidate for pre-publish");
      record.keys.push_back(*candidate);
      break;
    case RollStep::Kind::Switch:
      // One pass with exclusive branches, so a key just promoted is not demoted again: A active, B
      // published becomes A retiring, B active. Both get the new state_since, from which the
      // retiring key's hold is measured.
      for (auto& k : record.keys) {
        if (k.role != "zsk") continue;
        if (k.state == "published") {
          k.state = "active";
          k.state_since = now;
        } else if (k.effective_state() == "active") {
          k.state = "retiring";
          k.state_since = now;
        }
      }
      break;
    case RollStep::Kind::Retire:
      std::erase_if(record.keys, [](const StoredKey& k) { return k.role == "zsk" && k.state == "retiring"; });
      break;
  }
  return record;
}

// Returns nullopt when there is no record. The tag of each key is computed, so a single key
// without a wire form fails the whole call.
std::optional<std::vector<KeyStatus>> key_status(fdb::Database& db, std::string_view tenant,
                                                 std::string_view domain) {
  const std::string key = store::Keyspace::dns_key(tenant, domain);
  std::optional<std::string> raw;
  try {
    raw = fdb::read(db, [&](fdb::Transaction& tx) { return read_record(tx, key); });
  } catch (const fdb::Error& e) {
    throw KeyError::storage_failed(e.what());
  }
  if (!raw) return std::nullopt;
  const KeyRecord record = decode_record(*raw);
  std::vector<KeyStatus> rows;
  for (const auto& k : record.keys)
    rows.push_back(KeyStatus{k.role, k.effective_state(), k.public_key, k.created, k.effective_since(),
                             dns::key_tag(dnskey_wire(k)), k.algorithm});
  return rows;
}

// Reads, changes and writes the record in one transaction. change may run several times, each time
// on a freshly read record, so it must recognise its own earlier effect. Throwing from it abandons
// the write.
void mutate_record(fdb::Database& db, std::string_view tenant, std::string_view domain,
                   const std::function<void(KeyRecord&)>& change) {
  const std::string key = store::Keyspace::dns_key(tenant, domain);
  retried(db, [&](fdb::Transaction& tx) {
    KeyRecord record = read_existing(tx, key);
    change(record);
    tx.set(key, encode_record(record));
    tx.commit();
  });
}

StoredKey mint_key(const MasterKey& master, std::string_view tenant, std::string_view domain, std::string_view role,
                   uint64_t now) {
  // Held in an optional so that generation can sit inside the try while the key pair lives on for
  // sealing below.
  std::optional<dns::ZoneSigner::Minted> minted;
  try {
    minted.emplace(dns::ZoneSigner::generate());
  } catch (const dns::SignError& e) {
    throw KeyError::storage_failed(e.what());
  }
  // The role goes into the seal together with tenant and domain, so it must be the same role that
  // is stored in the record.
  std::string sealed = master.seal(aad_for(tenant, domain, role), minted->pkcs8.str());
  StoredKey k;
  k.role = std::string(role);
  k.algorithm = dns::kAlgorithmEcdsaP256;
  k.created = now;
  k.public_key = dns::b64(minted->signer.public_key());
  k.sealed_pkcs8 = dns::b64(sealed);
  // A new key does not start as active: a KSK waits as staged until switch_ksk, another role waits
  // as published until the Switch step.
  k.state = role == "ksk" ? "staged" : "published";
  k.state_since = now;
  return k;  // minted (and its document) is wiped here
}

RollStep advance_zsk_rollover(fdb::Database& db, const MasterKey& master, std::string_view tenant,
                              std::string_view domain, const RollPolicy& policy, uint64_t now) {
  // Minted once, outside the loop, even if the step turns out not to need it. All attempts share
  // this key, which is what makes the public key comparison below work.
  const StoredKey candidate = mint_key(master, tenant, domain, "zsk", now);
  const std::string key = store::Keyspace::dns_key(tenant, domain);
  // What attempts whose commit may have landed wrote, and the step each made.
  std::vector<std::pair<std::string, RollStep>> maybe_landed;
  fdb::Transaction tx = db.create_transaction();
  for (;;) {
    std::optional<std::pair<std::string, RollStep>> written;
    try {
      auto raw = read_record(tx, key);
      // Finding exactly the bytes an uncertain attempt wrote means that attempt landed. Without
      // this, a Switch that landed would be planned again, meet a freshly retiring key and be
      // reported as Nothing.
      if (raw)
        for (const auto& [bytes, step] : maybe_landed)
          if (*raw == bytes) return step;
      if (!raw) throw KeyError::storage_failed("no key record");
      KeyRecord record = decode_record(*raw);
      // Our own candidate in the record: an earlier attempt pre-published it.
      for (const auto& k : record.keys)
        if (k.public_key == candidate.public_key) return {RollStep::Kind::PrePublish, ""};
      RollStep step = plan_roll(record, now, policy);
      if (step.kind == RollStep::Kind::Nothing) return step;
      std::string bytes = encode_record(apply_roll(std::move(record), step, candidate, now));
      tx.set(key, bytes);
      // Noted before the commit, because the catch block needs it when the commit itself throws.
      written.emplace(std::move(bytes), step);
      tx.commit();
      return step;
    } catch (const fdb::Error& e) {
      // Only an attempt that reached the set and may have committed is remembered; an error during
      // the read leaves written empty.
      if (written && e.maybe_committed()) maybe_landed.push_back(std::move(*written));
      try {
        tx.on_error(e);
      } catch (const fdb::Error& fatal) {
        throw KeyError::storage_failed(fatal.what());
      }
    }
  }
}

uint16_t start_ksk_roll(fdb::Database& db, const MasterKey& master, std::string_view tenant, std::string_view domain,
                        uint64_t now) {
  const StoredKey incoming = mint_key(master, tenant, domain, "ksk", now);
  // Computed before the transaction, so a key without a wire form fails before anything is stored.
  const uint16_t tag = stored_tag(incoming);
  mutate_record(db, tenant, domain, [&](KeyRecord& record) {
    for (const auto& k : record.keys) {
      if (!is_staged_ksk(k)) continue;
      // A fresh key found staged can only be this call's own earlier commit.
      if (k.public_key == incoming.public_key) return;
      throw KeyError::storage_failed("a KSK roll is already staged; switch or abandon it first");
    }
    record.keys.push_back(incoming);
  });
  return tag;
}

// Reads the staged key first to fix its tag and public key, then switches in a second transaction
// that checks the state again.
uint16_t switch_ksk(fdb::Database& db, std::string_view tenant, std::string_view domain, uint64_t now,
                    bool unverified) {
  auto rows = key_status(db, tenant, domain);
  if (!rows) throw KeyError::storage_failed("no key record");
  const KeyStatus* staged = nullptr;
  for (const auto& r : *rows)
    if (r.role == "ksk" && r.state == "staged") {
      staged = &r;
      break;
    }
  if (!staged) throw KeyError::storage_failed("no staged KSK; run start first");
  const uint16_t tag = staged->tag;
  const std::string staged_public = staged->public_key;
  mutate_record(db, tenant, domain, [&](KeyRecord& record) {
    if (std::none_of(record.keys.begin(), record.keys.end(), is_staged_ksk)) {
      // The key read as staged is active now and none is staged: the switch
      // this call committed landed although its outcome was reported unknown.
      for (const auto& k : record.keys)
        if (is_ksk(k) && k.public_key == staged_public && k.effective_state() == "active") return;
      throw KeyError::storage_failed("no staged KSK; run start first");
    }
    // The tag gets into ds_published through mark_ds. Without the parent's DS for the new key,
    // validators could not follow the chain once the old key is gone.
    if (!unverified && std::find(record.ds_published.begin(), record.ds_published.end(), tag) ==
                           record.ds_published.end())
      throw KeyError::storage_failed("DS for the staged KSK (tag " + std::to_string(tag) +
                                     ") is not verified at the parent;" + std::string(18, ' ') +
                                     "run ds-check after publishing it, or pass --unverified for a zone" +
                                     std::string(18, ' ') + "whose parent holds no DS at all");
    // The old key must go before the promotion below; in the other order the newly active key
    // would be erased with it.
    std::erase_if(record.keys, [](const StoredKey& k) { return is_ksk(k) && k.effective_state() == "active"; });
    for (auto& k : record.keys)
      if (is_staged_ksk(k)) {
        k.state = "active";
        k.state_since = now;
      }
  });
  return tag;
}

void mark_ds(fdb::Database& db, std::string_view tenant, std::string_view domain, uint16_t tag, bool present) {
  mutate_record(db, tenant, domain, [&](KeyRecord& record) {
    // Removing the tag first keeps it from being listed twice and makes a retry harmless: marking
    // 10 present in [10, 20] gives [20, 10].
    std::erase(record.ds_published, tag);
    if (present) record.ds_published.push_back(tag);
  });
}

// Expects a KSK row, as the flags are fixed at 257. Rows from key_status have already had their
// public key decoded once.
DsRecord ds_of(std::string_view domain, const KeyStatus& ksk) {
  std::string public_key = dns::b64_decode(ksk.public_key).value_or(std::string());
  const dns::Rdata ds = dns::ds_for(dns::Name(domain), dns::Rdata::DNSKEY{257, 3, ksk.algorithm, std::move(public_key)});
  const auto* d = ds.as<dns::Rdata::DS>();
  return DsRecord{d->key_tag, d->algorithm, d->digest_type, d->digest, ds.presentation()};
}

}  // namespace tolvin::admin::dnskeys
