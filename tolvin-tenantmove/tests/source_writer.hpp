#pragma once
// Rows a tenant's mail leaves on its cell, written the way the platform's
// service writes them: appends and purges through the store, and staged
// uploads with their reference, counters, record and due row.
#include <cstdint>
#include <string>

#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"
#include "tolvin/store/upload.hpp"

namespace tolvin::tenantmove::movetest {

// A body of `size` bytes whose content follows from the seed.
inline std::string body_of(const std::string& seed, std::size_t size) {
  std::string b = "Subject: " + seed + "\r\n\r\n";
  while (b.size() < size) b += seed + " ";
  b.resize(size);
  return b;
}

inline uint64_t append(const store::Store& st, const std::string& tenant, const std::string& account,
                       const std::string& mailbox, const std::string& body) {
  auto out = st.append_message(tenant, account, mailbox, body, store::AppendRequest{});
  return std::get<store::Appended>(out).uid;
}

// The due row's key: "uplgc" 00 BE64 due 00 tenant 00 account 00 id.
inline std::string upload_due_key(int64_t due, const std::string& tenant, const std::string& account,
                                  const std::string& id) {
  std::string k("uplgc\0", 6);
  for (int i = 7; i >= 0; --i) k += static_cast<char>((static_cast<uint64_t>(due) >> (8 * i)) & 0xFF);
  return k + '\0' + tenant + '\0' + account + '\0' + id;
}

// A staged upload holding one reference of its body.
inline store::UploadRecord stage_upload(const store::Store& st, const std::string& tenant, const std::string& account,
                                        const std::string& id, const std::string& body, int64_t created_ms,
                                        bool reclaimed = false) {
  using store::Keyspace;
  const store::BlobId sha = st.put_blob_referenced(body);
  store::UploadRecord rec;
  rec.tenant = tenant;
  rec.account = account;
  rec.id = id;
  rec.blob_sha_hex = sha.hex();
  rec.size = body.size();
  rec.content_type = "message/rfc822";
  rec.created_ms = created_ms;
  fdb::run(st.db(), [&](fdb::Transaction& tx) {
    tx.atomic_add(Keyspace::quota(tenant, account), static_cast<int64_t>(body.size()));
    tx.atomic_add(Keyspace::upload_staged(tenant, account), static_cast<int64_t>(body.size()));
    tx.set(Keyspace::upload(tenant, account, id), rec.encode());
    tx.set(upload_due_key(created_ms + 86'400'000, tenant, account, id), "");
  });
  if (reclaimed) {
    store::upload::SweepOptions o;
    o.dry_run = false;
    (void)store::upload::reclaim_one(st, tenant, account, id, upload_due_key(created_ms + 86'400'000, tenant, account, id),
                                     o, created_ms + 86'400'000);
    rec.reclaimed_ms = created_ms + 86'400'000;
  }
  return rec;
}

}  // namespace tolvin::tenantmove::movetest
