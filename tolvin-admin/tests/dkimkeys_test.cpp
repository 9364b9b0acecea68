#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "admin_util.hpp"
#include "dkim_oracle.hpp"
#include "admin/dnsmasq.hpp"
#include "admin/sealed_open.hpp"
#include "tolvin/admin/dkimkeys.hpp"
#include "tolvin/core/clock.hpp"
#include "tolvin/dns/base64.hpp"
#include "tolvin/queue/dkim_sign.hpp"
#include "tolvin/store/keyspace.hpp"

namespace {

using namespace tolvin;
using namespace tolvin::admin::dkimkeys;
using admin::KeyError;
using admin::MasterKey;
using Kind = RotateStep::Kind;
namespace ts = tolvin::test_support;

const std::string kHex = "5e1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7";
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

StoredDkimKey key(std::string selector, std::string state, uint64_t created = 1000, uint64_t since = 0) {
  return {std::move(selector), "rsa-sha256", created, std::move(state), since, "UFVC", "U0VBTA==", {}};
}

std::string unreadable_detail(const std::string& bytes) {
  try {
    decode_keys(bytes);
  } catch (const KeyError& e) {
    EXPECT_EQ(e.kind(), KeyError::Kind::Unreadable);
    return e.detail();
  }
  return "<decoded>";
}

TEST(DkimRecord, DecodeTable) {
  auto v1 = decode_keys(R"({"v":1,"selector":"qm1","public_spki":"P","sealed_pkcs8_pem":"S"})");
  ASSERT_EQ(v1.size(), 1u);
  EXPECT_EQ(v1[0], (StoredDkimKey{"qm1", "rsa-sha256", 0, "active", 0, "P", "S", {}}));
  auto v1c = decode_keys(R"({"v":1,"selector":"s","algorithm":"x","created":77,"public_spki":"P","sealed_pkcs8_pem":"S","keys":[]})");
  EXPECT_EQ(v1c[0], (StoredDkimKey{"s", "x", 77, "active", 77, "P", "S", {}}));

  EXPECT_EQ(unreadable_detail(R"({"v":1,"selector":"qm1","public_spki":"P"})"), "v1 record is missing its key");
  EXPECT_EQ(unreadable_detail(R"({"v":3,"keys":[]})"), "unknown dkim record version 3");
  EXPECT_EQ(unreadable_detail(R"({"v":2,"keys":[]})"), "v2 record holds no keys");
  EXPECT_EQ(unreadable_detail(R"({"v":2})"), "v2 record holds no keys");

  auto bare = decode_keys(R"({"v":2,"keys":[{"selector":"a","algorithm":"rsa-sha256","created":5,"public_spki":"P","sealed_pkcs8_pem":"S"}]})");
  EXPECT_TRUE(bare[0].counts_active());
  EXPECT_EQ(bare[0].state_since, 0u);

  // JSON faults carry the reader's description.
  for (const char* bad : {R"({"v":2,"keys":[{"selector":"a","algorithm":"r","public_spki":"P","sealed_pkcs8_pem":"S"}]})",
                          R"({"v":2,"v":2,"keys":[]})", R"({"v":"2"})", R"({"keys":[]})", "not json", R"({"v":-1})"}) {
    std::string d = unreadable_detail(bad);
    EXPECT_NE(d, "<decoded>") << bad;
    EXPECT_FALSE(d.empty()) << bad;
  }
  EXPECT_NE(unreadable_detail(R"({"v":2,"keys":[{"selector":"a","algorithm":"r","public_spki":"P","sealed_pkcs8_pem":"S"}]})")
                .find("created"),
            std::string::npos);
}

TEST(DkimRecord, EncodedExactly) {
  std::vector<StoredDkimKey> keys = {key("qm1", "retiring", 10, 20), key("qm2", "", 30, 0)};
  EXPECT_EQ(encode_keys(keys),
            R"({"v":2,"keys":[{"selector":"qm1","algorithm":"rsa-sha256","created":10,"state":"retiring","state_since":20,"public_spki":"UFVC","sealed_pkcs8_pem":"U0VBTA=="},)"
            R"({"selector":"qm2","algorithm":"rsa-sha256","created":30,"state":"","state_since":0,"public_spki":"UFVC","sealed_pkcs8_pem":"U0VBTA=="}]})");
  EXPECT_EQ(encode_keys({}), R"({"v":2})");
  // A version-1 record becomes version 2 and loses its version-1 members.
  EXPECT_EQ(encode_keys(decode_keys(R"({"v":1,"selector":"qm1","created":4,"public_spki":"P","sealed_pkcs8_pem":"S"})")),
            R"({"v":2,"keys":[{"selector":"qm1","algorithm":"rsa-sha256","created":4,"state":"active","state_since":4,"public_spki":"P","sealed_pkcs8_pem":"S"}]})");
}

TEST(DkimRecord, UnknownMembersSurviveARewrite) {
  const std::string stored =
      R"({"zz":[1,{"a":"b"}],"v":2,"keys":[{"note":"kept","selector":"qm1","algorithm":"rsa-sha256","created":10,"state":"active","state_since":0,"public_spki":"P","sealed_pkcs8_pem":"S","flag":true}],"service":{"x":1.5}})";
  DkimKeySet set = decode_record(stored);
  apply_rotate(set.keys, {Kind::PrePublish, ""}, 99, key("qm2", "published", 99, 99));
  EXPECT_EQ(encode_record(set),
            R"({"v":2,"keys":[{"selector":"qm1","algorithm":"rsa-sha256","created":10,"state":"active","state_since":0,"public_spki":"P","sealed_pkcs8_pem":"S","note":"kept","flag":true},)"
            R"({"selector":"qm2","algorithm":"rsa-sha256","created":99,"state":"published","state_since":99,"public_spki":"UFVC","sealed_pkcs8_pem":"U0VBTA=="}],"zz":[1,{"a":"b"}],"service":{"x":1.5}})");
}

std::string plan_text(const std::vector<StoredDkimKey>& keys, uint64_t now, uint64_t lifetime, uint64_t hold) {
  try {
    auto s = plan_rotate(keys, now, lifetime, hold);
    return s.kind == Kind::Nothing ? "Nothing: " + s.reason : s.name();
  } catch (const KeyError& e) {
    return std::string("refused: ") + e.what();
  }
}

TEST(DkimRotation, PlanTable) {
  struct Case {
    std::vector<StoredDkimKey> keys;
    uint64_t now, lifetime, hold;
    std::string want;
  };
  const std::string shape = "refused: stored zone-key record is not readable: dkim key states out of shape: ";
  const Case cases[] = {
      {{key("qm1", "active", 1000)}, 1100, 100, 10, "PrePublish"},
      {{key("qm1", "active", 1000)}, 1099, 100, 10, "Nothing: selector qm1 within lifetime until 1100"},
      {{key("qm1", "", 1000, 1050)}, 1099, 100, 10, "Nothing: selector qm1 within lifetime until 1100"},
      {{key("qm1", "active", 1000), key("qm2", "published", 2000, 0)}, 2009, 100, 10,
       "Nothing: incoming selector qm2 published, holding until 2010"},
      {{key("qm1", "active", 1000), key("qm2", "published", 2000, 0)}, 2010, 100, 10, "Switch"},
      {{key("qm1", "active", 1000), key("qm2", "published", 2000, 3000)}, 3009, 100, 10,
       "Nothing: incoming selector qm2 published, holding until 3010"},
      {{key("qm1", "retiring", 1000, 4000), key("qm2", "active", 2000)}, 4009, 100, 10,
       "Nothing: outgoing selector qm1 retiring, holding until 4010"},
      {{key("qm1", "retiring", 1000, 4000), key("qm2", "active", 2000)}, 4010, 100, 10, "Retire"},
      {{key("qm1", "active", 1000), key("x", "weird")}, 1100, 100, 10, "PrePublish"},
      {{key("qm1", "active"), key("qm2", "")}, 5000, 1, 1, shape + "2 active, 0 published, 0 retiring"},
      {{key("qm2", "published")}, 5000, 1, 1, shape + "0 active, 1 published, 0 retiring"},
      {{key("a", "active"), key("b", "published"), key("c", "published")}, 5000, 1, 1,
       shape + "1 active, 2 published, 0 retiring"},
      // A switch here would leave two retiring keys; refused instead.
      {{key("a", "retiring"), key("b", "active"), key("c", "published")}, 5000, 1, 1,
       shape + "1 active, 1 published, 1 retiring"},
      {{key("qm1", "active", 1000)}, kMax - 1, kMax, 10,
       "Nothing: selector qm1 within lifetime until 18446744073709551615"},
      {{key("qm1", "active", 1000), key("qm2", "published", 2000, 0)}, kMax - 1, 1, kMax,
       "Nothing: incoming selector qm2 published, holding until 18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_text(c.keys, c.now, c.lifetime, c.hold), c.want) << c.want;
}

TEST(DkimRotation, ApplySteps) {
  std::vector<StoredDkimKey> keys = {key("qm1", "active", 1), key("qm2", "published", 2, 2), key("odd", "weird", 3, 3)};
  apply_rotate(keys, {Kind::Switch, ""}, 500, std::nullopt);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].state, "retiring");
  EXPECT_EQ(keys[0].state_since, 500u);
  EXPECT_EQ(keys[1].state, "active");
  EXPECT_EQ(keys[1].state_since, 500u);
  EXPECT_EQ(keys[2].state, "weird");
  EXPECT_EQ(keys[2].state_since, 3u);
  apply_rotate(keys, {Kind::Retire, ""}, 600, std::nullopt);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].selector, "qm2");
  EXPECT_EQ(keys[1].selector, "odd");
  apply_rotate(keys, {Kind::PrePublish, ""}, 700, std::nullopt);
  EXPECT_EQ(keys.size(), 2u);
  apply_rotate(keys, RotateStep::nothing("x"), 700, key("qm3", "published"));
  EXPECT_EQ(keys.size(), 2u);
}

