// Withdrawing mailbox grants and reading access-list rows.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/store_cell.hpp"
#include "test_util.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/store/acl.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"
#include "runs.hpp"

// Off the cluster: it injects the engine's faults, opens a cell of its own or starts helper processes on one.
TOLVIN_NOT_ON_CLUSTER("*/DeleteAclZeroByte.IsRefusedBeforeAnythingChanges/* Acl.RetriedAttemptsLeaveOneEffect");

namespace tolvin::store {
namespace {

using namespace std::string_literals;
using testing::StoreCell;
using testing::thrown_kind;

const std::string kEntryJson =
    R"({"identifier":"bob","principal":"bob@example.test","rights":"lr","grantedBy":"ann","grantedAt":1700000000})";

class Acl : public StoreCell {
 protected:
  std::string acl_key(const std::string& grantee) { return Keyspace::mailbox_acl("t", "ann", "Shared", grantee); }
  std::string shared_key(const std::string& grantee) { return Keyspace::shared_with("t", grantee, "ann", "Shared"); }
  int64_t email_state() { return counter(Keyspace::state("t", "ann", "Email")); }
  // Every row of the tenant, to show what a call changed and what it left.
  std::map<std::string, std::string> rows() {
    std::string begin = Keyspace::tenant_root("t");
    std::string end = Keyspace::prefix_end(begin);
    std::map<std::string, std::string> out;
    for (auto& [k, v] : fdb::read(db, [&](fdb::Transaction& tx) { return range_kv(tx, begin, end, kNoLimit, false); }))
      out[k] = v;
    return out;
  }
  // Grants that must survive every withdrawal of bob's grant.
  void put_neighbours() {
    put_raw(acl_key("bo"), kEntryJson);
    put_raw(acl_key("bobby"), kEntryJson);
    put_raw(Keyspace::mailbox_acl("t", "ann", "Shared2", "bob"), kEntryJson);
    put_raw(shared_key("bobby"), "");
    put_raw(Keyspace::shared_with("t", "bob", "ann", "Shared2"), "");
  }
};

struct DeleteCase {
  const char* name;
  bool acl_row;
  bool shared_row;
  bool want;
};

class DeleteAcl : public Acl, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(DeleteAcl, ClearsBothRowsAndBumpsTheOwnersCounter) {
  const DeleteCase c = GetParam();
  put_neighbours();
  put_raw(Keyspace::state("t", "ann", "Email"), fdb::le64(41));
  auto before = rows();
  if (c.acl_row) put_raw(acl_key("bob"), kEntryJson);
  if (c.shared_row) put_raw(shared_key("bob"), "");

  EXPECT_EQ(store.delete_acl("t", "ann", "Shared", "bob"), c.want);

