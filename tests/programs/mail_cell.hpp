/*
 * Prepares what a mail program needs before each test built on it. The member initialisers open
 * the cell and make a directory; SetUp then picks the bucket name, makes the key and its record
 * text, and registers the tenant and account. env() passes these same values to a child process,
 * so it is only complete once SetUp has run.
 */
#pragma once
// A cell for the mail programs: an embedded cell, a bucket on the shared S3
// test server, a DKIM key made with openssl and one hosted account,
// a@x.example, with the environment the programs need.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>

#include "store/s3_server.hpp"
#include "dkim_oracle.hpp"
#include "harness.hpp"
#include "tolvin/admin/provision/registry.hpp"

namespace tolvin::test {

class MailCell : public ::testing::Test {
 protected:
  // One server for the whole test process, started on first use and shared by the tests, which is
  // why each picks a random bucket name.
  static store::blobtest::S3Server& shared_s3() {
    static auto server = std::make_unique<store::blobtest::S3Server>();
    return *server;
  }
  store::blobtest::S3Server& s3 = shared_s3();
  EmbeddedCell cell;
  fdb::Database db = cell.open();
  TempDir dir;
  std::string bucket;
  std::string key_path = dir / "dkim.pem";
  std::string txt;  // the key's DKIM record
  std::string tenant;

  void SetUp() override {
    namespace ts = tolvin::test_support;
    bucket = "mail" + store::blobtest::random_token(12);
    // S3 bucket names may not contain capitals. The parameter is unsigned because tolower is
    // undefined for negative values.
    std::transform(bucket.begin(), bucket.end(), bucket.begin(), [](unsigned char c) { return std::tolower(c); });
    ts::openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key_path});
    chmod(key_path.c_str(), 0600);
    // The record's p= value is the DER public key in base64; -A keeps it on one line.
    txt = "v=DKIM1; k=rsa; p=" +
          ts::openssl({"base64", "-A"}, ts::openssl({"pkey", "-in", key_path, "-pubout", "-outform", "DER"}));
    admin::provision::ProvisionRegistry reg(db);
    tenant = reg.create_tenant("acme", "plan", "cell-1").id;
    reg.create_account_full(tenant, "a", "x.example", "", "", {}, 0);
  }

  EnvChanges env(EnvChanges extra = {}) const {
    EnvChanges e = cell.env();
    e["TOLVIN_S3_ENDPOINT"] = s3.endpoint();
    e["TOLVIN_S3_REGION"] = s3.region();
    e["TOLVIN_S3_BUCKET"] = bucket;
    e["TOLVIN_S3_ACCESS_KEY"] = s3.access_key();
    e["TOLVIN_S3_SECRET_KEY"] = s3.secret_key();
    e["TOLVIN_DKIM_KEY"] = key_path;
    e["TOLVIN_DKIM_DOMAIN"] = "x.example";
    e["NO_COLOR"] = "1";
    // Applied last, so a test can override a setting above.
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  std::optional<std::string> get(const std::string& k) {
    return fdb::read(db, [&](fdb::Transaction& tx) { return tx.get(k).get(); });
  }
  void put(const std::string& k, const std::string& v) {
    fdb::run(db, [&](fdb::Transaction& tx) { tx.set(k, v); });
  }
};

}  // namespace tolvin::test