TEST(DkimRotation, NextSelector) {
  auto next = [](std::vector<std::string> names) {
    std::vector<StoredDkimKey> keys;
    for (auto& n : names) keys.push_back(key(n, "active"));
    return next_selector(keys);
  };
  EXPECT_EQ(next({"qm1", "qm10", "qm9", "default", "qm+4", "qmx"}), "qm11");
  EXPECT_EQ(next({}), "qm1");
  EXPECT_EQ(next({"default", "s1"}), "qm1");
  EXPECT_EQ(next({"qm0"}), "qm1");
  EXPECT_EQ(next({"QM5"}), "qm1");
  EXPECT_EQ(next({"qm+4"}), "qm5");
  EXPECT_EQ(next({"qm-4", "qm", "qm 3"}), "qm1");
  EXPECT_EQ(next({"qm4294967294"}), "qm4294967295");
  EXPECT_EQ(next({"qm4294967295", "qm7"}), "qm4294967296");
  EXPECT_EQ(next({"qm4294967296"}), "qm1");
}

TEST(DkimKeys, MintedKeyIsSealedForItsPlaceAndMatchesItsPublicHalf) {
  auto master = MasterKey::from_hex(kHex);
  StoredDkimKey k = mint_key(master, "t1", "example.com", "qm3", 1234, "published");
  EXPECT_EQ(k.selector, "qm3");
  EXPECT_EQ(k.algorithm, "rsa-sha256");
  EXPECT_EQ(k.created, 1234u);
  EXPECT_EQ(k.state_since, 1234u);
  EXPECT_EQ(k.state, "published");
  const std::string aad = dkim_aad("t1", "example.com", "qm3");
  ASSERT_EQ(aad.size(), 15u + 1 + 2 + 1 + 11 + 1 + 3);
  EXPECT_EQ(aad.substr(aad.size() - 3), "qm3");
  auto sealed = dns::b64_decode(k.sealed_pkcs8_pem);
  ASSERT_TRUE(sealed);
  const std::string pem = admin::testing::open_sealed(kHex, aad, *sealed);
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(pem.find('\r'), std::string::npos);
  for (const auto& other : {dkim_aad("t2", "example.com", "qm3"), dkim_aad("t1", "example.org", "qm3"),
                            dkim_aad("t1", "example.com", "qm4"), admin::aad_for("t1", "example.com", "qm3")})
    EXPECT_THROW(admin::testing::open_sealed(kHex, other, *sealed), KeyError);

  ts::TempDir dir;
  ts::write_bytes(dir / "k.pem", pem);
  EXPECT_EQ(ts::openssl({"base64", "-A"}, ts::openssl({"pkey", "-in", dir / "k.pem", "-pubout", "-outform", "DER"})),
            k.public_spki);
  EXPECT_NE(ts::openssl({"pkey", "-in", dir / "k.pem", "-noout", "-text"}).find("2048 bit"), std::string::npos);
  EXPECT_EQ(public_of(k), (DkimPublic{"qm3", "v=DKIM1; k=rsa; p=" + k.public_spki}));
}

