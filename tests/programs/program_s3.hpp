#pragma once
// Program tests against a real S3 server: one s3rver per test process, a
// fresh bucket per test, and the settings that point a child program at it.
#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "store/s3_server.hpp"
#include "harness.hpp"

namespace tolvin::test {

inline store::blobtest::S3Server& shared_s3() {
  static auto server = std::make_unique<store::blobtest::S3Server>();
  return *server;
}

// A bucket name of its own for one test: the prefix and random letters and
// digits, in lower case as S3 wants it.
inline std::string fresh_bucket(const std::string& prefix) {
  std::string b = prefix + store::blobtest::random_token(10);
  std::transform(b.begin(), b.end(), b.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return b;
}

// The TOLVIN_S3_* settings of the object store.
inline void add_s3_env(EnvChanges& e, const store::BlobConfig& c) {
  e["TOLVIN_S3_ENDPOINT"] = c.endpoint;
  e["TOLVIN_S3_REGION"] = c.region;
  e["TOLVIN_S3_BUCKET"] = c.bucket;
  e["TOLVIN_S3_ACCESS_KEY"] = c.access_key;
  e["TOLVIN_S3_SECRET_KEY"] = c.secret_key;
}

}  // namespace tolvin::test
