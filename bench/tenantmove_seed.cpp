// Seeds the two cells of a tenant-move benchmark: a source cell holding one
// tenant with a domain, accounts and mail (bodies of mixed sizes, about a
// fifth of them above the inline limit and so in the source's directory
// store, some expunged with a recovery record kept, some staged uploads),
// and an empty destination cell; both cells registered in both registries.
// Usage: tenantmove_seed --src DIR --src-blobs DIR --dst DIR [--accounts 8]
//                        [--messages 250]
// Prints the tenant id.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "tolvin/admin/cells.hpp"
#include "tolvin/admin/domain.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"
#include "tolvin/store/upload.hpp"

using namespace tolvin;

namespace {

std::string body_of(std::mt19937_64& rng, long n) {
  // Sizes as a mailbox holds them: mostly a few KiB, some of a few hundred.
  const unsigned pick = rng() % 10;
  const std::size_t size = pick < 8 ? 1500 + rng() % 20000 : 70000 + rng() % 200000;
  std::string b = "Subject: message " + std::to_string(n) + "\r\nFrom: someone@example.com\r\n\r\n";
  while (b.size() < size) b += "line " + std::to_string(rng() % 100000) + " of the body text\r\n";
  b.resize(size);
  return b;
}

void register_cells(fdb::Database& db) {
  admin::cells::CellRegistry cells(db, "cell-a");
  for (const char* id : {"cell-a", "cell-b"}) {
    admin::cells::CellRecord c;
    c.id = id;
    cells.put_cell(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string src, src_blobs, dst;
  long accounts = 8, messages = 250;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--src") src = argv[i + 1];
    else if (a == "--src-blobs") src_blobs = argv[i + 1];
    else if (a == "--dst") dst = argv[i + 1];
    else if (a == "--accounts") accounts = std::atol(argv[i + 1]);
    else if (a == "--messages") messages = std::atol(argv[i + 1]);
  }
  if (src.empty() || src_blobs.empty() || dst.empty()) {
    std::fprintf(stderr,
                 "usage: tenantmove_seed --src DIR --src-blobs DIR --dst DIR [--accounts N] [--messages N]\n");
    return 2;
  }
  fdb::Database src_db = fdb::Database::open_embedded(src);
  fdb::Database dst_db = fdb::Database::open_embedded(dst);
  register_cells(src_db);
  register_cells(dst_db);

  admin::ProvisionRegistry registry(src_db);
  const std::string tenant = registry.create_tenant("bench-move", "plan", "cell-a").id;
  admin::domains::DomainRecord d;
  d.domain = "move.example";
  d.tenant = tenant;
  admin::domains::DomainRegistry(std::make_shared<fdb::Database>(src_db)).upsert(d);

  store::BlobConfig objects = store::BlobConfig::dev();
  objects.endpoint = "file://" + src_blobs;
  store::BlobStore blobs = store::BlobStore::connect(objects);
  blobs.ensure_bucket();
  store::Store st(src_db, blobs);
  st.with_inline_max(65536);
  store::Store keeping(src_db, blobs);
  keeping.with_inline_max(65536);
  keeping.undelete_window = 86'400;

  std::mt19937_64 rng(11);
  long n = 0;
  for (long a = 0; a < accounts; ++a) {
    const std::string address =
        registry.create_account_full(tenant, "user" + std::to_string(a), d.domain, "", "", {}, 0).address;
    for (long m = 0; m < messages; ++m) {
      const char* box = m % 4 == 0 ? "Archive" : "INBOX";
      st.append_message(tenant, address, box, body_of(rng, n++), {});
    }
    // A few expunged with their recovery records kept, and a staged upload.
    const auto uids = st.list_uids(tenant, address, "Archive");
    for (std::size_t i = 0; i < uids.size() && i < 5; ++i) keeping.purge(tenant, address, "Archive", uids[i]);
    const std::string upload = body_of(rng, n++);
    const store::BlobId sha = st.put_blob_referenced(upload);
    store::UploadRecord rec;
    rec.tenant = tenant;
    rec.account = address;
    rec.id = "upload-" + std::to_string(a);
    rec.blob_sha_hex = sha.hex();
    rec.size = upload.size();
    rec.content_type = "message/rfc822";
    rec.created_ms = 1'700'000'000'000;
    fdb::run(src_db, [&](fdb::Transaction& tx) {
      using store::Keyspace;
      tx.atomic_add(Keyspace::quota(tenant, address), static_cast<int64_t>(upload.size()));
      tx.atomic_add(Keyspace::upload_staged(tenant, address), static_cast<int64_t>(upload.size()));
      tx.set(Keyspace::upload(tenant, address, rec.id), rec.encode());
    });
  }
  std::printf("%s\n", tenant.c_str());
  return 0;
}
