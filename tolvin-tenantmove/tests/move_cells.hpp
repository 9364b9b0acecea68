#pragma once
// Two real cells for the move tests: two embedded cells, each with its own
// directory and cluster file, and two S3 servers (s3rver) with their own
// directories, ports and buckets, accepting one key pair, as two cells of
// one platform do.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "store/cell_audit.hpp"
#include "faults.hpp"
#include "harness.hpp"
#include "store/s3_server.hpp"
#include "tolvin/store/range.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"
#include "tolvin/tenantmove/endpoints.hpp"
#include "tolvin/tenantmove/keys.hpp"

namespace tolvin::tenantmove::movetest {

using store::blobtest::S3Server;
using Rows = std::map<std::string, std::string>;

// The rows of [begin, end), in key order.
inline Rows dump(fdb::Database& db, std::string_view begin = std::string_view("\0", 1),
                 std::string_view end = "\xFF") {
  Rows rows;
  store::scan_rows(db, begin, end, [&](const fdb::KeyValue& kv) { rows.emplace(kv.key, kv.value); });
  return rows;
}

inline uint64_t le_of(std::string_view s) { return store::audit::le_at(s); }

// The object files of a bucket on the server, by object key.
inline std::map<std::string, std::string> bucket_files(const S3Server& s3, const std::string& bucket) {
  std::map<std::string, std::string> out;
  for (const std::string& key : store::audit::bucket_keys(s3, bucket))
    out[key] = (std::filesystem::path(s3.data_dir()) / bucket / (key + "._S3rver_object")).string();
  return out;
}

// The cell audit's findings for one side.
inline std::vector<std::string> audit(fdb::Database& db, const store::Store& st, const S3Server& s3,
                                      const std::string& bucket) {
  return store::audit::check(db, st, s3, bucket);
}

struct S3Pair {
  std::string access = "AK" + store::blobtest::random_token(18);
  std::string secret = store::blobtest::random_token(40);
  S3Server src{"us-east-1", access, secret};
  S3Server dst{"us-east-1", access, secret};
};

// One pair per test process; each test uses fresh buckets.
inline S3Pair& s3_pair() {
  static auto pair = std::make_unique<S3Pair>();
  return *pair;
}

inline std::string fresh_bucket(const std::string& head) {
  std::string t = store::blobtest::random_token(12);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return head + t;
}

// Opens an embedded cell with the engine's faults on (read only at open),
// together with those of the suite's fault run when the test is part of it.
inline fdb::Database open_with_faults(const std::string& dir, const std::string& faults) {
  const auto run = test_support::run_faults();
  ::setenv("TOLVIN_FDB_FAULTS", test_support::with_run_faults(faults).c_str(), 1);
  fdb::Database db = fdb::Database::open_embedded(dir);
  if (run) ::setenv("TOLVIN_FDB_FAULTS", run->c_str(), 1);
  else ::unsetenv("TOLVIN_FDB_FAULTS");
  return db;
}

class TwoCells : public ::testing::Test {
 protected:
  S3Pair& s3 = s3_pair();
  test::EmbeddedCell src_cell;
  test::EmbeddedCell dst_cell;
  fdb::Database src_db = src_cell.open();
  fdb::Database dst_db = dst_cell.open();
  std::string src_bucket = fresh_bucket("src");
  std::string dst_bucket = fresh_bucket("dst");

  void SetUp() override {
    store::BlobStore::connect(src_config()).ensure_bucket();
    store::BlobStore::connect(dst_config()).ensure_bucket();
  }

  store::BlobConfig src_config() const { return s3.src.config(src_bucket); }
  store::BlobConfig dst_config() const { return s3.dst.config(dst_bucket); }

  // The move's view of the two cells, each store over a handle of its own as
  // the driver builds them; `faults` applies to the destination's handles.
  Endpoints endpoints(uint64_t inline_max = 65536, const std::string& dst_faults = "") const {
    Endpoints ep;
    ep.src_db = std::make_shared<fdb::Database>(src_cell.open());
    ep.dst_db = std::make_shared<fdb::Database>(dst_faults.empty() ? dst_cell.open()
                                                                   : open_with_faults(dst_cell.dir(), dst_faults));
    auto src = std::make_shared<store::Store>(src_cell.open(), store::BlobStore::connect(src_config()));
    src->with_inline_max(inline_max);
    auto dst = std::make_shared<store::Store>(
        dst_faults.empty() ? dst_cell.open() : open_with_faults(dst_cell.dir(), dst_faults),
        store::BlobStore::connect(dst_config()));
    dst->with_inline_max(inline_max);
    ep.src = src;
    ep.dst = dst;
    ep.src_cell = "cell-a";
    ep.dst_cell = "cell-b";
    return ep;
  }

  // The environment a tolvin-tenant-move run gets for these two cells.
  test::EnvChanges env(test::EnvChanges extra = {}) const {
    test::EnvChanges e{{"TOLVIN_S3_ACCESS_KEY", s3.access},
                       {"TOLVIN_S3_SECRET_KEY", s3.secret},
                       {"TOLVIN_S3_REGION", "us-east-1"},
                       {"TOLVIN_S3_ENDPOINT", std::nullopt},
                       {"TOLVIN_S3_BUCKET", std::nullopt},
                       {"TOLVIN_SRC_S3_ENDPOINT", s3.src.endpoint()},
                       {"TOLVIN_SRC_S3_BUCKET", src_bucket},
                       {"TOLVIN_DST_S3_ENDPOINT", s3.dst.endpoint()},
                       {"TOLVIN_DST_S3_BUCKET", dst_bucket},
                       {"TOLVIN_BLOB_INLINE_MAX", std::nullopt},
                       {"TOLVIN_FDB_FAULTS", test_support::run_faults()},
                       {"FDB_CLUSTER_FILE", std::nullopt},
                       {"NO_COLOR", "1"}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  // The sorted rows of the tenant's four ranges on one side.
  static Rows tenant_rows(fdb::Database& db, const std::string& tenant) {
    Rows all;
    for (const auto& r : tenant_ranges(tenant))
      for (auto& [k, v] : dump(db, r.begin, r.end)) all.emplace(k, v);
    return all;
  }
};

}  // namespace tolvin::tenantmove::movetest
