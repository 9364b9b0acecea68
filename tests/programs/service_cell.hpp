#pragma once
// A cell as the platform's service leaves it, for the removal programs: a
// temporary embedded cell, a bucket of its own on the shared S3 test server,
// and a writer that stores mail, expunges it keeping recovery records, grants
// mailboxes, creates calendar and address-book collections, stages uploads
// and issues one-time tokens through the store and registry, or as the
// service writes the rows where no operation of this project writes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/cell_audit.hpp"
#include "store/s3_server.hpp"
#include "harness.hpp"
#include "tolvin/admin/account.hpp"
#include "tolvin/admin/domain.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/core/jsonrec.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"
#include "tolvin/store/upload.hpp"

namespace tolvin::test {

// Bodies above this size go to the object store.
inline constexpr uint64_t kInlineMax = 1000;

class ServiceCell {
  static std::string fresh_bucket() {
    std::string b = "purge" + store::blobtest::random_token(12);
    std::transform(b.begin(), b.end(), b.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return b;
  }
  EmbeddedCell cell_;
  std::string bucket_ = fresh_bucket();

 public:
  fdb::Database db = cell_.open();

 private:
  admin::provision::ProvisionRegistry registry_{db};
  store::Store store_{db, blob()};
  store::Store keeping_{db, blob()};

 public:
  using Rows = std::map<std::string, std::string>;

  static store::blobtest::S3Server& s3() {
    static auto server = std::make_unique<store::blobtest::S3Server>();
    return *server;
  }

  ServiceCell() {
    blob().ensure_bucket();
    store_.with_inline_max(kInlineMax);
    keeping_.with_inline_max(kInlineMax);
    keeping_.undelete_window = 86400;
  }
  const EmbeddedCell& cell() const { return cell_; }
  const std::string& bucket() const { return bucket_; }
  const store::Store& store() const { return store_; }
  admin::provision::ProvisionRegistry& registry() { return registry_; }

  store::BlobStore blob() const { return store::BlobStore::connect(s3().config(bucket_)); }

  // The environment of a removal program run on this cell.
  EnvChanges env() const {
    EnvChanges e = cell_.env();
    e["TOLVIN_S3_ENDPOINT"] = s3().endpoint();
    e["TOLVIN_S3_REGION"] = s3().region();
    e["TOLVIN_S3_BUCKET"] = bucket_;
    e["TOLVIN_S3_ACCESS_KEY"] = s3().access_key();
    e["TOLVIN_S3_SECRET_KEY"] = s3().secret_key();
    e["TOLVIN_BLOB_GC_GRACE_SECS"] = std::nullopt;
    e["TOLVIN_BLOB_INLINE_MAX"] = std::nullopt;
    return e;
  }

  // ---- registry
  admin::provision::TenantRecord tenant(const std::string& name) { return registry_.create_tenant(name, "plan", "cell-1"); }
  // A tenant record and name entry written as given (a chosen id).
  void tenant_with_id(const std::string& id, const std::string& name) {
    admin::provision::TenantRecord t;
    t.id = id;
    t.name = name;
    t.plan_id = "plan";
    t.home_cell = "cell-1";
    fdb::run(db, [&](fdb::Transaction& tx) {
      tx.set(store::Keyspace::prov_tenant(id), t.serialize());
      tx.set(store::Keyspace::prov_tenant_name(name), id);
    });
  }
  admin::provision::AccountRecord account(const std::string& tenant_id, const std::string& local,
                                          const std::string& domain, const std::vector<std::string>& aliases = {}) {
    return registry_.create_account_full(tenant_id, local, domain, "", local, aliases, 0);
  }
  void domain(const std::string& tenant_id, const std::string& name) {
    admin::domains::DomainRecord d;
    d.domain = name;
    d.tenant = tenant_id;
    admin::domains::DomainRegistry(std::make_shared<fdb::Database>(db)).upsert(d);
  }
  // A one-time token of the account, as the service issues them.
  void token(const std::string& account_id, const std::string& address, const std::string& id) {
    admin::account::TokenRecord t{account_id, address, admin::account::TokenPurpose::ResetPassword, 4102444800};
    put(store::Keyspace::prov_token_prefix() + std::string(1, '\0') + id, json::write(t));
  }
  // Rows the registry keeps per account and per address besides its record.
  void credentials(const admin::provision::AccountRecord& a) {
    fdb::run(db, [&](fdb::Transaction& tx) {
      tx.set(store::Keyspace::prov_cred(a.id), "cred");
      tx.set(store::Keyspace::prov_totp(a.id), "totp");
      tx.set(store::Keyspace::app_password_prefix(a.id) + "pw1", "app");
      tx.set(store::Keyspace::prov_session_prefix(a.id) + "s1", "session");
      tx.set(store::Keyspace::prov_sieve(a.address), "sieve");
      tx.set(store::Keyspace::prov_sieve_script(a.address, "main"), "keep;");
      tx.set(store::Keyspace::spam_overlay_account(a.tenant_id, a.address), "");
    });
  }

  // ---- mail
  uint64_t append(const std::string& tenant_id, const std::string& address, const std::string& mailbox,
                  const std::string& body) {
    auto outcome = store_.append_message(tenant_id, address, mailbox, body, {});
    return std::get<store::Appended>(outcome).uid;
  }
  // An expunge by the service: the message goes, a recovery record keeps its body.
  void expunge(const std::string& tenant_id, const std::string& address, const std::string& mailbox, uint64_t uid) {
    ASSERT_TRUE(keeping_.purge(tenant_id, address, mailbox, uid));
  }
  // A grant of the owner's mailbox to the grantee: the access-list row and
  // the grantee's shared row.
  void grant(const std::string& tenant_id, const std::string& owner, const std::string& mailbox,
             const std::string& grantee) {
    store::AclEntry e{grantee, grantee, "lr", owner, 1700000000};
    fdb::run(db, [&](fdb::Transaction& tx) {
      tx.set(store::Keyspace::mailbox_acl(tenant_id, owner, mailbox, grantee), json::write(e));
      tx.set(store::Keyspace::shared_with(tenant_id, grantee, owner, mailbox), "");
    });
  }
  void collection(const std::string& tenant_id, const std::string& address, store::DavKind kind,
                  const std::string& name, int objects) {
    store_.dav_create_collection(tenant_id, address, kind, name);
    for (int i = 0; i < objects; ++i)
      store_.dav_put_object(tenant_id, address, kind, name, "obj" + std::to_string(i) + ".ics",
                            "BEGIN:VCALENDAR\r\nX-N:" + std::to_string(i) + "\r\nEND:VCALENDAR\r\n",
                            store::PutCondition::always());
  }
  // A staged upload: the body with one reference, the quota, the staged
  // bytes while no Email uses it, the record and its due row.
  std::string upload(const std::string& tenant_id, const std::string& address, const std::string& id,
                     const std::string& body, uint64_t refs, int64_t created_ms, int64_t due_ms) {
    const store::BlobId sha = store::BlobId::for_bytes(body);
    blob().put(body);
    store::UploadRecord r{tenant_id, address, id, sha.hex(), body.size(), "message/rfc822", created_ms, refs,
                          refs ? std::optional<int64_t>(created_ms) : std::nullopt, std::nullopt, {}};
    const std::string due = due_key(due_ms, tenant_id, address, id);
    fdb::run(db, [&](fdb::Transaction& tx) {
      tx.atomic_add(store::Keyspace::blob(sha.bytes()), 1);
      tx.atomic_add(store::Keyspace::quota(tenant_id, address), static_cast<int64_t>(body.size()));
      if (refs == 0) tx.atomic_add(store::Keyspace::upload_staged(tenant_id, address), static_cast<int64_t>(body.size()));
      tx.set(store::Keyspace::upload(tenant_id, address, id), r.encode());
      tx.set(due, "");
    });
    return due;
  }
  static std::string due_key(int64_t due_ms, const std::string& tenant_id, const std::string& address,
                             const std::string& id) {
    std::string k = store::Keyspace::upload_due_prefix();
    for (int i = 7; i >= 0; --i) k += static_cast<char>((static_cast<uint64_t>(due_ms) >> (8 * i)) & 0xFF);
    return k + '\0' + tenant_id + '\0' + address + '\0' + id;
  }

  // ---- looking at the cell
  void put(const std::string& key, const std::string& value) {
    fdb::run(db, [&](fdb::Transaction& tx) { tx.set(key, value); });
  }
  std::optional<std::string> get(const std::string& key) {
    return fdb::read(db, [&](fdb::Transaction& tx) { return tx.get(key).get(); });
  }
  Rows dump() { return store::audit::dump(db); }
  // The rows of the dump that begin with the prefix.
  static Rows under(const Rows& rows, const std::string& prefix) {
    Rows out;
    for (auto it = rows.lower_bound(prefix); it != rows.end() && it->first.starts_with(prefix); ++it)
      out.insert(*it);
    return out;
  }
  std::vector<std::string> audit() { return store::audit::check(db, store_, s3(), bucket_); }
  std::set<std::string> objects() const { return store::audit::bucket_keys(s3(), bucket_); }
  int64_t account_counter() { return static_cast<int64_t>(registry_.account_count().value_or(0)); }
};

}  // namespace tolvin::test
