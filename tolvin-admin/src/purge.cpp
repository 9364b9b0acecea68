#include "tolvin/admin/purge.hpp"

#include <limits>
#include <utility>

#include "tolvin/core/clock.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"
#include "tolvin/store/upload.hpp"

namespace tolvin::admin::purge {

using tolvin::admin::AdminError;
using tolvin::admin::provision::AccountStatus;
using tolvin::store::DavKind;
using tolvin::store::Keyspace;
using tolvin::store::Store;
using tolvin::store::StoreError;

namespace {

constexpr uint64_t kMailboxLimit = 10000;

// The first `mailbox_limit` mailboxes with their uids. Throws
// ResidualReadError (Mailboxes, Uids).
std::vector<std::pair<std::string, std::vector<uint64_t>>> listed_mailboxes(const Store& store,
                                                                            std::string_view tenant,
                                                                            std::string_view account,
                                                                            uint64_t mailbox_limit) {
  using Step = ResidualReadError::Step;
  std::vector<std::string> names;
  try {
    names = store.mailbox_names(tenant, account, mailbox_limit);
  } catch (const StoreError& e) {
    throw ResidualReadError(Step::Mailboxes, "", e);
  }
  std::vector<std::pair<std::string, std::vector<uint64_t>>> mailboxes;
  for (const std::string& name : names) {
    try {
      mailboxes.emplace_back(name, store.list_uids(tenant, account, name));
    } catch (const StoreError& e) {
      throw ResidualReadError(Step::Uids, name, e);
    }
  }
  return mailboxes;
}

}  // namespace

PurgeError PurgeError::purge(std::string_view mailbox, uint64_t uid, std::string_view text) {
  return {Kind::Purge, "purge " + std::string(mailbox) + ":" + std::to_string(uid) + " failed: " + std::string(text)};
}

PurgeError PurgeError::residual(const Residual& left) {
  const std::string tail = " remain (clearing now would strand their blob refcounts permanently)";
  if (left.recovery_records == 0 && left.uploads == 0)
    return {Kind::Residual, "refusing the range clear: " + std::to_string(left.messages) + " messages and " +
                                std::to_string(left.bytes) + " bytes of quota" + tail};
  return {Kind::Residual, "refusing the range clear: " + std::to_string(left.messages) + " messages, " +
                              std::to_string(left.bytes) + " bytes of quota, " +
                              std::to_string(left.recovery_records) + " recovery records and " +
                              std::to_string(left.uploads) + " staged uploads" + tail};
}

std::pair<std::string, std::string> account_range(std::string_view tenant, std::string_view account) {
  std::string begin = Keyspace::account(tenant, account);
  std::string end = begin;
  begin.push_back('\0');
  end.push_back('\1');
  return {std::move(begin), std::move(end)};
}

Residual residual_check(const Store& store, std::string_view tenant, std::string_view account,
                        uint64_t mailbox_limit) {
  using Step = ResidualReadError::Step;
  Residual left;
  try {
    left.bytes = store.quota_used(tenant, account);
  } catch (const StoreError& e) {
    throw ResidualReadError(Step::Quota, "", e);
  }
  for (const auto& [name, uids] : listed_mailboxes(store, tenant, account, mailbox_limit)) left.messages += uids.size();
  // Rows that hold a reference the range clear would strand: any recovery
  // row left by the release sweep, and any staged upload not reclaimed.
  try {
    tolvin::store::fdb_call([&] {
      const std::string undel = Keyspace::undelete_prefix(tenant, account);
      tolvin::store::scan_rows(store.db(), undel, Keyspace::prefix_end(undel),
                               [&](const tolvin::fdb::KeyValue&) { ++left.recovery_records; });
      const std::string uploads = Keyspace::upload(tenant, account, "");
      tolvin::store::scan_rows(store.db(), uploads, Keyspace::prefix_end(uploads),
                               [&](const tolvin::fdb::KeyValue& kv) {
                                 auto rec = tolvin::store::UploadRecord::decode(kv.value);
                                 if (!rec || !rec->reclaimed_ms) ++left.uploads;
                               });
    });
  } catch (const StoreError& e) {
    throw ResidualReadError(Step::Holders, "", e);
  }
  return left;
}

uint64_t release_recovery_records(const Store& store, std::string_view tenant, std::string_view account) {
  return store.sweep_deleted(tenant, account, std::numeric_limits<uint64_t>::max(), 0);
}

uint64_t reclaim_uploads(const Store& store, std::string_view tenant, std::string_view account) {
  return tolvin::store::upload::reclaim_all(store, tenant, account, static_cast<int64_t>(tolvin::core::now_ms()));
}

void clear_account_range(const Store& store, std::string_view tenant, std::string_view account) {
  const auto [begin, end] = account_range(tenant, account);
  tolvin::fdb::run(store.db(), [&](tolvin::fdb::Transaction& tx) { tx.clear_range(begin, end); });
}

Contents list_contents(const Store& store, std::string_view tenant, std::string_view account,
                       uint64_t mailbox_limit) {
  Contents contents;
  contents.mailboxes = listed_mailboxes(store, tenant, account, mailbox_limit);
  for (const auto& [name, uids] : contents.mailboxes) contents.messages += uids.size();
  try {
    contents.quota = store.quota_used(tenant, account);
  } catch (const StoreError&) {
    contents.quota = 0;
  }
  for (DavKind kind : {DavKind::Calendar, DavKind::AddressBook}) {
    try {
      for (const auto& c : store.dav_list_collections(tenant, account, kind)) contents.collections.emplace_back(kind, c.name);
    } catch (const StoreError&) {
    }
  }
  return contents;
}

namespace {

template <typename F, typename... Args>
void report(const F& callback, Args&&... args) {
  if (callback) callback(std::forward<Args>(args)...);
}

}  // namespace

PurgeReport delete_account(const Store& store, const tolvin::admin::provision::ProvisionRegistry& registry,
                           std::string_view tenant, std::string_view account, std::string_view account_id,
                           const Steps& steps, const Progress& progress) {
  PurgeReport done;
  using Detail = PurgeError::Detail;
  auto cause = [&](const std::exception& e) {
    Detail d;
    d.cause = e.what();
    d.done = done;
    return d;
  };

  // 1. Fence: nothing is removed before the service refuses the account.
  bool fenced = false;
  try {
    fenced = registry.try_set_account_status(account_id, AccountStatus::Deleted).has_value();
  } catch (const AdminError& e) {
    throw PurgeError::fence(e.what()).with(cause(e));
  }
  if (!fenced) {
    const AdminError unknown = AdminError::invalid("unknown account: " + std::string(account_id));
    Detail d = cause(unknown);
    d.vanished = true;
    throw PurgeError::fence(unknown.what()).with(std::move(d));
  }
  report(progress.fenced);

  // 2. One-time tokens: a password-reset token must not outlive the account.
  try {
    registry.revoke_tokens_for(account_id);
  } catch (const AdminError& e) {
    throw PurgeError::tokens(e.what()).with(cause(e));
  }
  report(progress.tokens_revoked);

  // 3. Every message through the store's own purge, one transaction each.
  std::vector<std::string> names;
  if (steps.planned) {
    for (const auto& [name, uids] : steps.planned->mailboxes) names.push_back(name);
  } else {
    try {
      names = store.mailbox_names(tenant, account, steps.mailbox_limit);
    } catch (const StoreError& e) {
      throw PurgeError::lookup(e.what()).with(cause(e));
    }
  }
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    std::vector<uint64_t> listed;
    if (!steps.planned) {
      try {
        listed = store.list_uids(tenant, account, name);
      } catch (const StoreError& e) {
        Detail d = cause(e);
        d.mailbox = name;
        throw PurgeError::lookup(e.what()).with(std::move(d));
      }
    }
    const std::vector<uint64_t>& uids = steps.planned ? steps.planned->mailboxes[i].second : listed;
    for (uint64_t uid : uids) {
      try {
        if (store.purge(tenant, account, name, uid))
          ++done.purged;
        else
          ++done.already_absent;
      } catch (const StoreError& e) {
        Detail d = cause(e);
        d.mailbox = name;
        d.uid = uid;
        throw PurgeError::purge(name, uid, e.what()).with(std::move(d));
      }
    }
    report(progress.mailbox_purged, name, uids.size());
  }

