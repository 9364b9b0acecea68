// The move's vocabulary: tenant ranges, message keys, ledger keys and the
// rendering of its error.
#include <gtest/gtest.h>

#include <string>

#include "tolvin/admin/provision/error.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/tenantmove/error.hpp"
#include "tolvin/tenantmove/keys.hpp"

namespace tolvin::tenantmove {
namespace {

using namespace std::literals;

TEST(TenantRanges, FourPrefixesEachEndingInOne) {
  const auto r = tenant_ranges("T1");
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], (KeyRange{"t\0T1\0"s, "t\0T1\x01"s}));
  EXPECT_EQ(r[0].begin.size(), 5u);
  EXPECT_EQ(r[1], (KeyRange{"prov\0acct\0T1\0"s, "prov\0acct\0T1\x01"s}));
  EXPECT_EQ(r[2], (KeyRange{"prov\0group\0T1\0"s, "prov\0group\0T1\x01"s}));
  EXPECT_EQ(r[3], (KeyRange{"prov\0delegtenant\0T1\0"s, "prov\0delegtenant\0T1\x01"s}));
}

TEST(TenantRanges, TenantWithZeroByteRefused) {
  EXPECT_THROW(tenant_ranges("a\0b"s), store::StoreError);
  EXPECT_THROW(blobref_ledger_prefix("a\0b"s), store::StoreError);
}

TEST(MessageKey, Table) {
  const std::string uid8 = "\x00\x01\x02\x03\x04\x05\x06\x07"s;
  struct Case {
    std::string key;
    bool want;
  } cases[] = {
      {"", false},
      {"uid\0"s + uid8, false},                      // 12 bytes: never
      {"\0uid\0"s + uid8, true},                     // 13 bytes
      {"x\0uid\0"s + uid8, true},                    // 14 bytes
      {"xuid\0"s + uid8, false},                     // "uid" inside a longer segment
      {"x\0uid\x01"s + uid8, false},                 // "uid" not followed by 00
      {"x\0uie\0"s + uid8, false},
      {store::Keyspace::message("t", "a@x", "INBOX", 7), true},
      {store::Keyspace::message("t", "a@x", "INBOX", 0), true},
      {store::Keyspace::message_flags("t", "a@x", "INBOX", 7), false},
      {store::Keyspace::fts_posting("t", "a@x", "term", "uid", 7), true},  // a mailbox named "uid"
      {store::Keyspace::message("t", "a@x", "INBOX", 7) + "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_message_key(c.key), c.want) << testing::PrintToString(c.key);
}

TEST(Ledger, KeyAndPrefix) {
  std::string d;
  for (int i = 0; i < 32; ++i) d += static_cast<char>(i * 7);
  const std::string key = blobref_ledger_key("T1", d);
  EXPECT_EQ(key, "tmove/T1\0blobref/"s + d);
  EXPECT_EQ(key.size(), 49u);
  EXPECT_EQ(blobref_ledger_prefix("T1"), key.substr(0, 17));
  EXPECT_EQ(blobref_ledger_prefix("T1").back(), '/');
}

TEST(MoveErrors, RenderedWithTheirKindAndTheSourceText) {
  EXPECT_STREQ(MoveError::from(admin::AdminError::invalid("domain must not be empty")).what(),
               "admin: invalid: domain must not be empty");
  EXPECT_STREQ(MoveError::from(admin::AdminError::fdb("boom")).what(), "admin: fdb: boom");
  EXPECT_STREQ(MoveError::from(store::StoreError::blob("service error")).what(), "store: blob: service error");
  const fdb::Error e(1020);
  EXPECT_EQ(std::string(MoveError::from(e).what()), "fdb: " + std::string(e.what()));
  EXPECT_STREQ(MoveError::refused("no").what(), "refused: no");
  EXPECT_EQ(MoveError::refused("no").kind(), MoveError::Kind::Refused);
  EXPECT_EQ(MoveError::refused("no").text(), "no");
}

TEST(MoveErrors, MoveCallConvertsEachService) {
  EXPECT_THROW(move_call([] { throw fdb::Error(1020); }), MoveError);
  try {
    move_call([] { throw store::StoreError::corruption("x"); });
    FAIL();
  } catch (const MoveError& e) {
    EXPECT_EQ(e.kind(), MoveError::Kind::Store);
    EXPECT_STREQ(e.what(), "store: corruption detected: x");
  }
}

TEST(Clock, MillisecondsNearTheSystemClock) {
  const uint64_t before = static_cast<uint64_t>(std::time(nullptr)) * 1000;
  const uint64_t t = now_ms();
  const uint64_t after = (static_cast<uint64_t>(std::time(nullptr)) + 1) * 1000;
  EXPECT_GE(t, before);
  EXPECT_LT(t, after);
}

}  // namespace
}  // namespace tolvin::tenantmove
