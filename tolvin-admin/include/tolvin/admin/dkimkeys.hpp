#pragma once
// A domain's DKIM keys: the stored record, the three-phase rotation planned
// from it, minting of new keys sealed under the master key, and the public
// TXT texts the domain's DNS serves.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolvin/admin/masterkey.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace tolvin::admin::dkimkeys {

struct StoredDkimKey {
  std::string selector;
  std::string algorithm;
  uint64_t created = 0;
  std::string state;  // "published", "active" (or empty), "retiring"; others kept as they are
  uint64_t state_since = 0;
  std::string public_spki;       // base64 of the DER SubjectPublicKeyInfo
  std::string sealed_pkcs8_pem;  // base64 of the sealed PKCS#8 PEM text
  // Members this code does not know, kept so that a rewrite does not drop
  // them (an object, or null when there are none).
  nlohmann::ordered_json extra;

  bool counts_active() const { return state.empty() || state == "active"; }
  bool operator==(const StoredDkimKey&) const = default;
};

// A decoded record: its keys, and the record's own members this code does
// not know.
struct DkimKeySet {
  std::vector<StoredDkimKey> keys;
  nlohmann::ordered_json extra;
};

struct RotateStep {
  enum class Kind { Nothing, PrePublish, Switch, Retire };
  Kind kind = Kind::Nothing;
  std::string reason;  // for Nothing

  static RotateStep nothing(std::string why) { return {Kind::Nothing, std::move(why)}; }
  // "PrePublish", "Switch", "Retire" (and "Nothing").
  std::string name() const;
  bool operator==(const RotateStep&) const = default;
};

struct DkimPublic {
  std::string selector;
  std::string txt;  // "v=DKIM1; k=rsa; p=" + public_spki
  bool operator==(const DkimPublic&) const = default;
};

inline constexpr uint64_t kDefaultLifetimeSecs = 7776000;
inline constexpr uint64_t kDefaultHoldSecs = 7200;

// Unreadable on a fault of the JSON, a missing key or an unknown version.
DkimKeySet decode_record(std::string_view bytes);
std::vector<StoredDkimKey> decode_keys(std::string_view bytes);
// The version-2 record: compact JSON, "v" then "keys" (left out when empty),
// the keys' unknown members after their own seven, the record's after "keys".
std::string encode_record(const DkimKeySet& set);
std::string encode_keys(const std::vector<StoredDkimKey>& keys);

// Unreadable unless the record holds one active key, at most one published
// and at most one retiring one, and not a published and a retiring key at
// once (a switch then would leave two retiring keys and wedge the rotation).
RotateStep plan_rotate(const std::vector<StoredDkimKey>& keys, uint64_t now, uint64_t lifetime, uint64_t hold);
void apply_rotate(std::vector<StoredDkimKey>& keys, const RotateStep& step, uint64_t now,
                  std::optional<StoredDkimKey> new_key);
std::string next_selector(const std::vector<StoredDkimKey>& keys);

// The associated data of a sealed DKIM key: label, 00, tenant, 00, domain,
// 00, selector.
std::string dkim_aad(std::string_view tenant, std::string_view domain, std::string_view selector);
// A new RSA-2048 key with its PKCS#8 PEM sealed; the clear PEM is wiped
// before this returns.
StoredDkimKey mint_key(const MasterKey& master, std::string_view tenant, std::string_view domain,
                       std::string_view selector, uint64_t now, std::string_view state);
DkimPublic public_of(const StoredDkimKey& key);
uint64_t now_secs();

// The record's bytes (an ordinary, conflict-checked read), or nullopt.
std::optional<std::string> read_raw(fdb::Database& db, std::string_view tenant, std::string_view domain);
std::vector<DkimPublic> public_all(fdb::Database& db, std::string_view tenant, std::string_view domain);
// At most one step, in one retried transaction that re-reads the record.
// A change between planning and writing that leaves the record gone,
// unreadable or out of shape is a KeyError; a commit that landed although it
// was reported unknown is recognised by its bytes and reported as the step.
RotateStep advance_rotation(fdb::Database& db, const MasterKey& master, std::string_view tenant,
                            std::string_view domain, uint64_t lifetime, uint64_t hold);

}  // namespace tolvin::admin::dkimkeys