  // 4. Recovery records of expunged messages and staged uploads each hold a
  // body reference that only their own release gives back.
  try {
    report(progress.recovery_released, release_recovery_records(store, tenant, account));
  } catch (const StoreError& e) {
    throw PurgeError::recovery(e.what()).with(cause(e));
  }
  try {
    report(progress.uploads_reclaimed, reclaim_uploads(store, tenant, account));
  } catch (const StoreError& e) {
    throw PurgeError::uploads(e.what()).with(cause(e));
  }

  // 5. Grants made to the account, and every grant of each of its mailboxes.
  if (steps.withdraw_grants) {
    try {
      report(progress.grants_to_revoked, store.revoke_grants_to(tenant, account));
    } catch (const StoreError& e) {
      throw PurgeError::grants_to(e.what()).with(cause(e));
    }
    try {
      uint64_t n = 0;
      for (const std::string& name : names) n += store.clear_acl(tenant, account, name);
      report(progress.grants_by_revoked, n);
    } catch (const StoreError& e) {
      throw PurgeError::grants_by(e.what()).with(cause(e));
    }
  }

  // 6. Calendar and address-book collections; a listing that fails leaves
  // their rows to the range clear.
  auto remove_collection = [&](DavKind kind, const std::string& name) {
    try {
      store.dav_delete_collection(tenant, account, kind, name);
      ++done.dav_collections;
    } catch (const StoreError& e) {
      Detail d = cause(e);
      d.dav_kind = kind;
      d.collection = name;
      throw PurgeError::dav(e.what()).with(std::move(d));
    }
    report(progress.dav_removed, kind, name);
  };
  if (steps.planned) {
    for (const auto& [kind, name] : steps.planned->collections) remove_collection(kind, name);
  } else {
    for (DavKind kind : {DavKind::Calendar, DavKind::AddressBook}) {
      std::vector<tolvin::store::DavCollection> collections;
      try {
        collections = store.dav_list_collections(tenant, account, kind);
      } catch (const StoreError&) {
        continue;
      }
      for (const auto& c : collections) remove_collection(kind, c.name);
    }
  }

