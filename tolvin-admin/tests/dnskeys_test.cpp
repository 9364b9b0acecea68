/*
 * Tests the stored zone-key record, from its JSON text up to the database operations that roll
 * keys. The planning tests feed plan_roll and apply_roll hand-built records and fixed times, so a
 * whole ZSK cycle runs without a clock or a database. The ZoneKeyOps tests take the same steps
 * through a test database and read the raw bytes back, and they add the KSK roll: start, mark,
 * then switch, unless the caller waives the DS check. The DsProbe tests query loopback DNS servers
 * and keep an empty DS answer apart from a failed lookup.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "admin_util.hpp"
#include "dkim_oracle.hpp"
#include "ds_dns.hpp"
#include "admin/dnsmasq.hpp"
#include "admin/sealed_open.hpp"
#include "tolvin/admin/dnskeys.hpp"
#include "tolvin/admin/verify.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/dns/base64.hpp"
#include "tolvin/store/keyspace.hpp"

namespace {

using namespace tolvin;
using namespace tolvin::admin::dnskeys;
using admin::KeyError;
using admin::MasterKey;
using Kind = RollStep::Kind;
namespace ts = tolvin::test_support;

// The fixture's MasterKey seals with this value and open_sealed is handed the same text, so both
// sides must keep using this one constant.
const std::string kHex = "0badc0ffee0ddf00d1e5c0de5eed1e55f00dfacade0b5e55ed0d1ce0ff1cebad";
// Serves as a time so late that any hold or lifetime has ended, and as the ceiling at which
// deadline sums must stop.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// An empty state and a since of 0 stand for members that were never stored; the record then counts
// as active since its creation time. The default public key is valid base64, so a tag can be
// computed from it.
StoredKey key(std::string role, std::string state, uint64_t created = 1000, uint64_t since = 0,
              std::string pub = "AQID") {
  StoredKey k;
  k.role = std::move(role);
  k.algorithm = 13;
  k.created = created;
  k.public_key = std::move(pub);
  k.sealed_pkcs8 = "U0VBTA==";
  k.state = std::move(state);
  k.state_since = since;
  return k;
}

// Keeps the keys in the order given, which matters because the tests pick keys out by index after
// each step.
KeyRecord record_of(std::vector<StoredKey> keys, std::vector<uint16_t> ds = {}) {
  KeyRecord r;
  r.keys = std::move(keys);
  r.ds_published = std::move(ds);
  return r;
}

// Returns the caught error by value so the caller can check kind and text. If nothing is thrown it
// records a non-fatal failure and still returns a dummy error, so the caller's later checks run.
// Exceptions of other types pass through.
template <class F>
KeyError key_error(F&& f) {
  try {
    f();
  } catch (const KeyError& e) {
    return e;
  }
  ADD_FAILURE() << "no KeyError";
  return KeyError::unavailable("none");
}

// The first key has no state members, so it reads as active since 5, its creation time; the second
// has its own state_since of 9, which wins over its creation time of 6.
TEST(ZoneKeyRecord, ReadsAndWritesTheRecord) {
  // No "state", no "state_since", no "ds_published", and members of a newer
  // writer on the record and on a key.
  const std::string stored =
      R"({"v":1,"keys":[{"role":"zsk","algorithm":13,"created":5,"public":"AQID","sealed_pkcs8":"S",)"
      R"("hsm":{"slot":2}},{"role":"ksk","algorithm":13,"created":6,"public":"BA==","sealed_pkcs8":"T",)"
      R"("state":"staged","state_since":9}],"serial":77})";
  const KeyRecord r = decode_record(stored);
  ASSERT_EQ(r.keys.size(), 2u);
  EXPECT_EQ(r.keys[0].effective_state(), "active");
  EXPECT_EQ(r.keys[0].effective_since(), 5u);
  EXPECT_EQ(r.keys[1].effective_since(), 9u);
  EXPECT_TRUE(r.ds_published.empty());
  // Encoding writes the raw fields, not the effective ones: the first key gets an empty state and
  // 0, never "active" and 5. Members the reader does not know (hsm, serial) survive and come after
  // the known ones of their object.
  EXPECT_EQ(encode_record(r),
            R"({"v":1,"keys":[{"role":"zsk","algorithm":13,"created":5,"public":"AQID","sealed_pkcs8":"S",)"
            R"("state":"","state_since":0,"hsm":{"slot":2}},{"role":"ksk","algorithm":13,"created":6,"public":"BA==",)"
            R"("sealed_pkcs8":"T","state":"staged","state_since":9}],"ds_published":[],"serial":77})");
  // Decoding the explicit defaults must give the same record as decoding their absence did.
  EXPECT_EQ(decode_record(encode_record(r)), r);
}

TEST(ZoneKeyRecord, UnreadableRecords) {
  const std::string k = R"({"role":"zsk","algorithm":13,"created":5,"public":"AQID","sealed_pkcs8":"S"})";
  struct Case {
    std::string bytes, detail;  // detail empty: the reader's own wording
  };
  // Besides wrong versions, the cases cover a missing version, a missing key list, a key without
  // its public part, a repeated role member, and numbers too wide for their field: 300 does not
  // fit an 8-bit algorithm, and 65536 is one past the largest 16-bit tag.
  const std::vector<Case> cases = {
      {R"({"v":2,"keys":[)" + k + "]}", "unknown record version 2"},
      {R"({"v":0,"keys":[]})", "unknown record version 0"},
      {R"({"keys":[]})", ""},
      {R"({"v":1})", ""},
      {R"({"v":1,"keys":[{"role":"zsk","algorithm":13,"created":5,"sealed_pkcs8":"S"}]})", ""},
      {R"({"v":1,"keys":[{"role":"zsk","role":"ksk","algorithm":13,"created":5,"public":"A","sealed_pkcs8":"S"}]})", ""},
      {R"({"v":1,"keys":[{"role":"zsk","algorithm":300,"created":5,"public":"A","sealed_pkcs8":"S"}]})", ""},
      {R"({"v":1,"keys":[)" + k + R"(],"ds_published":[65536]})", ""},
      {R"({"v":1,"keys":{}})", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const KeyError e = key_error([&] { decode_record(c.bytes); });
    EXPECT_EQ(e.kind(), KeyError::Kind::Unreadable);
    EXPECT_EQ(std::string(e.what()), "stored zone-key record is not readable: " + e.detail());
    EXPECT_FALSE(e.detail().empty());
    if (!c.detail.empty()) {
      EXPECT_EQ(e.detail(), c.detail);
    }
  }
}

// A DNSSEC key tag is a checksum over the whole DNSKEY data, flags included, so the same public
// key gets a different tag as a KSK (257) than as a ZSK (256).
TEST(ZoneKeyRecord, StoredTags) {
  // The RFC 6605 example key: tag 55648 as a KSK (flags 257).
  const std::string pub = "GojIhhXUN/u4v54ZQqGSnyhWJwaubCvTmeexv7bR6edbkrSqQpF64cYbcB7wNcP+e+MAnLr+Wi9xMWyQLc8NAA==";
  EXPECT_EQ(stored_tag(key("ksk", "active", 1, 0, pub)), 55648);
  EXPECT_NE(stored_tag(key("zsk", "active", 1, 0, pub)), 55648);
  // Role names are case-sensitive: "KSK" in capitals is tagged like a ZSK.
  EXPECT_EQ(stored_tag(key("zsk", "active", 1, 0, pub)), stored_tag(key("KSK", "active", 1, 0, pub)));
  // The hyphen is outside the standard base64 alphabet, so decoding fails before a tag can be
  // computed.
  const KeyError e = key_error([&] { stored_tag(key("ksk", "active", 1, 0, "no-base64")); });
  EXPECT_EQ(e.kind(), KeyError::Kind::Unreadable);
  EXPECT_EQ(e.detail(), "public key is not base64");
}

TEST(ZoneKeyRoll, PlanTable) {
  // A lifetime of 100 and a hold of 10, so each deadline in the table is a start time plus one of
  // these.
  const RollPolicy p{100, 10};
  struct Case {
    std::vector<StoredKey> keys;
    uint64_t now;
    RollStep want;
  };
  // Deadlines are inclusive: a key created at 1000 waits at 1099 and is due at 1100. A hold runs
  // from state_since, 1205 + 10 = 1215, or from creation when that is 0, 1200 + 10 = 1210. A roll
  // in progress goes first: at 1309 the active key of 1200 has outlived 1300, yet the plan still
  // waits for the retiring one. The sum kMax - 5 + 100 stops at kMax; wrapping round would give 94
  // and make the key due at once.
  const std::vector<Case> cases = {
      {{key("zsk", "active", 1000)}, 1099, RollStep::nothing("active zsk within lifetime until 1100")},
      {{key("zsk", "active", 1000)}, 1100, {Kind::PrePublish, ""}},
      // The lifetime runs from "created", whatever "state_since" says.
      {{key("zsk", "", 1000, 5000)}, 1100, {Kind::PrePublish, ""}},
      {{key("zsk", "active", 1000), key("zsk", "published", 1200, 1205)}, 1214,
       RollStep::nothing("incoming zsk published, holding until 1215")},
      {{key("zsk", "active", 1000), key("zsk", "published", 1200, 0)}, 1210, {Kind::Switch, ""}},
      {{key("zsk", "retiring", 1000, 1300), key("zsk", "active", 1200)}, 1309,
       RollStep::nothing("outgoing zsk retiring, holding until 1310")},
      {{key("zsk", "retiring", 1000, 1300), key("zsk", "active", 1200)}, 1310, {Kind::Retire, ""}},
      {{key("zsk", "active", kMax - 5)}, kMax - 1, RollStep::nothing("active zsk within lifetime until " +
                                                                    std::to_string(kMax))},
      // KSKs take no part.
      {{key("ksk", "staged", 1), key("ksk", "", 1), key("zsk", "active", 1000)}, 1000,
       RollStep::nothing("active zsk within lifetime until 1100")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.display());
    EXPECT_EQ(plan_roll(record_of(c.keys), c.now, p), c.want);
  }
}

TEST(ZoneKeyRoll, ShapesOutOfLineAreRefused) {
  struct Case {
    std::vector<StoredKey> keys;
    std::string counts;
  };
  // A plannable record has exactly one active ZSK and, beside it, at most one published or one
  // retiring key, not both. "Active" with a capital matches no state and so is counted nowhere.
  const std::vector<Case> cases = {
      {{key("zsk", "Active")}, "0 active, 0 published, 0 retiring"},
      {{}, "0 active, 0 published, 0 retiring"},
      {{key("zsk", ""), key("zsk", "active")}, "2 active, 0 published, 0 retiring"},
      {{key("zsk", ""), key("zsk", "published"), key("zsk", "published")}, "1 active, 2 published, 0 retiring"},
      {{key("zsk", ""), key("zsk", "retiring"), key("zsk", "retiring")}, "1 active, 0 published, 2 retiring"},
      // A switch here would leave two retiring keys and wedge the roll.
      {{key("zsk", "active"), key("zsk", "published"), key("zsk", "retiring")}, "1 active, 1 published, 1 retiring"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.counts);
    // At kMax no lifetime or hold is still running, so the refusal can come only from the shape
    // and not from a wait.
    const KeyError e = key_error([&] { plan_roll(record_of(c.keys), kMax, RollPolicy{}); });
    EXPECT_EQ(e.kind(), KeyError::Kind::Unreadable);
    EXPECT_EQ(e.detail(), "zsk states out of shape: " + c.counts);
  }
}

// Follows one key pair through time: A2 is published at 1100, takes over at 1110, A1 is dropped at
// 1120, and the next roll is due at 1200.
TEST(ZoneKeyRoll, OneFullCycle) {
  const RollPolicy p{100, 10};
  StoredKey a1 = key("zsk", "", 1000);
  // An unknown member on the outgoing key shows that a switch edits the key in place instead of
  // rebuilding it from the known fields.
  a1.unknown = {{"note", "kept"}};
  KeyRecord r = record_of({key("ksk", "", 1), a1}, {7});
  ASSERT_EQ(plan_roll(r, 1100, p).kind, Kind::PrePublish);
  const StoredKey a2 = key("zsk", "published", 1100, 1100, "BAUG");
  // The candidate is appended as given, with its state and times already set by the caller;
  // apply_roll does not fill them in.
  r = apply_roll(r, {Kind::PrePublish, ""}, a2, 1100);
  ASSERT_EQ(r.keys.size(), 3u);
  EXPECT_EQ(r.keys[2], a2);
  EXPECT_EQ(plan_roll(r, 1109, p).kind, Kind::Nothing);
  ASSERT_EQ(plan_roll(r, 1110, p).kind, Kind::Switch);
  // One switch changes both ZSKs, so the record never has zero or two active ones. The outgoing
  // key is stamped with 1110, which starts its own hold: 1110 + 10 = 1120.
  r = apply_roll(r, {Kind::Switch, ""}, std::nullopt, 1110);
  EXPECT_EQ(r.keys[1].state, "retiring");
  EXPECT_EQ(r.keys[1].state_since, 1110u);
  EXPECT_EQ(r.keys[1].unknown, a1.unknown);
  EXPECT_EQ(r.keys[2].state, "active");
  EXPECT_EQ(r.keys[0].state, "");  // the KSK is not touched
  EXPECT_EQ(plan_roll(r, 1119, p), RollStep::nothing("outgoing zsk retiring, holding until 1120"));
  ASSERT_EQ(plan_roll(r, 1120, p).kind, Kind::Retire);
  // Retiring erases the old key, so A2 moves from index 2 to index 1. The DS list belongs to the
  // KSK and must come through a ZSK roll unchanged.
  r = apply_roll(r, {Kind::Retire, ""}, std::nullopt, 1120);
  ASSERT_EQ(r.keys.size(), 2u);
  EXPECT_EQ(r.keys[1].public_key, "BAUG");
  EXPECT_EQ(r.ds_published, std::vector<uint16_t>{7});
  // The next pre-publication comes a lifetime after A2 was minted.
  EXPECT_EQ(plan_roll(r, 1199, p), RollStep::nothing("active zsk within lifetime until 1200"));
  // A Nothing step returns the record as it was, whatever time is passed.
  EXPECT_EQ(apply_roll(r, RollStep::nothing("x"), std::nullopt, 5), r);
  // At 1200 a pre-publication is due, but it needs a new key from the caller; without one it must
  // fail, not return an unchanged record.
  const KeyError e = key_error([&] { apply_roll(r, {Kind::PrePublish, ""}, std::nullopt, 1200); });
  EXPECT_EQ(std::string(e.what()), "zone-key storage failed: no candidate for pre-publish");
}

TEST(ZoneKeyRoll, StepDisplays) {
  // The reason is shown quoted, with its inner quotes and backslashes escaped. Steps without a
  // reason show their bare name.
  EXPECT_EQ(RollStep::nothing("a \"b\" \\ c").display(), R"(Nothing("a \"b\" \\ c"))");
  EXPECT_EQ(RollStep({Kind::Switch, ""}).display(), "Switch");
}

// Pairs the operations under test with direct access to the row they work on, so a test can plant
// any record and compare exact bytes afterwards.
class ZoneKeyOps : public admin::testing::CellTest {
 protected:
  MasterKey master = MasterKey::from_hex(kHex);
  const std::string tenant = "t7";
  const std::string zone = "zone.example";
  const std::string dns_key = store::Keyspace::dns_key(tenant, zone);

  void store(const KeyRecord& r) { put_raw(dns_key, encode_record(r)); }
  // Dereferences the lookup without a check, so the row must exist when this is called.
  KeyRecord stored() { return decode_record(*get_raw(dns_key)); }
};

// A zone without a record is an error for the operations that change one, while key_status reports
// it as an empty result.
TEST_F(ZoneKeyOps, EveryOperationNeedsARecord) {
  const std::vector<std::function<void()>> ops = {
      [&] { advance_zsk_rollover(db, master, tenant, zone, RollPolicy{}, 5); },
      [&] { start_ksk_roll(db, master, tenant, zone, 5); },
      [&] { switch_ksk(db, tenant, zone, 5, true); },
      [&] { mark_ds(db, tenant, zone, 1, true); },
      [&] { mutate_record(db, tenant, zone, [](KeyRecord&) {}); },
  };
  for (const auto& op : ops) {
    const KeyError e = key_error(op);
    EXPECT_EQ(std::string(e.what()), "zone-key storage failed: no key record");
  }
  // Checked after the whole loop: none of the failed operations may have created the row.
  EXPECT_FALSE(get_raw(dns_key));
  EXPECT_FALSE(key_status(db, tenant, zone));
}

TEST_F(ZoneKeyOps, KskDoubleDsRoll) {
  const StoredKey old_ksk = key("ksk", "", 10, 0, "AQIDBA==");
  // The old KSK has an empty state, so the roll must treat it as the active one. Its tag is
  // already listed as published.
  store(record_of({old_ksk, key("zsk", "active", 10)}, {stored_tag(old_ksk)}));
  // Starting appends the new KSK behind the existing keys and returns its tag, the value mark_ds
  // needs later.
  const uint16_t tag = start_ksk_roll(db, master, tenant, zone, 500);
  KeyRecord r = stored();
  ASSERT_EQ(r.keys.size(), 3u);
  const StoredKey staged = r.keys[2];
  EXPECT_EQ(staged.role, "ksk");
  EXPECT_EQ(staged.state, "staged");
  EXPECT_EQ(staged.created, 500u);
  EXPECT_EQ(staged.state_since, 500u);
  EXPECT_EQ(stored_tag(staged), tag);

  // Snapshot for the two refusals that follow; neither a second start nor an early switch may
  // change a byte.
  const std::string before = *get_raw(dns_key);
  KeyError e = key_error([&] { start_ksk_roll(db, master, tenant, zone, 501); });
  EXPECT_EQ(std::string(e.what()),
            "zone-key storage failed: a KSK roll is already staged; switch or abandon it first");
  // The last argument waives the DS check. With false, the staged key's tag must be in
  // ds_published, and it has not been marked yet.
  e = key_error([&] { switch_ksk(db, tenant, zone, 502, false); });
  EXPECT_EQ(e.detail(), "DS for the staged KSK (tag " + std::to_string(tag) + ") is not verified at the parent;" +
                            std::string(18, ' ') + "run ds-check after publishing it, or pass --unverified for a zone" +
                            std::string(18, ' ') + "whose parent holds no DS at all");
  EXPECT_EQ(*get_raw(dns_key), before);

  // Marking appends the tag behind the old one, and this is what lets the following switch pass
  // without the waiver.
  mark_ds(db, tenant, zone, tag, true);
  const std::vector<uint16_t> marked = stored().ds_published;
  EXPECT_EQ(marked, (std::vector<uint16_t>{stored_tag(old_ksk), tag}));
  EXPECT_EQ(switch_ksk(db, tenant, zone, 900, false), tag);
  // The switch removes the old KSK and activates the staged one, so the ZSK moves to index 0 and
  // the new KSK to index 1.
  r = stored();
  ASSERT_EQ(r.keys.size(), 2u);
  EXPECT_EQ(r.keys[0].role, "zsk");  // the empty-state KSK counted as active and is gone
  EXPECT_EQ(r.keys[1].public_key, staged.public_key);
  EXPECT_EQ(r.keys[1].state, "active");
  EXPECT_EQ(r.keys[1].state_since, 900u);
  // The old tag stays listed after the switch; switch_ksk does not touch the DS list.
  EXPECT_EQ(r.ds_published, marked);
  // The waiver covers the DS check alone: with no staged key left, the switch still fails.
  e = key_error([&] { switch_ksk(db, tenant, zone, 901, true); });
  EXPECT_EQ(e.detail(), "no staged KSK; run start first");
}

TEST_F(ZoneKeyOps, MarkKeepsOneEntryAtTheEnd) {
  // Marking first drops every copy of the tag, then appends one if it is published: {1, 9, 2, 9}
  // becomes {1, 2, 9} with true and {1, 2} with false.
  store(record_of({key("zsk", "active")}, {1, 9, 2, 9}));
  mark_ds(db, tenant, zone, 9, true);
  EXPECT_EQ(stored().ds_published, (std::vector<uint16_t>{1, 2, 9}));
  store(record_of({key("zsk", "active")}, {1, 9, 2, 9}));
  mark_ds(db, tenant, zone, 9, false);
  EXPECT_EQ(stored().ds_published, (std::vector<uint16_t>{1, 2}));
}

TEST_F(ZoneKeyOps, TickMintsAndSealsItsCandidate) {
  store(record_of({key("zsk", "active", 1000)}));
  const std::string before = *get_raw(dns_key);
  // A tick with nothing due, one second before the deadline, must leave the row byte for byte as
  // it was.
  EXPECT_EQ(advance_zsk_rollover(db, master, tenant, zone, RollPolicy{100, 10}, 1099),
            RollStep::nothing("active zsk within lifetime until 1100"));
  EXPECT_EQ(*get_raw(dns_key), before);

  EXPECT_EQ(advance_zsk_rollover(db, master, tenant, zone, RollPolicy{100, 10}, 1100).kind, Kind::PrePublish);
  const KeyRecord r = stored();
  ASSERT_EQ(r.keys.size(), 2u);
  const StoredKey& k = r.keys[1];
  EXPECT_EQ(k.role, "zsk");
  EXPECT_EQ(k.algorithm, 13);
  EXPECT_EQ(k.state, "published");
  EXPECT_EQ(k.created, 1100u);
  EXPECT_EQ(k.state_since, 1100u);
  // The sealed document opens only for its tenant, zone and role, and is the
  // PKCS#8 form of a P-256 key whose point is the stored public key.
  const std::string sealed = *dns::b64_decode(k.sealed_pkcs8);
  const std::string der = admin::testing::open_sealed(kHex, admin::aad_for(tenant, zone, "zsk"), sealed);
  EXPECT_EQ(sealed.size(), der.size() + 28);
  // The additional data binds the sealed key to its place, so it cannot be opened as another
  // role's or another tenant's key.
  for (const auto& other : {admin::aad_for(tenant, zone, "ksk"), admin::aad_for("t8", zone, "zsk")})
    EXPECT_THROW(admin::testing::open_sealed(kHex, other, sealed), KeyError);
  // Deriving the public key from the unsealed private key proves that the two stored halves belong
  // together.
  const std::string spki = ts::openssl({"pkey", "-inform", "DER", "-pubout", "-outform", "DER"}, der);
  // The DER form of a P-256 public key is a 26-byte header and a 65-byte point: 0x04, then both
  // 32-byte coordinates. DNSKEY data leaves the 0x04 out, so it is put back before comparing.
  ASSERT_EQ(spki.size(), 91u);
  EXPECT_EQ(spki.substr(26), "\x04" + *dns::b64_decode(k.public_key));
}

// A commit that lands and is then reported unknown: the rerun recognises its
// own write and reports the step it made, once.
TEST_F(ZoneKeyOps, LandedCommitsReportedUnknownAreRecognised) {
  store(record_of({key("ksk", "active", 1, 0, "AQIDBA=="), key("zsk", "active", 1000)}));
  // With no lifetime and no hold each step is due at once, so three ticks at the same time 2000
  // walk the whole cycle.
  const RollPolicy p{0, 0};
  for (Kind want : {Kind::PrePublish, Kind::Switch, Kind::Retire}) {
    inj->unknown_results = 1;
    EXPECT_EQ(advance_zsk_rollover(db, master, tenant, zone, p, 2000).kind, want);
    // A count of 0 shows that the injected result was really used up; otherwise the step would
    // pass without testing the retry.
    EXPECT_EQ(inj->unknown_results.load(), 0);
  }
  EXPECT_EQ(stored().keys.size(), 2u);

  inj->unknown_results = 1;
  // The rerun finds a staged KSK, which normally means a refusal. It must know the key as its own
  // and return that tag, not fail or mint a second key.
  const uint16_t tag = start_ksk_roll(db, master, tenant, zone, 3000);
  EXPECT_EQ(inj->unknown_results.load(), 0);
  KeyRecord r = stored();
  ASSERT_EQ(r.keys.size(), 3u);
  EXPECT_EQ(stored_tag(r.keys[2]), tag);

  inj->unknown_results = 1;
  // Here the rerun finds no staged key left, normally an error as well. The DS check is waived
  // because no tag was marked in this test.
  EXPECT_EQ(switch_ksk(db, tenant, zone, 3100, true), tag);
  EXPECT_EQ(inj->unknown_results.load(), 0);
  r = stored();
  ASSERT_EQ(r.keys.size(), 2u);
  EXPECT_EQ(r.keys[1].state, "active");
  EXPECT_EQ(stored_tag(r.keys[1]), tag);
}

TEST_F(ZoneKeyOps, KeyStatusRows) {
  store(record_of({key("zsk", "", 10, 0), key("ksk", "staged", 11, 12, "AQIDBA==")}));
  const auto rows = key_status(db, tenant, zone);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // Rows show the effective values: an empty state reads as active, and a missing time as the
  // creation time.
  EXPECT_EQ((*rows)[0].state, "active");
  EXPECT_EQ((*rows)[0].since, 10u);
  EXPECT_EQ((*rows)[1].since, 12u);
  // The tag does not depend on state or times, so a key built with other ones gives the same
  // number.
  EXPECT_EQ((*rows)[1].tag, stored_tag(key("ksk", "", 0, 0, "AQIDBA==")));
  put_raw(dns_key, R"({"v":1,"keys":[{"role":"zsk","algorithm":13,"created":5,"public":"*","sealed_pkcs8":"S"}]})");
  // One key that cannot be decoded fails the whole call; no partial list is returned.
  EXPECT_EQ(key_error([&] { key_status(db, tenant, zone); }).detail(), "public key is not base64");
}

// DS lookups on the verifier, against dnsmasq serving type 43 records and a
// crafted server for the answers that are not answers.
class EnvVar {
 public:
  // Keeps the pointer, not a copy, so the name must outlive the object; the tests pass literals.
  EnvVar(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  // Removes the variable instead of restoring an earlier value, so objects for the same name must
  // not be nested.
  ~EnvVar() { unsetenv(name_); }

 private:
  const char* name_;
};

// Builds DS data in wire order: tag with the high byte first, algorithm, digest type, digest. For
// tag 55648, algorithm 13 and type 2 the first bytes are D9 60 0D 02.
std::string ds_hex(uint16_t tag, uint8_t alg, uint8_t type, const std::string& digest) {
  std::string wire;
  wire += static_cast<char>(tag >> 8);
  wire += static_cast<char>(tag & 0xFF);
  wire += static_cast<char>(alg);
  wire += static_cast<char>(type);
  return core::hex(wire + digest);
}

TEST(DsProbe, DnsmasqServesTheParentsRecords) {
  const std::string a = ds_hex(55648, 13, 2, std::string(32, '\x11'));
  const std::string b = ds_hex(7, 8, 2, std::string(32, '\x22'));
  // The process id picks a last octet from 2 to 251, so test processes running side by side rarely
  // share an address.
  const std::string address = "127.0.55." + std::to_string(2 + getpid() % 250);
  admin::testing::Dnsmasq server(address, {"--dns-rr=signed.example.test,43," + a,
                                           "--dns-rr=signed.example.test,43," + b,
                                           "--txt-record=unsigned.example.test,hello"});
  EnvVar env{"TOLVIN_DNS_PROBE_RESOLVER", address};
  const auto v = admin::verify::DnsVerifier::from_system();
  ASSERT_TRUE(v.ready()) << v.error();
  std::vector<std::string> got;
  // The server needs time to start, so failed lookups are retried for up to 10 seconds; an exited
  // server ends the wait at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.empty()) {
    ASSERT_TRUE(server.running()) << "dnsmasq exited";
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "dnsmasq not ready";
    try {
      // Mixed case and a trailing dot must still match the lower-case name the server was given.
      got = v.probe_ds("Signed.Example.Test.", std::chrono::milliseconds(200));
    } catch (const admin::AdminError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::vector<std::string> hexes;
  for (const auto& g : got) hexes.push_back(core::hex(g));
  std::sort(hexes.begin(), hexes.end());
  // Answer order is not fixed, so both sides are sorted; b comes first because its tag bytes 00 07
  // sort before D9 60.
  EXPECT_EQ(hexes, (std::vector<std::string>{b, a}));
  auto tags = v.probe_ds_tags("signed.example.test");
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<uint16_t>{7, 55648}));
  EXPECT_TRUE(v.probe_ds_tags("unsigned.example.test").empty());  // a name without DS
  EXPECT_TRUE(v.probe_ds_tags("absent.example.test").empty());    // no such name
}

// A setting that names no address falls back to the system's resolver,
// and says so.
TEST(DsProbe, AResolverSettingWithoutAnAddressIsNamed) {
  EnvVar env{"TOLVIN_DNS_PROBE_RESOLVER", "localhost:53, "};
  // The warning is printed while the verifier is being built, so capturing must start before that.
  testing::internal::CaptureStderr();
  const auto v = admin::verify::DnsVerifier::from_system();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.ends_with("warning: TOLVIN_DNS_PROBE_RESOLVER must list IP addresses, got \"localhost:53, \"; "
                            "using the system's resolver\n"))
      << err;
}

TEST(DsProbe, FailuresAreNeverNoDs) {
  ts::DsServer server(56);
  const std::string a = ds_hex(1, 13, 2, std::string(32, 'a')), b = ds_hex(2, 13, 2, std::string(32, 'b'));
  // Repeats and order are deliberate, and "00" is too short to hold a tag: probe_ds returns all
  // four entries raw, while probe_ds_tags drops the short one and gives 2, 1, 2.
  server.set("zone.test", {b, a, b, "00"});
  server.set("tc.zone.test", {a});
  // Blanks around the address must not make the setting unusable.
  EnvVar env{"TOLVIN_DNS_PROBE_RESOLVER", " " + server.address() + " "};
  const auto v = admin::verify::DnsVerifier::from_system();
  ASSERT_TRUE(v.ready()) << v.error();
  EXPECT_EQ(v.probe_ds_tags("zone.test"), (std::vector<uint16_t>{2, 1, 2}));  // answer order, short data left out
  EXPECT_EQ(v.probe_ds("zone.test").size(), 4u);
  // Truncated over UDP: asked again over TCP.
  ASSERT_EQ(v.probe_ds("tc.zone.test").size(), 1u);
  EXPECT_EQ(core::hex(v.probe_ds("tc.zone.test")[0]), a);
  // A name the server has no DS for is a real answer, so the list is empty and nothing is thrown.
  EXPECT_TRUE(v.probe_ds_tags("other.test").empty());
  const std::string could_not = "); this is \"could not look\", never \"not published\"";
  struct Case {
    std::string name, text;
  };
  // An empty text means that only the error kind and a non-empty message are checked. The last
  // name has a 64-byte label, one over the DNS limit of 63.
  for (const Case& c : std::vector<Case>{{"servfail.zone.test", "DS lookup did not get an answer (rcode SERVFAIL" + could_not},
                                         {"refused.zone.test", "DS lookup did not get an answer (rcode REFUSED" + could_not},
                                         {"silent.zone.test", ""},
                                         {"a..b", "invalid DNS name \"a..b\": empty label"},
                                         {std::string(64, 'x') + ".test", ""}}) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    try {
      v.probe_ds(c.name, std::chrono::milliseconds(1000));
      // Reaching this line is a failure even with an empty list, since a caller would read that as
      // "no DS".
      ADD_FAILURE() << "answered";
    } catch (const admin::AdminError& e) {
      EXPECT_EQ(e.kind(), admin::AdminError::Kind::Dns);
      if (!c.text.empty()) {
        EXPECT_EQ(e.text(), c.text);
      }
      EXPECT_FALSE(e.text().empty());
    }
    // The bound leaves room above the one-second timeout but catches a lookup that ignores it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

}  // namespace
