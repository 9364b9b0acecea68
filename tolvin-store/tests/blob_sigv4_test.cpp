// Signature Version 4 against the examples AWS publishes for S3 and for
// signing-key derivation.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tolvin/core/text.hpp"
#include "tolvin/store/blob_sigv4.hpp"

namespace tolvin::store::sigv4 {
namespace {

// The example key pair of the AWS documentation.
constexpr const char* kExampleAccess = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kExampleSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// "Example: GET Object" (first 10 bytes of test.txt from examplebucket).
Request get_example() {
  Request r;
  r.method = "GET";
  r.canonical_uri = "/test.txt";
  r.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
               {"Range", "bytes=0-9"},
               {"x-amz-content-sha256", kEmpty},
               {"x-amz-date", "20130524T000000Z"}};
  r.payload_hash = kEmpty;
  return r;
}

TEST(SigV4, GetObjectExampleCanonicalRequest) {
  EXPECT_EQ(canonical_request(get_example()),
            "GET\n/test.txt\n\n"
            "host:examplebucket.s3.amazonaws.com\n"
            "range:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\n"
            "host;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SigV4, GetObjectExampleStringToSign) {
  std::string sc = scope("20130524T000000Z", "us-east-1", "s3");
  EXPECT_EQ(sc, "20130524/us-east-1/s3/aws4_request");
  EXPECT_EQ(string_to_sign("20130524T000000Z", sc, canonical_request(get_example())),
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
}

TEST(SigV4, GetObjectExampleAuthorization) {
  EXPECT_EQ(authorization(get_example(), "20130524T000000Z", "us-east-1", "s3", kExampleAccess, kExampleSecret),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

// "Example: PUT Object": a key that needs encoding, a Date header, a body.
TEST(SigV4, PutObjectExample) {
  const std::string body = "Welcome to Amazon S3.";
  Request r;
  r.method = "PUT";
  r.canonical_uri = "/" + uri_encode("test$file.text", true);
  r.payload_hash = sha256_hex(body);
  r.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
               {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
               {"x-amz-date", "20130524T000000Z"},
               {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
               {"x-amz-content-sha256", r.payload_hash}};
  EXPECT_EQ(r.canonical_uri, "/test%24file.text");
  EXPECT_EQ(r.payload_hash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  EXPECT_EQ(signed_headers(r), "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class");
  std::string auth = authorization(r, "20130524T000000Z", "us-east-1", "s3", kExampleAccess, kExampleSecret);
  EXPECT_EQ(auth.substr(auth.find("Signature=")),
            "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
}

// "Examples of how to derive a signing key" (service iam, 2012-02-15).
TEST(SigV4, SigningKeyExample) {
  auto key = signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam");
  EXPECT_EQ(core::hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(SigV4, AnotherSecretGivesAnotherSignature) {
  std::string a = authorization(get_example(), "20130524T000000Z", "us-east-1", "s3", kExampleAccess, kExampleSecret);
  std::string b = authorization(get_example(), "20130524T000000Z", "us-east-1", "s3", kExampleAccess, "other");
  std::string c = authorization(get_example(), "20130524T000000Z", "eu-west-1", "s3", kExampleAccess, kExampleSecret);
  EXPECT_NE(a.substr(a.find("Signature=")), b.substr(b.find("Signature=")));
  EXPECT_NE(a.substr(a.find("Signature=")), c.substr(c.find("Signature=")));
  EXPECT_EQ(a.find(kExampleSecret), std::string::npos);
}

TEST(SigV4, HeaderValuesAreTrimmedAndRunsOfBlanksMadeOne) {
  Request r;
  r.method = "GET";
  r.canonical_uri = "/";
  r.headers = {{"X-Mixed-Case", "  a   b  c  "}, {"x-amz-date", "20150830T123600Z"}, {"Host", "h"}};
  r.payload_hash = kEmpty;
  EXPECT_EQ(canonical_request(r),
            "GET\n/\n\nhost:h\nx-amz-date:20150830T123600Z\nx-mixed-case:a b c\n\n"
            "host;x-amz-date;x-mixed-case\n" +
                std::string(kEmpty));
  // Tabs are blanks too, alone or mixed with spaces.
  r.headers = {{"X-Mixed-Case", "\ta\t\tb \t c\t"}, {"x-amz-date", "20150830T123600Z"}, {"Host", "h"}};
  EXPECT_EQ(canonical_request(r),
            "GET\n/\n\nhost:h\nx-amz-date:20150830T123600Z\nx-mixed-case:a b c\n\n"
            "host;x-amz-date;x-mixed-case\n" +
                std::string(kEmpty));
}

TEST(SigV4, UriEncoding) {
  struct Case {
    std::string in;
    bool keep_slash;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"blobs/e3/e3b0", true, "blobs/e3/e3b0"},
      {"AZaz09-._~", false, "AZaz09-._~"},
      {"a/b", false, "a%2Fb"},
      {"a b+c=d&e", true, "a%20b%2Bc%3Dd%26e"},
      {"\xc3\xa9", true, "%C3%A9"},
      {std::string("\0", 1), true, "%00"},
  };
  for (const auto& c : cases) EXPECT_EQ(uri_encode(c.in, c.keep_slash), c.out) << c.in;
}

TEST(SigV4, AmzDateIsUtcBasicFormat) {
  using namespace std::chrono;
  // 2013-05-24T00:00:00Z and one second before it.
  system_clock::time_point t{seconds{1369353600}};
  EXPECT_EQ(amz_date(t), "20130524T000000Z");
  EXPECT_EQ(amz_date(t - seconds{1}), "20130523T235959Z");
}

}  // namespace
}  // namespace tolvin::store::sigv4