  // 7. Nothing holding a reference or quota may be left for the range clear.
  Residual left;
  try {
    left = residual_check(store, tenant, account, steps.mailbox_limit);
  } catch (const ResidualReadError& e) {
    Detail d = cause(e);
    d.read_step = e.step();
    d.mailbox = e.mailbox();
    throw PurgeError::lookup(e.what()).with(std::move(d));
  }
  if (!left.empty()) {
    Detail d;
    d.done = done;
    d.left = left;
    throw PurgeError::residual(left).with(std::move(d));
  }

  // 8. Everything else under the account, in one transaction.
  try {
    clear_account_range(store, tenant, account);
  } catch (const tolvin::fdb::Error& e) {
    throw PurgeError::range_clear(e.what()).with(cause(e));
  }
  report(progress.range_cleared);

  // 9. The registry rows last.
  if (steps.keep_address) return done;
  bool existed = false;
  try {
    existed = registry.delete_account(account_id);
  } catch (const AdminError& e) {
    throw PurgeError::provisioning(e.what()).with(cause(e));
  }
  report(progress.rows_removed, existed);
  return done;
}

PurgeReport delete_account_fully(const Store& store, const tolvin::admin::provision::ProvisionRegistry& registry,
                                 std::string_view tenant, std::string_view account, std::string_view account_id,
                                 bool keep_address) {
  Steps steps;
  steps.keep_address = keep_address;
  steps.mailbox_limit = kMailboxLimit;
  return delete_account(store, registry, tenant, account, account_id, steps);
}

}  // namespace tolvin::admin::purge