  auto after = rows();
  EXPECT_FALSE(after.contains(acl_key("bob")));
  EXPECT_FALSE(after.contains(shared_key("bob")));
  EXPECT_EQ(email_state(), 42);
  before[Keyspace::state("t", "ann", "Email")] = fdb::le64(42);
  EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeleteAcl,
                         ::testing::Values(DeleteCase{"BothRows", true, true, true},
                                           DeleteCase{"AccessListRowOnly", true, false, true},
                                           DeleteCase{"SharedWithRowOnly", false, true, false},
                                           DeleteCase{"Neither", false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Acl, WithdrawingTwiceAnswersTrueThenFalseAndCountsEachCall) {
  put_raw(acl_key("bob"), kEntryJson);
  put_raw(shared_key("bob"), "");
  EXPECT_TRUE(store.delete_acl("t", "ann", "Shared", "bob"));
  EXPECT_EQ(email_state(), 1);
  EXPECT_FALSE(store.delete_acl("t", "ann", "Shared", "bob"));
  EXPECT_EQ(email_state(), 2);
  EXPECT_FALSE(get_raw(acl_key("bob")).has_value());
}

struct Fenced final : WriteFence {
  bool is_fenced(std::string_view tenant) override { return tenant == "t"; }
};

TEST_F(Acl, FencedTenantChangesNothing) {
  ASSERT_TRUE(store.install_fence(std::make_shared<Fenced>()));
  put_raw(acl_key("bob"), kEntryJson);
  put_raw(shared_key("bob"), "");
  auto before = rows();
  try {
    store.delete_acl("t", "ann", "Shared", "bob");
    ADD_FAILURE() << "no error for a fenced tenant";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), StoreError::Kind::Policy);
    EXPECT_EQ(std::string(e.what()), "451 4.3.2 mailbox temporarily unavailable, try later");
    EXPECT_FALSE(e.permanent());
  }
  EXPECT_EQ(rows(), before);
  // Another tenant is not fenced.
  EXPECT_FALSE(store.delete_acl("u", "ann", "Shared", "bob"));
}

struct ZeroCase {
  const char* name;
  std::string owner;
  std::string mailbox;
  std::string grantee;
};

class DeleteAclZeroByte : public Acl, public ::testing::WithParamInterface<ZeroCase> {};

// Keys are built byte for byte: a 00 inside a segment would name another row.
TEST_P(DeleteAclZeroByte, IsRefusedBeforeAnythingChanges) {
  const ZeroCase c = GetParam();
  put_raw(acl_key("bob"), kEntryJson);
  put_raw(shared_key("bob"), "");
  // The row that "bob" 00 "x" would reach under the Shared mailbox.
  put_raw(Keyspace::mailbox_acl_prefix("t", "ann", "Shared") + "bob\0x"s, kEntryJson);
  auto before = rows();
  EXPECT_EQ(thrown_kind([&] { store.delete_acl("t", c.owner, c.mailbox, c.grantee); }), StoreError::Kind::Invalid);
  EXPECT_EQ(rows(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeleteAclZeroByte,
                         ::testing::Values(ZeroCase{"Grantee", "ann", "Shared", "bob\0x"s},
                                           ZeroCase{"GranteeTail", "ann", "Shared", "bob\0"s},
                                           ZeroCase{"Mailbox", "ann", "Shared\0acl"s, "bob"},
                                           ZeroCase{"Owner", "ann\0mbox"s, "Shared", "bob"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Acl, RetriedAttemptsLeaveOneEffect) {
  // Every other commit fails with a conflict before anything is applied.
  fdb::Database faulty = testing::open_with_faults(dir.path() + "/cell", "not_committed:0.5");
  Store s(faulty, backing->store());
  for (int i = 0; i < 8; ++i) {
    std::string grantee = "g" + std::to_string(i);
    put_raw(acl_key(grantee), kEntryJson);
    put_raw(shared_key(grantee), "");
    EXPECT_TRUE(s.delete_acl("t", "ann", "Shared", grantee));
    EXPECT_EQ(email_state(), i + 1);
    EXPECT_FALSE(get_raw(acl_key(grantee)).has_value());
    EXPECT_FALSE(get_raw(shared_key(grantee)).has_value());
  }
}

// ---- decoding

struct DecodeCase {
  const char* name;
  std::string json;
  std::optional<AclEntry> want;
};

const AclEntry kBob{"bob", "bob@example.test", "lr", "ann", 1700000000};

class DecodeAcl : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeAcl, ReadsOrWarnsOnce) {
  const DecodeCase c = GetParam();
  log::Capture cap;
  auto got = AclEntry::decode(c.json);
  EXPECT_EQ(got, c.want);
  auto warnings = cap.with_message("undecodable ACL row; granting nothing");
  ASSERT_EQ(warnings.size(), c.want ? 0u : 1u);
  if (!c.want) {
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_EQ(warnings[0].target, "tolvin_store::acl");
    ASSERT_NE(warnings[0].value_of("error"), nullptr);
    EXPECT_FALSE(warnings[0].value_of("error")->empty());
  }
}

AclEntry with_identifier(std::string id) {
  AclEntry e = kBob;
  e.identifier = std::move(id);
  return e;
}
AclEntry with_granted_at(int64_t t) {
  AclEntry e = kBob;
  e.granted_at = t;
  return e;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeAcl,
    ::testing::Values(
        DecodeCase{"Plain", kEntryJson, kBob},
        DecodeCase{"AnyOrderWithBlanks",
                   " {\"grantedAt\" : 1700000000, \"grantedBy\":\"ann\",\"rights\":\"lr\",\n"
                   "\"principal\":\"bob@example.test\",\"identifier\":\"bob\"}\t\n",
                   kBob},
        DecodeCase{"ExtraMember",
                   R"({"identifier":"bob","principal":"bob@example.test","rights":"lr","grantedBy":"ann",)"
                   R"("grantedAt":1700000000,"note":{"x":[1,2]}})",
                   kBob},
        DecodeCase{"ArrayInTableOrder", R"(["bob","bob@example.test","lr","ann",1700000000])", kBob},
        DecodeCase{"NegativeTime",
                   R"({"identifier":"bob","principal":"bob@example.test","rights":"lr","grantedBy":"ann",)"
                   R"("grantedAt":-9223372036854775808})",
                   with_granted_at(INT64_MIN)},
        DecodeCase{"LargestTime",
                   R"({"identifier":"bob","principal":"bob@example.test","rights":"lr","grantedBy":"ann",)"
                   R"("grantedAt":9223372036854775807})",
                   with_granted_at(INT64_MAX)},
        DecodeCase{"IdentifierWithZero",
                   R"({"identifier":"bob\u0000x","principal":"bob@example.test","rights":"lr",)"
                   R"("grantedBy":"ann","grantedAt":1700000000})",
                   with_identifier("bob\0x"s)},
        DecodeCase{"MissingGrantedAt",
                   R"({"identifier":"bob","principal":"bob@example.test","rights":"lr","grantedBy":"ann"})",
                   std::nullopt},
        DecodeCase{"MissingIdentifier",
                   R"({"principal":"bob@example.test","rights":"lr","grantedBy":"ann","grantedAt":1})",
                   std::nullopt},
        DecodeCase{"GrantedAtAsText",
                   R"({"identifier":"bob","principal":"bob@example.test","rights":"lr","grantedBy":"ann",)"
                   R"("grantedAt":"1700000000"})",
                   std::nullopt},
        DecodeCase{"GrantedAtFraction",
                   R"({"identifier":"bob","principal":"p","rights":"lr","grantedBy":"ann","grantedAt":1.5})",
                   std::nullopt},
        DecodeCase{"GrantedAtExponent",
                   R"({"identifier":"bob","principal":"p","rights":"lr","grantedBy":"ann","grantedAt":1e3})",
                   std::nullopt},
        DecodeCase{"GrantedAtAboveRange",
                   R"({"identifier":"bob","principal":"p","rights":"lr","grantedBy":"ann",)"
                   R"("grantedAt":9223372036854775808})",
                   std::nullopt},
        DecodeCase{"GrantedAtBelowRange",
                   R"({"identifier":"bob","principal":"p","rights":"lr","grantedBy":"ann",)"
                   R"("grantedAt":-9223372036854775809})",
                   std::nullopt},
        DecodeCase{"GrantedAtNull",
                   R"({"identifier":"bob","principal":"p","rights":"lr","grantedBy":"ann","grantedAt":null})",
                   std::nullopt},
        DecodeCase{"IdentifierAsNumber",
                   R"({"identifier":7,"principal":"p","rights":"lr","grantedBy":"ann","grantedAt":1})",
                   std::nullopt},
        DecodeCase{"RightsAsArray",
                   R"({"identifier":"bob","principal":"p","rights":["l"],"grantedBy":"ann","grantedAt":1})",
                   std::nullopt},
        DecodeCase{"IdentifierTwice",
                   R"({"identifier":"bob","identifier":"eve","principal":"p","rights":"lr","grantedBy":"ann",)"
                   R"("grantedAt":1})",
                   std::nullopt},
        DecodeCase{"TrailingValue", kEntryJson + " {}", std::nullopt},
        DecodeCase{"TrailingComma", kEntryJson + ",", std::nullopt},
        DecodeCase{"ShortArray", R"(["bob","bob@example.test","lr","ann"])", std::nullopt},
        DecodeCase{"LongArray", R"(["bob","bob@example.test","lr","ann",1,2])", std::nullopt},
        DecodeCase{"ArrayOutOfOrder", R"([1700000000,"bob","bob@example.test","lr","ann"])", std::nullopt},
        DecodeCase{"TextValue", R"("bob")", std::nullopt},
        DecodeCase{"Empty", "", std::nullopt},
        DecodeCase{"NotUtf8",
                   "{\"identifier\":\"b\xFFob\",\"principal\":\"p\",\"rights\":\"lr\",\"grantedBy\":\"ann\","
                   "\"grantedAt\":1}",
                   std::nullopt},
        DecodeCase{"Truncated", kEntryJson.substr(0, kEntryJson.size() - 1), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeAclMessage, NamesTheMissingMember) {
  log::Capture cap;
  EXPECT_FALSE(AclEntry::decode(R"({"identifier":"bob","principal":"p","rights":"lr","grantedBy":"ann"})"));
  auto w = cap.with_message("undecodable ACL row; granting nothing");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].value_of("error")->find("grantedAt"), std::string::npos) << *w[0].value_of("error");
}

// ---- the grantee of a row, from its key

struct GranteeCase {
  const char* name;
  std::string key;
  std::optional<std::string> want;
};

class GranteeOfRow : public ::testing::TestWithParam<GranteeCase> {};

TEST_P(GranteeOfRow, IsTheKeysLastSegment) {
  const GranteeCase c = GetParam();
  EXPECT_EQ(acl::grantee_of_row(Keyspace::mailbox_acl_prefix("t", "ann", "Shared"), c.key), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GranteeOfRow,
    ::testing::Values(
        GranteeCase{"Plain", Keyspace::mailbox_acl("t", "ann", "Shared", "bob"), "bob"},
        GranteeCase{"Utf8", Keyspace::mailbox_acl("t", "ann", "Shared", "bj\xC3\xB6rn"), "bj\xC3\xB6rn"},
        GranteeCase{"ZeroInside", Keyspace::mailbox_acl_prefix("t", "ann", "Shared") + "bob\0x"s, std::nullopt},
        GranteeCase{"ZeroAtEnd", Keyspace::mailbox_acl_prefix("t", "ann", "Shared") + "bob\0"s, std::nullopt},
        GranteeCase{"PrefixItself", Keyspace::mailbox_acl_prefix("t", "ann", "Shared"), std::nullopt},
        GranteeCase{"OtherMailbox", Keyspace::mailbox_acl("t", "ann", "Shared2", "bob"), std::nullopt},
        GranteeCase{"OtherOwner", Keyspace::mailbox_acl("t", "anna", "Shared", "bob"), std::nullopt},
        GranteeCase{"Shorter", "t", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A row whose JSON names another grantee than its key: the key decides.
TEST_F(Acl, RowIsWithdrawnByItsKeyNotItsIdentifier) {
  const std::string prefix = Keyspace::mailbox_acl_prefix("t", "ann", "Shared");
  put_raw(acl_key("bob"),
          R"({"identifier":"bob\u0000x","principal":"p","rights":"lr","grantedBy":"ann","grantedAt":1})");
  put_raw(shared_key("bob"), "");
  auto kvs = fdb::read(db, [&](fdb::Transaction& tx) {
    return range_kv(tx, prefix, Keyspace::prefix_end(prefix), kNoLimit, false);
  });
  ASSERT_EQ(kvs.size(), 1u);
  auto entry = AclEntry::decode(kvs[0].second);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(thrown_kind([&] { store.delete_acl("t", "ann", "Shared", entry->identifier); }),
            StoreError::Kind::Invalid);
  EXPECT_TRUE(get_raw(acl_key("bob")).has_value());

  auto grantee = acl::grantee_of_row(prefix, kvs[0].first);
  ASSERT_EQ(grantee, "bob");
  EXPECT_TRUE(store.delete_acl("t", "ann", "Shared", *grantee));
  EXPECT_FALSE(get_raw(acl_key("bob")).has_value());
  EXPECT_FALSE(get_raw(shared_key("bob")).has_value());
}

}  // namespace
}  // namespace tolvin::store
