#include "tolvin/admin/dkimkeys.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <limits>
#include <memory>
#include <set>

#include "tolvin/core/clock.hpp"
#include "tolvin/core/jsonrec.hpp"
#include "tolvin/core/numbers.hpp"
#include "tolvin/dns/base64.hpp"
#include "tolvin/store/keyspace.hpp"

namespace tolvin::admin::dkimkeys {
namespace {

struct KeyJson {
  std::string selector;
  std::string algorithm;
  uint64_t created = 0;
  std::string state;
  uint64_t state_since = 0;
  std::string public_spki;
  std::string sealed_pkcs8_pem;

  static constexpr auto json_record() {
    using namespace tolvin::json;
    using R = KeyJson;
    return record("StoredDkimKey", required("selector", &R::selector), required("algorithm", &R::algorithm),
                  required("created", &R::created), defaulted("state", &R::state),
                  defaulted("state_since", &R::state_since), required("public_spki", &R::public_spki),
                  required("sealed_pkcs8_pem", &R::sealed_pkcs8_pem));
  }
};

struct RecordJson {
  uint32_t v = 0;
  std::vector<KeyJson> keys;
  std::optional<std::string> selector;
  std::optional<std::string> algorithm;
  std::optional<uint64_t> created;
  std::optional<std::string> public_spki;
  std::optional<std::string> sealed_pkcs8_pem;

