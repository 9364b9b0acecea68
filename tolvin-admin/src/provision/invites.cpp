// Invitation records.
#include "provision/common.hpp"
#include "tolvin/admin/fdbscan.hpp"
#include "tolvin/admin/invite.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/keyspace.hpp"

namespace tolvin::admin::provision {

using internal::guarded;
using store::Keyspace;

namespace {

constexpr std::size_t kInvitePage = 1000;

// Every decodable invitation, read in several transactions so that a
// registry of any size finishes.
std::vector<StoredInvite> all_invites(fdb::Database& db) {
  const std::string prefix = Keyspace::prov_invite_prefix();
  const std::string end = prefix + '\xff';
  std::string begin = prefix;
  std::vector<StoredInvite> out;
  for (;;) {
    auto rows = fdb::run(db, [&](fdb::Transaction& tx) {
      return fdbscan::read_up_to(tx, begin, end, kInvitePage, false);
    });
    for (auto& kv : rows.kvs) {
      auto rec = tolvin::json::try_read<invite::InviteRecord>(kv.value);
      if (!rec) continue;
      if (rec->id.empty()) rec->id = invite::id_from_key(kv.key);
      out.push_back(StoredInvite{kv.key, std::move(*rec)});
    }
    if (rows.complete || rows.kvs.empty()) return out;
    begin = rows.kvs.back().key + '\0';
  }
}

}  // namespace

CreatedInvite ProvisionRegistry::create_invite(invite::InviteRecord prepared) const {
  return guarded([&] {
    CreatedInvite out;
    out.code = invite::generate_code();
    const store::Hash32 hash = invite::code_hash(out.code);
    const std::string key = Keyspace::prov_invite(hash);
    prepared.id = invite::invite_id(hash);
    std::string json;
    try {
      json = tolvin::json::write(prepared);
    } catch (const std::exception& e) {
      throw AdminError::invalid(std::string("cannot encode the invitation: ") + e.what());
    }
    fdb::run(db(), [&](fdb::Transaction& tx) { tx.set(key, json); });
    out.record = std::move(prepared);
    return out;
  });
}

std::vector<invite::InviteRecord> ProvisionRegistry::list_invites() const {
  return guarded([&] {
    std::vector<invite::InviteRecord> out;
    for (auto& s : all_invites(db())) out.push_back(std::move(s.record));
    return out;
  });
}

std::optional<invite::InviteRecord> ProvisionRegistry::find_invite(std::string_view typed_code) const {
  return guarded([&]() -> std::optional<invite::InviteRecord> {
    const std::string key = Keyspace::prov_invite(invite::code_hash(typed_code));
    auto v = fdb::run(db(), [&](fdb::Transaction& tx) { return tx.get(key).get(); });
    if (!v) return std::nullopt;
    return tolvin::json::try_read<invite::InviteRecord>(*v);
  });
}

bool ProvisionRegistry::revoke_invite(std::string_view typed_code) const {
  return guarded([&] {
    const std::string key = Keyspace::prov_invite(invite::code_hash(typed_code));
    return fdb::run(db(), [&](fdb::Transaction& tx) {
      bool held = tx.get(key).get().has_value();
      tx.clear(key);
      return held;
    });
  });
}

std::vector<StoredInvite> ProvisionRegistry::invites_with_id(std::string_view id) const {
  return guarded([&] {
    std::string want(id);
    for (char& c : want)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::vector<StoredInvite> out;
    for (auto& s : all_invites(db()))
      if (s.record.id == want) out.push_back(std::move(s));
    return out;
  });
}

bool ProvisionRegistry::revoke_invite_by_id(std::string_view id) const {
  return guarded([&] {
    auto found = invites_with_id(id);
    if (found.empty()) return false;
    if (found.size() > 1) {
      // The id is only 24 bits wide: removing the first would hit another
      // tenant's invitation as easily as the intended one.
      std::string list;
      for (const auto& s : found) {
        if (!list.empty()) list += "; ";
        list += "tenant " + core::quoted(s.record.tenant_id) + " domain " + core::quoted(s.record.domain) +
                " created_at " + std::to_string(s.record.created_at) + " note " + core::quoted(s.record.note);
      }
      throw AdminError::conflict("invitation id " + found.front().record.id + " is shared by " +
                                     std::to_string(found.size()) + " invitations; revoke by code instead: " + list,
                                 "");
    }
    const std::string key = found.front().key;
    fdb::run(db(), [&](fdb::Transaction& tx) { tx.clear(key); });
    return true;
  });
}

}  // namespace tolvin::admin::provision
