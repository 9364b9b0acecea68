#pragma once
// A DNSSEC zone's key record: its keys (public halves in the clear, private
// halves sealed under the master key), the ZSK roll planned from it one step
// at a time, the KSK double-DS roll, and the DS tags last seen at the parent.
// Every change is one retried transaction that re-reads the record.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/admin/masterkey.hpp"
#include "tolvin/core/jsonrec.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace tolvin::admin::dnskeys {

struct StoredKey {
  std::string role;  // "ksk" or "zsk"
  uint8_t algorithm = 0;
  uint64_t created = 0;
  std::string public_key;    // "public": base64 of the DNSKEY public-key field
  std::string sealed_pkcs8;  // base64 of the sealed PKCS#8 document
  std::string state;         // "" counts as "active"
  uint64_t state_since = 0;  // 0: since "created"
  json::UnknownMembers unknown;  // members of a newer writer, kept on rewrite

  const std::string& effective_state() const;
  uint64_t effective_since() const { return state_since != 0 ? state_since : created; }
  bool operator==(const StoredKey&) const = default;

  static constexpr auto json_unknown() { return &StoredKey::unknown; }
  static constexpr auto json_record() {
    using namespace tolvin::json;
    using R = StoredKey;
    return record("StoredKey", required("role", &R::role), required("algorithm", &R::algorithm),
                  required("created", &R::created), required("public", &R::public_key),
                  required("sealed_pkcs8", &R::sealed_pkcs8), defaulted("state", &R::state),
                  defaulted("state_since", &R::state_since));
  }
};

struct KeyRecord {
  uint32_t v = 1;
  std::vector<StoredKey> keys;
  std::vector<uint16_t> ds_published;
  json::UnknownMembers unknown;
  bool operator==(const KeyRecord&) const = default;

  static constexpr auto json_unknown() { return &KeyRecord::unknown; }
  static constexpr auto json_record() {
    using namespace tolvin::json;
    using R = KeyRecord;
    return record("KeyRecord", required("v", &R::v), required("keys", &R::keys),
                  defaulted("ds_published", &R::ds_published));
  }
};

struct RollStep {
  enum class Kind { Nothing, PrePublish, Switch, Retire };
  Kind kind = Kind::Nothing;
  std::string reason;  // for Nothing

  static RollStep nothing(std::string why) { return {Kind::Nothing, std::move(why)}; }
  // "Nothing", "PrePublish", "Switch", "Retire".
  std::string name() const;
  // The name, and for Nothing the reason as a quoted literal: Nothing("...").
  std::string display() const;
  bool operator==(const RollStep&) const = default;
};

inline constexpr uint64_t kDefaultLifetimeSecs = 7776000;
inline constexpr uint64_t kDefaultHoldSecs = 7200;

struct RollPolicy {
  uint64_t lifetime = kDefaultLifetimeSecs;
  uint64_t hold = kDefaultHoldSecs;
};

struct KeyStatus {
  std::string role;
  std::string state;  // effective: "" shown as "active"
  std::string public_key;
  uint64_t created = 0;
  uint64_t since = 0;  // effective
  uint16_t tag = 0;
  uint8_t algorithm = 0;
};

// Unreadable with the reader's description, or "unknown record version N".
KeyRecord decode_record(std::string_view bytes);
// Compact JSON, every member present, unknown members after the known ones.
std::string encode_record(const KeyRecord& record);

// The key tag of the key's DNSKEY (flags 257 for a "ksk", else 256).
uint16_t stored_tag(const StoredKey& key);

// The next ZSK step; Unreadable unless the ZSKs are one active, at most one
// published and at most one retiring, and not a published and a retiring
// one at once (a switch then would leave two retiring keys for good).
RollStep plan_roll(const KeyRecord& record, uint64_t now, const RollPolicy& policy);
// StorageFailed "no candidate for pre-publish" when PrePublish has none.
KeyRecord apply_roll(KeyRecord record, const RollStep& step, const std::optional<StoredKey>& candidate, uint64_t now);

// nullopt when the zone has no key record.
std::optional<std::vector<KeyStatus>> key_status(fdb::Database& db, std::string_view tenant, std::string_view domain);

// Reads, changes and rewrites the record in one retried transaction; change
// runs on a freshly read record in every attempt and refuses by throwing.
void mutate_record(fdb::Database& db, std::string_view tenant, std::string_view domain,
                   const std::function<void(KeyRecord&)>& change);

// Each mints and seals its key before the transaction. A rerun after a
// commit that landed but was reported unknown finds its own key, or its own
// bytes, and reports the step it made.
RollStep advance_zsk_rollover(fdb::Database& db, const MasterKey& master, std::string_view tenant,
                              std::string_view domain, const RollPolicy& policy, uint64_t now);
uint16_t start_ksk_roll(fdb::Database& db, const MasterKey& master, std::string_view tenant, std::string_view domain,
                        uint64_t now);
uint16_t switch_ksk(fdb::Database& db, std::string_view tenant, std::string_view domain, uint64_t now,
                    bool unverified);
void mark_ds(fdb::Database& db, std::string_view tenant, std::string_view domain, uint16_t tag, bool present);

// A freshly minted key of the role, state "published" (zsk) or "staged"
// (ksk); the clear PKCS#8 document is wiped before this returns.
StoredKey mint_key(const MasterKey& master, std::string_view tenant, std::string_view domain, std::string_view role,
                   uint64_t now);

// The DS (digest type 2) the parent must hold for a KSK at the zone: its
// fields, and its zone-file text. A public text that does not decode counts
// as an empty key. Throws dns::SignError.
struct DsRecord {
  uint16_t key_tag = 0;
  uint8_t algorithm = 0;
  uint8_t digest_type = 0;
  std::string digest;
  std::string presentation;
};
DsRecord ds_of(std::string_view domain, const KeyStatus& ksk);

}  // namespace tolvin::admin::dnskeys