  static constexpr auto json_record() {
    using namespace tolvin::json;
    using R = RecordJson;
    return record("DkimRecord", required("v", &R::v), defaulted("keys", &R::keys), defaulted("selector", &R::selector),
                  defaulted("algorithm", &R::algorithm), defaulted("created", &R::created),
                  defaulted("public_spki", &R::public_spki), defaulted("sealed_pkcs8_pem", &R::sealed_pkcs8_pem));
  }
};

const std::set<std::string, std::less<>> kKeyMembers = {"selector",    "algorithm",   "created",         "state",
                                                         "state_since", "public_spki", "sealed_pkcs8_pem"};
const std::set<std::string, std::less<>> kRecordMembers = {"v",       "keys",        "selector",        "algorithm",
                                                            "created", "public_spki", "sealed_pkcs8_pem"};

// The members of an object that are not in `known`, in their order; null when none.
nlohmann::ordered_json unknown_members(const nlohmann::ordered_json& obj,
                                       const std::set<std::string, std::less<>>& known) {
  nlohmann::ordered_json extra;
  if (!obj.is_object()) return extra;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (!known.contains(it.key())) extra[it.key()] = it.value();
  return extra;
}

void write_extra(std::string& out, const nlohmann::ordered_json& extra) {
  if (!extra.is_object()) return;
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    out += ',';
    json::write_string(out, it.key());
    out += ':';
    out += it.value().dump();
  }
}

uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The number after "qm" when it reads as an unsigned 32-bit decimal.
std::optional<uint64_t> qm_number(std::string_view selector) {
  if (selector.substr(0, 2) != "qm") return std::nullopt;
  auto n = core::parse_u64(selector.substr(2));
  if (!n || *n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return n;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

}  // namespace

std::string RotateStep::name() const {
  switch (kind) {
    case Kind::Nothing: return "Nothing";
    case Kind::PrePublish: return "PrePublish";
    case Kind::Switch: return "Switch";
    case Kind::Retire: return "Retire";
  }
  return "Nothing";
}

DkimKeySet decode_record(std::string_view bytes) {
  RecordJson rec;
  try {
    rec = json::read<RecordJson>(bytes);
  } catch (const json::DecodeError& e) {
    throw KeyError::unreadable(e.what());
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(bytes.begin(), bytes.end(), nullptr, false);
  DkimKeySet set;
  set.extra = unknown_members(doc, kRecordMembers);
  if (rec.v == 2) {
    if (rec.keys.empty()) throw KeyError::unreadable("v2 record holds no keys");
    const nlohmann::ordered_json* objs = doc.is_object() && doc.contains("keys") ? &doc["keys"] : nullptr;
    for (size_t i = 0; i < rec.keys.size(); ++i) {
      auto& k = rec.keys[i];
      StoredDkimKey key{std::move(k.selector), std::move(k.algorithm), k.created, std::move(k.state),
                        k.state_since, std::move(k.public_spki), std::move(k.sealed_pkcs8_pem), {}};
      if (objs && objs->is_array() && i < objs->size()) key.extra = unknown_members((*objs)[i], kKeyMembers);
      set.keys.push_back(std::move(key));
    }
    return set;
  }
  if (rec.v == 1) {
    if (!rec.selector || !rec.public_spki || !rec.sealed_pkcs8_pem)
      throw KeyError::unreadable("v1 record is missing its key");
    const uint64_t created = rec.created.value_or(0);
    set.keys.push_back(StoredDkimKey{*rec.selector, rec.algorithm.value_or("rsa-sha256"), created, "active", created,
                                     *rec.public_spki, *rec.sealed_pkcs8_pem, {}});
    return set;
  }
  throw KeyError::unreadable("unknown dkim record version " + std::to_string(rec.v));
}

std::vector<StoredDkimKey> decode_keys(std::string_view bytes) { return decode_record(bytes).keys; }

std::string encode_record(const DkimKeySet& set) {
  std::string out = "{\"v\":2";
  if (!set.keys.empty()) {
    out += ",\"keys\":[";
    bool first = true;
    for (const auto& k : set.keys) {
      if (!first) out += ',';
      first = false;
      out += "{\"selector\":";
      json::write_string(out, k.selector);
      out += ",\"algorithm\":";
      json::write_string(out, k.algorithm);
      out += ",\"created\":" + std::to_string(k.created) + ",\"state\":";
      json::write_string(out, k.state);
      out += ",\"state_since\":" + std::to_string(k.state_since) + ",\"public_spki\":";
      json::write_string(out, k.public_spki);
      out += ",\"sealed_pkcs8_pem\":";
      json::write_string(out, k.sealed_pkcs8_pem);
      try {
        write_extra(out, k.extra);
      } catch (const std::exception& e) {
        throw KeyError::storage_failed(e.what());
      }
      out += '}';
    }
    out += ']';
  }
  try {
    write_extra(out, set.extra);
  } catch (const std::exception& e) {
    throw KeyError::storage_failed(e.what());
  }
  out += '}';
  return out;
}

std::string encode_keys(const std::vector<StoredDkimKey>& keys) { return encode_record(DkimKeySet{keys, {}}); }

RotateStep plan_rotate(const std::vector<StoredDkimKey>& keys, uint64_t now, uint64_t lifetime, uint64_t hold) {
  size_t a = 0, p = 0, r = 0;
  const StoredDkimKey *active = nullptr, *published = nullptr, *retiring = nullptr;
  for (const auto& k : keys) {
    if (k.counts_active()) {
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
  if (a != 1 || p > 1 || r > 1 || (p == 1 && r == 1))
    throw KeyError::unreadable("dkim key states out of shape: " + std::to_string(a) + " active, " + std::to_string(p) +
                               " published, " + std::to_string(r) + " retiring");
  auto since = [](const StoredDkimKey& k) { return k.state_since != 0 ? k.state_since : k.created; };
  if (published) {
    uint64_t t = sat_add(since(*published), hold);
    if (now < t)
      return RotateStep::nothing("incoming selector " + published->selector + " published, holding until " +
                                 std::to_string(t));
    return {RotateStep::Kind::Switch, ""};
  }
  if (retiring) {
    uint64_t t = sat_add(since(*retiring), hold);
    if (now < t)
      return RotateStep::nothing("outgoing selector " + retiring->selector + " retiring, holding until " +
                                 std::to_string(t));
    return {RotateStep::Kind::Retire, ""};
  }
  uint64_t t = sat_add(active->created, lifetime);
  if (now < t) return RotateStep::nothing("selector " + active->selector + " within lifetime until " + std::to_string(t));
  return {RotateStep::Kind::PrePublish, ""};
}

void apply_rotate(std::vector<StoredDkimKey>& keys, const RotateStep& step, uint64_t now,
                  std::optional<StoredDkimKey> new_key) {
  switch (step.kind) {
    case RotateStep::Kind::Nothing:
      return;
    case RotateStep::Kind::PrePublish:
      if (new_key) keys.push_back(std::move(*new_key));
      return;
    case RotateStep::Kind::Switch:
      for (auto& k : keys) {
        if (k.state == "published") {
          k.state = "active";
          k.state_since = now;
        } else if (k.counts_active()) {
          k.state = "retiring";
          k.state_since = now;
        }
      }
      return;
    case RotateStep::Kind::Retire:
      std::erase_if(keys, [](const StoredDkimKey& k) { return k.state == "retiring"; });
      return;
  }
}

std::string next_selector(const std::vector<StoredDkimKey>& keys) {
  std::optional<uint64_t> top;
  for (const auto& k : keys)
    if (auto n = qm_number(k.selector); n && (!top || *n > *top)) top = n;
  // After qm4294967295 comes qm4294967296, which does not read as a number,
  // so the rotation after it starts again at qm1.
  return "qm" + std::to_string(top ? *top + 1 : 1);
}

std::string dkim_aad(std::string_view tenant, std::string_view domain, std::string_view selector) {
  return place_aad(kDkimKeyAadLabel, tenant, domain, selector);
}

StoredDkimKey mint_key(const MasterKey& master, std::string_view tenant, std::string_view domain,
                       std::string_view selector, uint64_t now, std::string_view state) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  if (!pkey) throw KeyError::storage_failed(crypto_error_text());

  // The PEM text goes through secure memory and is wiped on every path.
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw KeyError::storage_failed(crypto_error_text());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  if (len <= 0 || data == nullptr) throw KeyError::storage_failed(crypto_error_text());
  std::string_view pem(data, static_cast<size_t>(len));

  unsigned char* der = nullptr;
  int der_len = i2d_PUBKEY(pkey.get(), &der);
  if (der_len <= 0) throw KeyError::storage_failed(crypto_error_text());
  std::string spki(reinterpret_cast<const char*>(der), static_cast<size_t>(der_len));
  OPENSSL_free(der);

  std::string sealed = master.seal(dkim_aad(tenant, domain, selector), pem);
  return StoredDkimKey{std::string(selector), "rsa-sha256",         now,          std::string(state), now,
                       dns::b64(spki),        dns::b64(sealed), {}};
}

DkimPublic public_of(const StoredDkimKey& key) { return {key.selector, "v=DKIM1; k=rsa; p=" + key.public_spki}; }

uint64_t now_secs() { return core::now_secs(); }

std::optional<std::string> read_raw(fdb::Database& db, std::string_view tenant, std::string_view domain) {
  const std::string key = store::Keyspace::dkim_key(tenant, domain);
  try {
    return fdb::run(db, [&](fdb::Transaction& tx) { return tx.get(key).get(); });
  } catch (const fdb::Error& e) {
    throw KeyError::storage_failed(e.what());
  }
}

std::vector<DkimPublic> public_all(fdb::Database& db, std::string_view tenant, std::string_view domain) {
  auto raw = read_raw(db, tenant, domain);
  std::vector<DkimPublic> out;
  if (!raw) return out;
  for (const auto& k : decode_keys(*raw)) out.push_back(public_of(k));
  return out;
}

RotateStep advance_rotation(fdb::Database& db, const MasterKey& master, std::string_view tenant,
                            std::string_view domain, uint64_t lifetime, uint64_t hold) {
  auto raw = read_raw(db, tenant, domain);
  if (!raw) return RotateStep::nothing("no dkim key yet");
  DkimKeySet set = decode_record(*raw);
  const uint64_t now = now_secs();
  RotateStep planned = plan_rotate(set.keys, now, lifetime, hold);
  if (planned.kind == RotateStep::Kind::Nothing) return planned;
  std::optional<StoredDkimKey> minted;
  if (planned.kind == RotateStep::Kind::PrePublish)
    minted = mint_key(master, tenant, domain, next_selector(set.keys), now, "published");

  const std::string key = store::Keyspace::dkim_key(tenant, domain);
  // Writes of earlier attempts whose commit may have landed: finding one of
  // them in the record means this tick made that step.
  std::vector<std::pair<std::string, RotateStep>> maybe_landed;
  fdb::Transaction tx = db.create_transaction();
  for (;;) {
    std::optional<std::pair<std::string, RotateStep>> written;
    try {
      auto current = tx.get(key).get();
      if (current)
        for (const auto& [bytes, step] : maybe_landed)
          if (*current == bytes) return step;
      if (!current) throw KeyError::unreadable("record vanished");
      DkimKeySet now_set = decode_record(*current);
      RotateStep step = plan_rotate(now_set.keys, now, lifetime, hold);
      if (step.kind == RotateStep::Kind::PrePublish && !minted)
        step = RotateStep::nothing("record changed since planning; tick again");
      if (step.kind != RotateStep::Kind::Nothing) {
        apply_rotate(now_set.keys, step, now, minted);
        std::string bytes = encode_record(now_set);
        tx.set(key, bytes);
        written.emplace(std::move(bytes), step);
      }
      tx.commit();
      return step;
    } catch (const fdb::Error& e) {
      if (written && e.maybe_committed()) maybe_landed.push_back(std::move(*written));
      try {
        tx.on_error(e);
      } catch (const fdb::Error& fatal) {
        throw KeyError::storage_failed(fatal.what());
      }
    }
  }
}

}  // namespace tolvin::admin::dkimkeys
