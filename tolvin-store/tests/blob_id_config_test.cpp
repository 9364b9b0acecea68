// Object-store settings from the environment, and content ids.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/store/blob.hpp"

namespace tolvin::store {
namespace {

// Sets or removes variables for one test and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      const char* v = std::getenv(n);
      saved_[n] = v ? std::optional<std::string>(v) : std::nullopt;
      unsetenv(n);
    }
  }
  ~ScopedEnv() {
    for (const auto& [n, v] : saved_) {
      if (v) setenv(n.c_str(), v->c_str(), 1);
      else unsetenv(n.c_str());
    }
  }
  void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

#define ALL_BLOB_VARS                                                                                    \
  "TOLVIN_S3_ENDPOINT", "TOLVIN_S3_REGION", "TOLVIN_S3_BUCKET", "TOLVIN_S3_ACCESS_KEY", "TOLVIN_S3_SECRET_KEY", \
      "TOLVIN_DATA_DIR", "HOME"

std::vector<std::string> fields(const BlobConfig& c) {
  return {c.endpoint, c.region, c.bucket, c.access_key, c.secret_key};
}

TEST(BlobConfig, DevDefaultsAreTheFileStoreBesideTheCellAndNoCredentials) {
  ScopedEnv env{ALL_BLOB_VARS};
  env.set("TOLVIN_DATA_DIR", "/srv/tolvin data");
  BlobConfig c = BlobConfig::dev();
  EXPECT_EQ(c.endpoint, "file:///srv/tolvin data/blobs");
  EXPECT_EQ(c.region, "us-east-1");
  EXPECT_EQ(c.bucket, "tolvin-blobs");
  EXPECT_EQ(c.access_key, "");
  EXPECT_EQ(c.secret_key, "");
}

TEST(BlobConfig, DevFileStoreFallsBackToTheHomeFolder) {
  ScopedEnv env{ALL_BLOB_VARS};
  env.set("HOME", "/home/ada");
  EXPECT_EQ(BlobConfig::dev().endpoint, "file:///home/ada/.local/share/tolvin/blobs");
}

// Settings that would point the program at another store stop it.
TEST(BlobConfig, AnEmptyDataFolderOrAnEndpointThatIsNoTextStops) {
  ScopedEnv env{ALL_BLOB_VARS};
  env.set("HOME", "/home/ada");
  env.set("TOLVIN_DATA_DIR", "");
  auto stops = [](const std::string& says) {
    try {
      (void)BlobConfig::from_env();
      ADD_FAILURE() << "no stop: " << says;
    } catch (const core::Usage& u) {
      EXPECT_EQ(u.status, 2);
      EXPECT_NE(u.text.find(says), std::string::npos) << u.text;
    }
  };
  stops("TOLVIN_DATA_DIR must name a folder, got \"\"");
  // Only where the default store is taken.
  env.set("TOLVIN_S3_ENDPOINT", "http://127.0.0.1:9000");
  EXPECT_EQ(BlobConfig::from_env().endpoint, "http://127.0.0.1:9000");
  env.set("TOLVIN_S3_ENDPOINT", "http://s3\xff");
  stops("TOLVIN_S3_ENDPOINT must be UTF-8 text, got \"http://s3\\x{ff}\"");
  env.set("TOLVIN_S3_ENDPOINT", "http://127.0.0.1:9000");
  env.set("TOLVIN_S3_BUCKET", "bad\xff\xfe");
  stops("TOLVIN_S3_BUCKET must be UTF-8 text");
}

TEST(BlobConfig, FromEnvWithNothingSetIsDevAndLogsNothing) {
  ScopedEnv env{ALL_BLOB_VARS};
  env.set("HOME", "/home/ada");
  log::Capture capture;
  EXPECT_EQ(fields(BlobConfig::from_env()), fields(BlobConfig::dev()));
  EXPECT_TRUE(capture.events().empty());
}

struct EnvCase {
  const char* name;
  const char* var;
  std::string value;
  // Index into fields() that changes, and its expected value; -1: nothing changes.
  int field;
  std::string expected;
};

class BlobConfigEnv : public ::testing::TestWithParam<EnvCase> {};