class DkimCell : public admin::testing::CellTest {
 protected:
  MasterKey master = MasterKey::from_hex(kHex);
  std::string rec_key = store::Keyspace::dkim_key("t1", "example.com");
  std::optional<std::string> stored() { return get_raw(rec_key); }
};

TEST_F(DkimCell, TicksThroughARotation) {
  EXPECT_EQ(advance_rotation(db, master, "t1", "example.com", 100, 10), RotateStep::nothing("no dkim key yet"));
  EXPECT_TRUE(public_all(db, "t1", "example.com").empty());
  EXPECT_FALSE(stored());
  const uint64_t now = core::now_secs();
  put_raw(rec_key, encode_keys({key("qm1", "active", now - 50)}));
  RotateStep s = advance_rotation(db, master, "t1", "example.com", 1000, 10);
  EXPECT_EQ(s.kind, Kind::Nothing);
  EXPECT_EQ(s.reason.rfind("selector qm1 within lifetime until ", 0), 0u);

  EXPECT_EQ(advance_rotation(db, master, "t1", "example.com", 0, 0).kind, Kind::PrePublish);
  auto keys = decode_keys(*stored());
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1].selector, "qm2");
  EXPECT_EQ(keys[1].state, "published");
  EXPECT_EQ(advance_rotation(db, master, "t1", "example.com", 0, 0).kind, Kind::Switch);
  EXPECT_EQ(advance_rotation(db, master, "t1", "example.com", 0, 0).kind, Kind::Retire);
  keys = decode_keys(*stored());
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].selector, "qm2");
  EXPECT_EQ(keys[0].state, "active");
  auto pub = public_all(db, "t1", "example.com");
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_EQ(pub[0].txt, "v=DKIM1; k=rsa; p=" + keys[0].public_spki);
}

