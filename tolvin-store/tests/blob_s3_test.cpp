// The S3 client: what a real server refuses, peers that are gone or broken,
// endpoints that cannot be used, and secrets kept out of every text.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "store/blob_backings.hpp"
#include "tolvin/core/log.hpp"

namespace tolvin::store {
namespace {

using blobtest::S3Backing;
using Clock = std::chrono::steady_clock;

BlobConfig config_for(const std::string& endpoint) {
  BlobConfig c;
  c.endpoint = endpoint;
  c.region = "us-east-1";
  c.bucket = "tolvin-blobs";
  c.access_key = "AKTEST";
  c.secret_key = "never-shown-secret";
  return c;
}

// Every operation, as a name and a call.
std::vector<std::pair<std::string, std::function<void(const BlobStore&)>>> operations() {
  return {
      {"put", [](const BlobStore& s) { s.put("body"); }},
      {"get", [](const BlobStore& s) { s.get(BlobId::for_bytes("body")); }},
      {"find", [](const BlobStore& s) { s.find(BlobId::for_bytes("body")); }},
      {"remove", [](const BlobStore& s) { s.remove(BlobId::for_bytes("body")); }},
  };
}

class BlobS3 : public ::testing::Test {
 protected:
  S3Backing backing;
};

TEST_F(BlobS3, TheServerRefusesAWrongSecret) {
  BlobConfig c = backing.config(backing.bucket());
  c.secret_key = "not-" + c.secret_key;
  BlobStore wrong = BlobStore::connect(c);
  BlobId id = backing.store().put("guarded");
  // The server's code says why, unlike an outage.
  EXPECT_BLOB_ERROR(wrong.put("intruder"), "service error (SignatureDoesNotMatch)");
  EXPECT_BLOB_ERROR(wrong.get(id), "service error (SignatureDoesNotMatch)");
  EXPECT_BLOB_ERROR(wrong.find(id), "service error (SignatureDoesNotMatch)");
  EXPECT_BLOB_ERROR(wrong.remove(id), "service error (SignatureDoesNotMatch)");
  EXPECT_BLOB_ERROR(wrong.ensure_bucket(), "unhandled error (SignatureDoesNotMatch)");
  EXPECT_EQ(backing.object_count(), 1u);
  EXPECT_EQ(backing.store().get(id), "guarded");

  // The refusal is the server's own: an independent client with the wrong secret is refused too.
  blobtest::CurlS3 outsider(backing.server().endpoint(), backing.bucket(), backing.server().region(),
                            backing.server().access_key(), "wrong-secret");
  EXPECT_EQ(outsider.get(id.object_key()).http, 403);
  EXPECT_EQ(backing.curl().get(id.object_key()).http, 200);
}

TEST_F(BlobS3, TheServerRefusesAnUnknownKeyIdAndMissingCredentials) {
  BlobConfig unknown = backing.config(backing.bucket());
  unknown.access_key = "AKNOBODY";
  EXPECT_BLOB_ERROR(BlobStore::connect(unknown).put("x"), "service error (InvalidAccessKeyId)");
  EXPECT_BLOB_ERROR(BlobStore::connect(unknown).ensure_bucket(), "unhandled error (InvalidAccessKeyId)");

  BlobConfig none = backing.config(backing.bucket());
  none.access_key.clear();
  none.secret_key.clear();
  EXPECT_BLOB_ERROR(BlobStore::connect(none).put("x"), "service error (InvalidAccessKeyId)");
  EXPECT_BLOB_ERROR(BlobStore::connect(none).get(BlobId::for_bytes("x")), "service error (InvalidAccessKeyId)");
  EXPECT_EQ(backing.object_count(), 0u);
}

TEST_F(BlobS3, TheServerRefusesAWrongRegion) {
  BlobConfig c = backing.config(backing.bucket());
  c.region = "eu-west-3";
  EXPECT_BLOB_ERROR(BlobStore::connect(c).put("x"), "service error (AuthorizationHeaderMalformed)");
  EXPECT_BLOB_ERROR(BlobStore::connect(c).ensure_bucket(), "unhandled error (AuthorizationHeaderMalformed)");
}

TEST_F(BlobS3, EndpointSpellingsReachTheSameStore) {
  BlobId id = backing.store().put("spelled");
  const std::string port = std::to_string(backing.server().port());
  const std::vector<std::string> endpoints = {"http://127.0.0.1:" + port + "/", "http://localhost:" + port,
                                              "HTTP://127.0.0.1:" + port + "//"};
  for (const auto& endpoint : endpoints) {
    BlobConfig c = backing.config(backing.bucket());
    c.endpoint = endpoint;
    EXPECT_EQ(BlobStore::connect(c).get(id), "spelled") << endpoint;
  }
}

TEST(BlobS3Peer, AStoppedServerFailsPromptlyWithDispatchFailure) {
  auto server = std::make_unique<blobtest::S3Server>();
  BlobStore store = BlobStore::connect(server->config("gone"));
  store.ensure_bucket();
  BlobId id = store.put("before the outage");  // leaves a pooled connection behind
  server->stop();
  ASSERT_FALSE(blobtest::port_open(server->port()));

  auto start = Clock::now();
  for (const auto& [name, op] : operations()) {
    SCOPED_TRACE(name);
    EXPECT_BLOB_ERROR(op(store), "dispatch failure");
  }
  EXPECT_BLOB_ERROR(store.get(id), "dispatch failure");
  EXPECT_BLOB_ERROR(store.ensure_bucket(), "unhandled error");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST(BlobS3Peer, ConnectMakesNoRequestAndAClosedPortFailsAtTheFirstOne) {
  BlobStore store = BlobStore::connect(config_for("http://127.0.0.1:" + std::to_string(blobtest::closed_port())));
  for (const auto& [name, op] : operations()) {
    SCOPED_TRACE(name);
    EXPECT_BLOB_ERROR(op(store), "dispatch failure");
  }
}

TEST(BlobS3Peer, APeerThatNeverAnswersTimesOut) {
  blobtest::SilentPeer peer;
  BlobTimeouts t;
  t.connect = std::chrono::milliseconds(2000);
  t.stall = std::chrono::seconds(1);
  t.total = std::chrono::milliseconds(1500);
  BlobStore store = BlobStore::connect(config_for("http://127.0.0.1:" + std::to_string(peer.port())), t);
  for (const auto& [name, op] : operations()) {
    SCOPED_TRACE(name);
    auto start = Clock::now();
    EXPECT_BLOB_ERROR(op(store), "request has timed out");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
  }
  EXPECT_BLOB_ERROR(store.ensure_bucket(), "unhandled error");
}

struct BrokenAnswer {
  const char* name;
  std::string reply;
  std::string get_text;
  std::string put_text;
};

class BlobS3Broken : public ::testing::TestWithParam<BrokenAnswer> {};

TEST_P(BlobS3Broken, BrokenAnswersAreClassified) {
  const BrokenAnswer& tc = GetParam();
  blobtest::ScriptedPeer peer(tc.reply);
  BlobStore store = BlobStore::connect(config_for("http://127.0.0.1:" + std::to_string(peer.port())));
  EXPECT_BLOB_ERROR(store.get(BlobId::for_bytes("x")), tc.get_text);
  EXPECT_BLOB_ERROR(store.remove(BlobId::for_bytes("x")), tc.put_text);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BlobS3Broken,
    ::testing::Values(
        BrokenAnswer{"BodyCutShort", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", "streaming error",
                     "response error"},
        BrokenAnswer{"NothingAtAll", "", "response error", "response error"},
        BrokenAnswer{"NotHttp", "hello there\r\n\r\n", "response error", "response error"},
        BrokenAnswer{"ErrorStatus", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
                     "service error", "service error"},
        BrokenAnswer{"RedirectIsNotFollowed",
                     "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://192.0.2.1/\r\nContent-Length: 0\r\n\r\n",
                     "service error", "service error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BlobS3Peer, EnsureBucketReportsTheServicesCodeOnlyWhenItIsPlain) {
  struct Case {
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"<Error><Code>AccessDenied</Code><Message>no</Message></Error>", "unhandled error (AccessDenied)"},
      {"<Error><Code>BucketAlreadyOwnedByYou</Code></Error>", ""},
      {"<Error><Code>BucketAlreadyExists</Code></Error>", ""},
      {"<Error><Message>no code</Message></Error>", "unhandled error"},
      {"<Error><Code>Bad\x1b[2JCode</Code></Error>", "unhandled error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string reply = "HTTP/1.1 409 Conflict\r\nContent-Type: application/xml\r\nContent-Length: " +
                        std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
    blobtest::ScriptedPeer peer(reply);
    BlobStore store = BlobStore::connect(config_for("http://127.0.0.1:" + std::to_string(peer.port())));
    if (c.text.empty()) {
      EXPECT_NO_THROW(store.ensure_bucket());
    } else {
      EXPECT_BLOB_ERROR(store.ensure_bucket(), c.text);
    }
  }
}

TEST(BlobS3Endpoint, UnusableEndpointsFailToConstructTheRequest) {
  const std::vector<std::string> endpoints = {
      "", "not a url", "ftp://127.0.0.1:21", "http://user:pw@127.0.0.1:1", "http://127.0.0.1:1/?x=1", "http://"};
  for (const auto& endpoint : endpoints) {
    SCOPED_TRACE(endpoint);
    BlobStore store = BlobStore::connect(config_for(endpoint));
    for (const auto& [name, op] : operations()) {
      SCOPED_TRACE(name);
      EXPECT_BLOB_ERROR(op(store), "failed to construct request");
    }
    EXPECT_BLOB_ERROR(store.ensure_bucket(), "unhandled error");
    EXPECT_EQ(store.describe().find("pw"), std::string::npos);
  }
}

TEST(BlobS3Endpoint, HeaderBreakingSettingsFailToConstructTheRequest) {
  for (auto field : {&BlobConfig::access_key, &BlobConfig::region}) {
    BlobConfig c = config_for("http://127.0.0.1:1");
    c.*field = "ok\r\nX-Injected: 1";
    EXPECT_BLOB_ERROR(BlobStore::connect(c).put("x"), "failed to construct request");
  }
}

TEST(BlobS3Endpoint, DescribeNamesThePlaceButNoCredential) {
  BlobStore store = BlobStore::connect(config_for("https://s3.example.net"));
  EXPECT_EQ(store.describe(), "s3 https://s3.example.net bucket tolvin-blobs");
  EXPECT_EQ(store.describe().find("AKTEST"), std::string::npos);
  EXPECT_EQ(store.describe().find("never-shown-secret"), std::string::npos);
}

TEST(BlobS3Endpoint, PlainHttpToAnotherMachineIsWarnedAbout) {
  struct Case {
    std::string endpoint;
    bool warned;
  };
  const std::vector<Case> cases = {{"http://192.0.2.7:9000", true},   {"http://s3.internal", true},
                                   {"https://s3.example.net", false}, {"http://127.0.0.1:9000", false},
                                   {"http://localhost:9000", false},  {"http://[::1]:9000", false}};
  for (const auto& c : cases) {
    log::Capture capture;
    BlobStore::connect(config_for(c.endpoint));
    auto events = capture.events();
    EXPECT_EQ(events.size(), c.warned ? 1u : 0u) << c.endpoint;
    for (const auto& e : events) {
      EXPECT_EQ(e.level, log::Level::Warn);
      EXPECT_EQ(e.target, "tolvin_store::blob");
      for (const auto& f : e.fields) EXPECT_EQ(f.value.find("never-shown-secret"), std::string::npos);
    }
  }
}

TEST(BlobS3Endpoint, NoErrorTextCarriesTheSecretOrTheKeyId) {
  blobtest::SilentPeer silent;
  std::vector<BlobStore> stores = {
      BlobStore::connect(config_for("http://127.0.0.1:" + std::to_string(blobtest::closed_port()))),
      BlobStore::connect(config_for("http://user:never-shown-secret@127.0.0.1:1")),
      BlobStore::connect(config_for("http://127.0.0.1:" + std::to_string(silent.port())),
                         BlobTimeouts{std::chrono::milliseconds(500), std::chrono::seconds(1),
                                      std::chrono::milliseconds(500)}),
  };
  size_t checked = 0;
  for (const auto& store : stores) {
    for (const auto& [name, op] : operations()) {
      StoreError e = blobtest::thrown([&] { op(store); });
      EXPECT_EQ(std::string(e.what()).find("never-shown-secret"), std::string::npos);
      EXPECT_EQ(std::string(e.what()).find("AKTEST"), std::string::npos);
      EXPECT_EQ(e.debug().find("never-shown-secret"), std::string::npos);
      ++checked;
    }
  }
  EXPECT_EQ(checked, stores.size() * operations().size());
}

}  // namespace
}  // namespace tolvin::store