TEST_P(BlobConfigEnv, EachVariableDecidesOnlyItsOwnField) {
  const EnvCase& tc = GetParam();
  ScopedEnv env{ALL_BLOB_VARS};
  env.set("HOME", "/home/ada");
  env.set(tc.var, tc.value);
  log::Capture capture;
  std::vector<std::string> want = fields(BlobConfig::dev());
  if (tc.field >= 0) want[static_cast<size_t>(tc.field)] = tc.expected;
  EXPECT_EQ(fields(BlobConfig::from_env()), want);
  EXPECT_TRUE(capture.events().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlobConfigEnv,
    ::testing::Values(
        EnvCase{"Endpoint", "TOLVIN_S3_ENDPOINT", "http://127.0.0.1:9000", 0, "http://127.0.0.1:9000"},
        EnvCase{"Region", "TOLVIN_S3_REGION", "eu-central-1", 1, "eu-central-1"},
        EnvCase{"Bucket", "TOLVIN_S3_BUCKET", "mail-bodies", 2, "mail-bodies"},
        EnvCase{"AccessKey", "TOLVIN_S3_ACCESS_KEY", "AKIDEXAMPLE", 3, "AKIDEXAMPLE"},
        EnvCase{"SecretKey", "TOLVIN_S3_SECRET_KEY", "s3cr3t/with+signs", 4, "s3cr3t/with+signs"},
        EnvCase{"BucketWithBlanksKeepsThem", "TOLVIN_S3_BUCKET", "  spaced  ", 2, "  spaced  "},
        EnvCase{"EndpointUsedUnchanged", "TOLVIN_S3_ENDPOINT", "HTTP://Example.COM/", 0, "HTTP://Example.COM/"},
        EnvCase{"EmptyBucketKeepsDefault", "TOLVIN_S3_BUCKET", "", -1, ""},
        EnvCase{"EmptySecretStaysEmpty", "TOLVIN_S3_SECRET_KEY", "", -1, ""},
        EnvCase{"InvalidUtf8RegionIgnored", "TOLVIN_S3_REGION", "\xc3(", -1, ""},
        EnvCase{"Utf8RegionTaken", "TOLVIN_S3_REGION", "r\xc3\xa9gion", 1, "r\xc3\xa9gion"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BlobConfig, SeveralVariablesTogether) {
  ScopedEnv env{ALL_BLOB_VARS};
  env.set("TOLVIN_DATA_DIR", "/d");
  env.set("TOLVIN_S3_ENDPOINT", "https://s3.example.net");
  env.set("TOLVIN_S3_ACCESS_KEY", "AK");
  env.set("TOLVIN_S3_SECRET_KEY", "SK");
  EXPECT_EQ(fields(BlobConfig::from_env()),
            (std::vector<std::string>{"https://s3.example.net", "us-east-1", "tolvin-blobs", "AK", "SK"}));
}

// Published SHA-256 test vectors (FIPS 180-4 examples).
struct Vector {
  std::string input;
  std::string hex;
};

TEST(BlobId, KnownDigests) {
  const std::vector<Vector> vectors = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.input.substr(0, 20));
    EXPECT_EQ(BlobId::for_bytes(v.input).hex(), v.hex);
  }
}

TEST(BlobId, ObjectKeysOfTheEmptyBodyAndAbc) {
  EXPECT_EQ(BlobId::for_bytes("").object_key(),
            "blobs/e3/e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(BlobId::for_bytes("abc").object_key(),
            "blobs/ba/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(BlobId, KeysAre73CharactersAndTheDirectoryIsTheDigestsStart) {
  const std::vector<std::string> bodies = {"", "a", "hello\r\n", std::string("\0\xff", 2), std::string(5000, 'x')};
  for (const auto& body : bodies) {
    std::string key = BlobId::for_bytes(body).object_key();
    ASSERT_EQ(key.size(), 73u) << key;
    EXPECT_EQ(key.substr(0, 6), "blobs/");
    EXPECT_EQ(key[8], '/');
    EXPECT_EQ(key.substr(9, 2), key.substr(6, 2));
    EXPECT_EQ(key.substr(9), BlobId::for_bytes(body).hex());
  }
}

TEST(BlobId, EqualBodiesGiveEqualIdsAndOneByteChangesEverything) {
  std::string a = "Subject: hi\r\n\r\nbody";
  std::string b = a;
  EXPECT_EQ(BlobId::for_bytes(a), BlobId::for_bytes(b));
  EXPECT_EQ(BlobId::for_bytes(a).object_key(), BlobId::for_bytes(b).object_key());
  b.back() = 'Y';
  EXPECT_NE(BlobId::for_bytes(a), BlobId::for_bytes(b));
  EXPECT_NE(BlobId::for_bytes(a).object_key().substr(0, 20), BlobId::for_bytes(b).object_key().substr(0, 20));
}

TEST(BlobId, HexRoundTripAndRawBytes) {
  BlobId id = BlobId::for_bytes("abc");
  EXPECT_EQ(BlobId::from_hex(id.hex()), id);
  EXPECT_EQ(BlobId::from_hex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"), id);
  std::string raw = id.raw();
  ASSERT_EQ(raw.size(), 32u);
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0xBA);
  EXPECT_EQ(static_cast<unsigned char>(raw[31]), 0xAD);
  EXPECT_EQ(BlobId(id.bytes()), id);
}

TEST(BlobId, FromHexRefusesWhatIsNotOneDigest) {
  std::string good = BlobId::for_bytes("").hex();
  const std::vector<std::string> bads = {std::string(), good.substr(1), good + "0", "g" + good.substr(1),
                                         good.substr(0, 63) + " "};
  for (const auto& bad : bads) {
    EXPECT_FALSE(BlobId::from_hex(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tolvin::store