TEST_F(DkimCell, ACommitReportedUnknownIsRecognisedAsItsOwnStep) {
  put_raw(rec_key, encode_keys({key("qm1", "active", 1)}));
  for (Kind want : {Kind::PrePublish, Kind::Switch, Kind::Retire}) {
    inj->unknown_results = 1;
    EXPECT_EQ(advance_rotation(db, master, "t1", "example.com", 0, 0).kind, want);
    EXPECT_EQ(inj->unknown_results.load(), 0);
  }
  auto keys = decode_keys(*stored());
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].selector, "qm2");
}

TEST_F(DkimCell, ChangesBetweenPlanningAndWritingAreRefusedWithoutWriting) {
  put_raw(rec_key, R"({"v":2,"keys":[{"selector":"a","algorithm":"r","created":1,"public_spki":"P","sealed_pkcs8_pem":"S"},{"selector":"b","algorithm":"r","created":1,"state":"active","public_spki":"P","sealed_pkcs8_pem":"S"}]})");
  try {
    advance_rotation(db, master, "t1", "example.com", 0, 0);
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_EQ(std::string(e.what()),
              "stored zone-key record is not readable: dkim key states out of shape: 2 active, 0 published, 0 retiring");
  }
  put_raw(rec_key, "garbage");
  EXPECT_THROW(advance_rotation(db, master, "t1", "example.com", 0, 0), KeyError);
  EXPECT_EQ(stored(), "garbage");
}

// Two ticks at once store one step between them: the later commit conflicts,
// re-reads, and finds the hold.
TEST_F(DkimCell, ConcurrentTicksStoreOnePrePublish) {
  put_raw(rec_key, encode_keys({key("qm1", "active", 1)}));
  std::vector<RotateStep> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results)
    threads.emplace_back([&] { r = advance_rotation(raw, master, "t1", "example.com", 0, 7200); });
  for (auto& t : threads) t.join();
  int stepped = 0;
  for (const auto& r : results) stepped += r.kind == Kind::PrePublish;
  EXPECT_EQ(stepped, 1);
  EXPECT_EQ(decode_keys(*stored()).size(), 2u);
}

// A minted key, opened again as the platform's service would, signs mail that
// python3-dkim verifies against the TXT served by a real DNS server.
TEST_F(DkimCell, MintedKeySignsMailThatVerifiesThroughDns) {
  put_raw(rec_key, encode_keys({key("qm1", "active", 1)}));
  ASSERT_EQ(advance_rotation(db, master, "t1", "example.com", 0, 0).kind, Kind::PrePublish);
  auto keys = decode_keys(*stored());
  const StoredDkimKey& minted = keys[1];
  auto pubs = public_all(db, "t1", "example.com");
  ASSERT_EQ(pubs.size(), 2u);
  const std::string txt = pubs[1].txt;
  ASSERT_GT(txt.size(), 255u);
  std::string strings;  // DNS strings of at most 255 bytes
  for (size_t i = 0; i < txt.size(); i += 255) strings += "," + txt.substr(i, 255);

  const std::string pem = admin::testing::open_sealed(kHex, dkim_aad("t1", "example.com", minted.selector),
                                                      *dns::b64_decode(minted.sealed_pkcs8_pem));
  auto signer = queue::DkimSignerRsa::from_pkcs8_pem(pem, "example.test", minted.selector);
  const std::string msg = signer.sign("From: a@example.test\r\nTo: b@example.org\r\nSubject: hi\r\n\r\nhello\r\n");

  const std::string address = "127.0.53." + std::to_string(2 + (getpid() + 97) % 250);
  admin::testing::Dnsmasq server(address, {"--txt-record=" + minted.selector + "._domainkey.example.test" + strings});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  ts::DkimVerdict v;
  for (;;) {
    ASSERT_TRUE(server.running()) << "dnsmasq exited";
    v = ts::dkim_verify_with_dns(msg, address);
    if (v.pass || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(v.pass) << v.detail;
}

}  // namespace
