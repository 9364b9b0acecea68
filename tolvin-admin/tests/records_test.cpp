// The registry records' JSON forms: golden texts written by hand and the
// reading rules as a table.
#include <gtest/gtest.h>

#include "tolvin/admin/account.hpp"
#include "tolvin/admin/cells.hpp"
#include "tolvin/admin/group.hpp"
#include "tolvin/admin/invite.hpp"
#include "tolvin/admin/provision/records.hpp"
#include "tolvin/admin/webhooks.hpp"

namespace tolvin::admin {
namespace {

using provision::AccountRecord;
using provision::AccountStatus;
using provision::Coexistence;
using provision::MigrationPhase;
using provision::MigrationRecord;
using provision::TenantRecord;

// Pins down the JSON text of the registry's records and the rules for reading it. Golden tests
// compare written records with fixed texts, so member names, order and defaults are part of what
// is checked. Tables feed texts to the readers and mostly ask just whether they decode, and
// further tests follow undeclared members through a read and a rewrite. The account returned here
// is the base of the golden account tests; it leaves the domain id, display name, aliases,
// coexistence and settings at their defaults, and each test fills in what it needs.
AccountRecord sample_account() {
  AccountRecord a;
  a.id = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  a.tenant_id = "t1";
  a.address = "ann@x.co";
  a.domain = "x.co";
  a.status = AccountStatus::Active;
  a.quota_bytes = 1024;
  a.created_at_secs = 86399;
  a.created_at = "1970-01-01T23:59:59Z";
  return a;
}

// Empty text and an empty alias list are written out, while coexistence and settings are left out
// altogether when they are not set. That is why an account with every optional part empty has
// eleven members.
TEST(AccountRecordJson, GoldenElevenMembers) {
  EXPECT_EQ(sample_account().serialize(),
            R"({"id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","tenantId":"t1","address":"ann@x.co","domain":"x.co",)"
            R"("domainId":"","displayName":"","status":"active","quotaBytes":1024,"aliases":[],)"
            R"("createdAtSecs":86399,"createdAt":"1970-01-01T23:59:59Z"})");
}

TEST(AccountRecordJson, GoldenWithCoexistenceSettingsAndEscapes) {
  AccountRecord a = sample_account();
  a.display_name = "A \"q\" \\ \x01\x1f\t\n\u00e9";
  a.aliases = {"b@x.co"};
  a.coexistence = Coexistence{MigrationPhase::RolledBack, "old@legacy", "mx.legacy"};
  // The settings are added as z and then a but must come out sorted by key. The locked member is
  // written only when it is true, so a has just a value.
  a.settings["z"] = settings::Layer{settings::Value(std::int64_t{-5}), true};
  a.settings["a"] = settings::Layer{settings::Value(true), false};
  // The accented letter stands in an ordinary literal between the raw ones, because a raw literal
  // would keep the backslash and the code as text.
  EXPECT_EQ(a.serialize(),
            R"({"id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","tenantId":"t1","address":"ann@x.co","domain":"x.co",)"
            R"("domainId":"","displayName":"A \"q\" \\ \u0001\u001f\t\n)"
            "\u00e9"
            R"(","status":"active","quotaBytes":1024,"aliases":["b@x.co"],)"
            R"("createdAtSecs":86399,"createdAt":"1970-01-01T23:59:59Z",)"
            R"("coexistence":{"phase":"rolled_back","relayTo":"old@legacy","relayHost":"mx.legacy"},)"
            R"("settings":{"a":{"value":true},"z":{"value":-5,"locked":true}}})");
  // Reading the text back must restore everything, including the settings, the escapes and the
  // coexistence block.
  EXPECT_EQ(json::read<AccountRecord>(a.serialize()), a);
}

// One row of a reading table: the name labels a failure, and decodes says whether the text is
// accepted, not which values come out.
struct ReadCase {
  const char* name;
  const char* text;
  bool decodes;
};

// The reading rules on the account record. Required: id, tenantId, address,
// domain, status (the first seven elements of the array form).
TEST(AccountRecordJson, ReadingRules) {
  // Names and status words must match in case, and numbers must be written as whole numbers: 1.0
  // and 1e3 fail although their values are whole. The quota reaches 18446744073709551615, the
  // largest unsigned 64-bit value, and one more fails. In the array form the position decides the
  // meaning. Status is the seventh element, so seven is the least, even though the two texts
  // before it are optional in an object. Thirteen covers coexistence and settings as well, and a
  // fourteenth element fails, while an object may carry members that are not declared.
  const ReadCase cases[] = {
      {"minimal object", R"({"id":"i","tenantId":"t","address":"a@x","domain":"x","status":"active"})", true},
      {"any member order", R"({"status":"active","domain":"x","address":"a@x","tenantId":"t","id":"i"})", true},
      {"unknown members skipped",
       R"({"id":"i","entity":"account","tenantId":"t","address":"a@x","domain":"x","status":"active","x":{"y":[1,{}]}})",
       true},
      {"surrounding white space", " \t\r\n{\"id\":\"i\",\"tenantId\":\"t\",\"address\":\"a@x\",\"domain\":\"x\",\"status\":\"active\"}\n ", true},
      {"duplicate member", R"({"id":"i","id":"j","tenantId":"t","address":"a@x","domain":"x","status":"active"})", false},
      {"missing required", R"({"id":"i","tenantId":"t","address":"a@x","domain":"x"})", false},
      {"name in other case", R"({"Id":"i","tenantId":"t","address":"a@x","domain":"x","status":"active"})", false},
      {"status capitalised", R"({"id":"i","tenantId":"t","address":"a@x","domain":"x","status":"Active"})", false},
      {"status number", R"({"id":"i","tenantId":"t","address":"a@x","domain":"x","status":0})", false},
      {"status one-member object", R"({"id":"i","tenantId":"t","address":"a@x","domain":"x","status":{"locked":null}})", true},
      {"quota 0", R"({"id":"i","tenantId":"t","address":"a@x","domain":"x","status":"active","quotaBytes":0})", true},
      {"quota u64 max", R"({"id":"i","tenantId":"t","address":"a@x","domain":"x","status":"active","quotaBytes":18446744073709551615})", true},
      {"quota above u64", R"({"id":"i","tenantId":"t","address":"a@x","domain":"x","status":"active","quotaBytes":18446744073709551616})", false},
      {"quota 1.0", R"({"id":"i","tenantId":"t","address":"a@x","domain":"x","status":"active","quotaBytes":1.0})", false},
      {"quota 1e3", R"({"id":"i","tenantId":"t","address":"a@x","domain":"x","status":"active","quotaBytes":1e3})", false},
      {"quota -1", R"({"id":"i","tenantId":"t","address":"a@x","domain":"x","status":"active","quotaBytes":-1})", false},
      {"quota as text", R"({"id":"i","tenantId":"t","address":"a@x","domain":"x","status":"active","quotaBytes":"1"})", false},
      {"null coexistence", R"({"id":"i","tenantId":"t","address":"a@x","domain":"x","status":"active","coexistence":null})", true},
      {"coexistence phase only", R"({"id":"i","tenantId":"t","address":"a@x","domain":"x","status":"active","coexistence":{"phase":"dual"}})", true},
      {"coexistence bad phase", R"({"id":"i","tenantId":"t","address":"a@x","domain":"x","status":"active","coexistence":{"phase":"Dual"}})", false},
      {"settings as array", R"({"id":"i","tenantId":"t","address":"a@x","domain":"x","status":"active","settings":[]})", false},
      {"settings entry without value", R"({"id":"i","tenantId":"t","address":"a@x","domain":"x","status":"active","settings":{"k":{}}})", false},
      {"null for required text", R"({"id":null,"tenantId":"t","address":"a@x","domain":"x","status":"active"})", false},
      {"trailing value", R"({"id":"i","tenantId":"t","address":"a@x","domain":"x","status":"active"} {})", false},
      {"trailing character", R"({"id":"i","tenantId":"t","address":"a@x","domain":"x","status":"active"}x)", false},
      {"array of seven", R"(["i","t","a@x","x","","","active"])", true},
      {"array of six", R"(["i","t","a@x","x","",""])", false},
      {"array of thirteen", R"(["i","t","a@x","x","d","n","active",5,["b@x"],1,"1970-01-01T00:00:01Z",null,{}])", true},
      {"array of fourteen", R"(["i","t","a@x","x","d","n","active",5,["b@x"],1,"1970-01-01T00:00:01Z",null,{},1])", false},
      {"a string", R"("i")", false},
      {"a number", "5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // try_read reports a failure as an empty optional, so refused texts need no catch here.
    EXPECT_EQ(json::try_read<AccountRecord>(c.text).has_value(), c.decodes);
  }
}

TEST(AccountRecordJson, DefaultsAndNullOptionalsAreNotWrittenBack) {
  // The null is read as no coexistence and is not written back. The missing members take their
  // defaults and are written, and the undeclared extra comes after them.
  auto a = json::read<AccountRecord>(
      R"({"id":"i","tenantId":"t","address":"a@x","domain":"x","status":"suspended","coexistence":null,"extra":1})");
  EXPECT_EQ(a.domain_id, "");
  EXPECT_EQ(a.quota_bytes, 0u);
  EXPECT_TRUE(a.aliases.empty());
  EXPECT_FALSE(a.coexistence);
  EXPECT_TRUE(a.settings.empty());
  EXPECT_EQ(a.serialize(),
            R"({"id":"i","tenantId":"t","address":"a@x","domain":"x","domainId":"","displayName":"",)"
            R"("status":"suspended","quotaBytes":0,"aliases":[],"createdAtSecs":0,"createdAt":"","extra":1})");
  // Twelve elements: coexistence comes last as an object nested in the array, and the settings
  // after it are left out. A phase on its own is enough for the block.
  auto arr = json::read<AccountRecord>(R"(["i","t","a@x","x","d","n","locked",5,["b@x"],1,"z",{"phase":"cutover"}])");
  EXPECT_EQ(arr.status, AccountStatus::Locked);
  ASSERT_TRUE(arr.coexistence);
  EXPECT_EQ(arr.coexistence->phase, MigrationPhase::Cutover);
  EXPECT_EQ(arr.aliases, std::vector<std::string>{"b@x"});
}

// Members a newer writer added survive a read and a rewrite, in their order,
// after the declared ones; the array form has none.
TEST(AccountRecordJson, UnknownMembersAreKeptInTheirOrder) {
  // The undeclared zeta appears twice. This is not an error: the first value and its place are
  // kept and "second" is dropped. The members inside zeta stay in the order b, a, without sorting.
  auto a = json::read<AccountRecord>(
      R"({"zeta":{"b":[1,2.5,null],"a":"x"},"id":"i","tenantId":"t","address":"a@x","domain":"x",)"
      R"("status":"active","alpha":true,"zeta":"second","mfa":{"enrolled":false}})");
  // Changing a declared member between reading and writing shows that the rewrite uses the new
  // status and still carries the undeclared members along.
  a.status = AccountStatus::Locked;
  EXPECT_EQ(a.serialize(),
            R"({"id":"i","tenantId":"t","address":"a@x","domain":"x","domainId":"","displayName":"",)"
            R"("status":"locked","quotaBytes":0,"aliases":[],"createdAtSecs":0,"createdAt":"",)"
            R"("zeta":{"b":[1,2.5,null],"a":"x"},"alpha":true,"mfa":{"enrolled":false}})");
  EXPECT_EQ(json::read<AccountRecord>(a.serialize()), a);
  auto arr = json::read<AccountRecord>(R"(["i","t","a@x","x","","","active"])");
  // Array elements have no names, so there is nothing that could be kept as an unknown member.
  EXPECT_TRUE(arr.unknown.empty());
  // A duplicated declared member still fails, as before.
  EXPECT_FALSE(json::try_read<AccountRecord>(
      R"({"id":"i","tenantId":"t","address":"a@x","domain":"x","status":"active","x":1,"id":"j"})"));
}

// The display name is capitalised, while the stored form is lower case. They cannot be swapped,
// since the reading table refuses "Active" as a status.
TEST(AccountRecordJson, StatusDisplayNames) {
  EXPECT_EQ(provision::display_name(AccountStatus::Active), "Active");
  EXPECT_EQ(provision::display_name(AccountStatus::Maintenance), "Maintenance");
  EXPECT_EQ(json::write(AccountStatus::Deleted), "\"deleted\"");
}

TEST(TenantRecordJson, GoldenAndRules) {
  // The values follow the declaration order of the fields, which is also the order of the members
  // in the golden text.
  TenantRecord t{"t-1", "Acme", provision::TenantStatus::Deprovisioning, "plan", "cell-2", 0, "1970-01-01T00:00:00Z"};
  const std::string golden =
      R"({"id":"t-1","name":"Acme","status":"deprovisioning","planId":"plan","homeCell":"cell-2",)"
      R"("createdAtSecs":0,"createdAt":"1970-01-01T00:00:00Z"})";
  EXPECT_EQ(t.serialize(), golden);
  EXPECT_EQ(json::read<TenantRecord>(golden), t);
  // The five members up to homeCell are required and the two creation times are not. The array
  // form follows the same rule: five elements decode and four do not.
  EXPECT_TRUE(json::try_read<TenantRecord>(R"({"id":"t","name":"n","status":"active","planId":"p","homeCell":"c"})"));
  EXPECT_FALSE(json::try_read<TenantRecord>(R"({"id":"t","name":"n","status":"active","planId":"p"})"));
  // A status word outside the known set makes the whole record fail; there is no fallback value.
  EXPECT_FALSE(json::try_read<TenantRecord>(R"({"id":"t","name":"n","status":"closed","planId":"p","homeCell":"c"})"));
  EXPECT_TRUE(json::try_read<TenantRecord>(R"(["t","n","active","p","c"])"));
  EXPECT_FALSE(json::try_read<TenantRecord>(R"(["t","n","active","p"])"));
}

TEST(MigrationRecordJson, GoldenAndRules) {
  // The tenant and account ids stay unset on purpose: they are written as empty text, as are the
  // relay and source fields. Unlike the account's coexistence block, nothing is left out of this
  // record for being empty.
  MigrationRecord m;
  m.address = "ann@x.co";
  m.phase = MigrationPhase::Dual;
  m.history.push_back({MigrationPhase::Pending, 1, "1970-01-01T00:00:01Z", ""});
  EXPECT_EQ(m.serialize(),
            R"({"address":"ann@x.co","tenantId":"","accountId":"","phase":"dual","relayTo":"","relayHost":"",)"
            R"("sourceHost":"","sourceUser":"","watermarkModseq":0,"replayedThroughModseq":0,"updatedAtSecs":0,)"
            R"("updatedAt":"","history":[{"phase":"pending","atSecs":1,"at":"1970-01-01T00:00:01Z","note":""}]})");
  // The reason why a stored {} counts as no migration in a lookup: address and phase are required.
  EXPECT_FALSE(json::try_read<MigrationRecord>("{}"));
  // The shortest record that decodes. The history comes back empty and the numbers come back as 0.
  auto min = json::try_read<MigrationRecord>(R"({"address":"a@x","phase":"cutover"})");
  ASSERT_TRUE(min);
  EXPECT_TRUE(min->history.empty());
  EXPECT_EQ(min->watermark_modseq, 0u);
  // Phases are exact lower-case words. Neither a capital letter nor a number is accepted for one.
  EXPECT_FALSE(json::try_read<MigrationRecord>(R"({"address":"a@x","phase":"Cutover"})"));
  EXPECT_FALSE(json::try_read<MigrationRecord>(R"({"address":"a@x","phase":3})"));
  // In a history entry the note may be missing and reads as empty, but the time text is required.
  // One entry without it makes the whole record fail, as the last of these cases shows.
  auto no_note = json::try_read<MigrationRecord>(R"({"address":"a@x","phase":"dual","history":[{"phase":"dual","atSecs":2,"at":"t"}]})");
  ASSERT_TRUE(no_note);
  EXPECT_EQ(no_note->history.at(0).note, "");
  EXPECT_FALSE(json::try_read<MigrationRecord>(R"({"address":"a@x","phase":"dual","history":[{"phase":"dual","atSecs":2}]})"));
  // The indented form uses two spaces, keeps an empty history as [] on its own line and ends
  // without a newline.
  EXPECT_EQ(json::read<MigrationRecord>(R"({"address":"a@x","phase":"migrating"})").pretty(),
            "{\n  \"address\": \"a@x\",\n  \"tenantId\": \"\",\n  \"accountId\": \"\",\n  \"phase\": \"migrating\",\n"
            "  \"relayTo\": \"\",\n  \"relayHost\": \"\",\n  \"sourceHost\": \"\",\n  \"sourceUser\": \"\",\n"
            "  \"watermarkModseq\": 0,\n  \"replayedThroughModseq\": 0,\n  \"updatedAtSecs\": 0,\n"
            "  \"updatedAt\": \"\",\n  \"history\": []\n}");
}

struct EntryCase {
  const char* name;
  const char* text;
  int kind;  // 0 account, 1 group, -1 fails
};

TEST(AddressEntry, DecodeTable) {
  // The entity member selects the kind. Absent or "account" gives an account, "group" gives a
  // group, and "Group" fails. A group needs an owner and a known posting word, and has no array
  // form. The duplicate case differs from reading an account record directly, where a repeated
  // member fails: here the last status wins, even though the first, "nope", is not a status at
  // all.
  const EntryCase cases[] = {
      {"account", R"({"id":"i","tenantId":"t","address":"a@x","domain":"x","status":"active"})", 0},
      {"account with entity account",
       R"({"entity":"account","id":"i","tenantId":"t","address":"a@x","domain":"x","status":"active"})", 0},
      {"group", R"({"entity":"group","id":"g","tenantId":"t","address":"l@x","domain":"x","owner":"o"})", 1},
      {"group Group", R"({"entity":"Group","id":"g","tenantId":"t","address":"l@x","domain":"x","owner":"o"})", -1},
      {"group without owner", R"({"entity":"group","id":"g","tenantId":"t","address":"l@x","domain":"x"})", -1},
      {"group bad posting",
       R"({"entity":"group","id":"g","tenantId":"t","address":"l@x","domain":"x","owner":"o","posting":"closed"})", -1},
      {"group array form", R"(["group","g","t","l@x","x","","",[],"o"])", -1},
      {"account duplicate last wins",
       R"({"id":"i","tenantId":"t","address":"a@x","domain":"x","status":"nope","status":"active"})", 0},
      {"string", R"("a@x")", -1},
      {"number", "7", -1},
      {"not json", "{", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays at -1 if decode throws a DecodeError, which is the value the table uses for a failure.
    // An exception of another type is not caught and fails the test.
    int kind = -1;
    try {
      kind = group::AddressEntry::decode(c.text).is_group() ? 1 : 0;
    } catch (const json::DecodeError&) {
    }
    EXPECT_EQ(kind, c.kind);
  }
  auto g = group::AddressEntry::decode(
      R"({"entity":"group","id":"g","tenantId":"t","address":"l@x","domain":"x","owner":"o","posting":"membersOnly"})");
  EXPECT_EQ(g.group().posting, group::Posting::MembersOnly);
  // A group without a posting member reads as open, so older or shorter entries still decode.
  EXPECT_EQ(group::AddressEntry::decode(
                R"({"entity":"group","id":"g","tenantId":"t","address":"l@x","domain":"x","owner":"o"})")
                .group()
                .posting,
            group::Posting::Open);
}

TEST(TokenRecordJson, Rules) {
  // The expiry is a signed 64-bit whole number: -5 is accepted, and so is 9223372036854775807, but
  // one more fails, as does 1.5. The purpose must match in case. In the array the elements stand
  // in the order account id, address, purpose and expiry.
  const ReadCase cases[] = {
      {"valid", R"({"account_id":"a","address":"x@y","purpose":"ResetPassword","expires_at":-5})", true},
      {"purpose case", R"({"account_id":"a","address":"x@y","purpose":"resetpassword","expires_at":1})", false},
      {"expires 1.5", R"({"account_id":"a","address":"x@y","purpose":"ResetPassword","expires_at":1.5})", false},
      {"expires above i64", R"({"account_id":"a","address":"x@y","purpose":"ResetPassword","expires_at":9223372036854775808})", false},
      {"array", R"(["a","x@y","VerifyRecoveryAddress",9223372036854775807])", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::try_read<account::TokenRecord>(c.text).has_value(), c.decodes);
  }
}

TEST(InviteRecordJson, GoldenNullExpiryAndDebug) {
  // An invite without an expiry is written with an explicit null, unlike the account's
  // coexistence, which is left out when absent.
  invite::InviteRecord r{"a1b2c3", "t", "x.co", 5, std::nullopt, 3, 0, "hi", 100, {}};
  EXPECT_EQ(json::write(r),
            R"({"id":"a1b2c3","tenant_id":"t","domain":"x.co","quota_bytes":5,"expires_at":null,)"
            R"("max_uses":3,"used":0,"note":"hi","created_at":100})");
  // Both the id and the expiry may be missing: the id then reads as empty text and the expiry as
  // none. The creation time may be negative.
  auto no_expiry = json::read<invite::InviteRecord>(
      R"({"tenant_id":"t","domain":"x.co","quota_bytes":5,"max_uses":3,"used":0,"note":"","created_at":-1})");
  EXPECT_FALSE(no_expiry.expires_at);
  EXPECT_EQ(no_expiry.id, "");
  // max_uses is limited to 32 bits without a sign: 4294967296 is 2 to the power of 32, one more
  // than fits.
  EXPECT_FALSE(json::try_read<invite::InviteRecord>(
      R"({"tenant_id":"t","domain":"x.co","quota_bytes":5,"max_uses":4294967296,"used":0,"note":"","created_at":1})"));
  // The debug form lists the fields in the order of the JSON members but shows a missing expiry as
  // None.
  EXPECT_EQ(r.debug(),
            "InviteRecord { id: \"a1b2c3\", tenant_id: \"t\", domain: \"x.co\", quota_bytes: 5, expires_at: None, "
            "max_uses: 3, used: 0, note: \"hi\", created_at: 100 }");
}

// Reads a text as T and writes it again at once, without touching the record. Each instance has
// the same plain signature, so its address can stand in the table of cases below.
template <class T>
std::string rewritten(const std::string& text) {
  return json::write(json::read<T>(text));
}

// Members a newer writer added come back after the declared ones, in the
// order they came, when one of these records is read and written again.
TEST(RegistryRecordJson, UndeclaredMembersSurviveARewrite) {
  // A plain function pointer lets record types that share no base stand in one table. The group
  // uses a lambda without captures, which converts to such a pointer, because it is read through
  // the address entry's decode.
  struct Case {
    const char* name;
    std::string text;
    std::string (*rewrite)(const std::string&);
    std::string want;
  };
  // The undeclared members are placed ahead of or between declared ones, so the expected texts
  // show them moving to the end: in the binding, moved stands before epoch in the input and after
  // deleted in the output. Declared members missing from the input appear with their defaults, as
  // the cell's empty addresses and zero counts do.
  const Case cases[] = {
      {"cell", R"({"zone":{"b":[1,null],"a":"x"},"id":"c1","status":"down","v":2})", &rewritten<cells::CellRecord>,
       R"({"id":"c1","status":"down","smtp":"","https":"","imap":"","pop3":"","sieve":"","download":"",)"
       R"("mailboxes":0,"capacity":0,"updated_ms":0,"zone":{"b":[1,null],"a":"x"},"v":2})"},
      {"binding", R"({"tenant":"x.co","cell":"c1","moved":{"from":"c0"},"epoch":3})", &rewritten<cells::Binding>,
       R"({"tenant":"x.co","cell":"c1","epoch":3,"updated_ms":0,"deleted":false,"moved":{"from":"c0"}})"},
      {"group", R"({"entity":"group","zeta":1,"id":"g","tenantId":"t","address":"l@x","domain":"x","owner":"o",)"
                R"("alpha":[true]})",
       [](const std::string& t) { return json::write(group::AddressEntry::decode(t).group()); },
       R"({"entity":"group","id":"g","tenantId":"t","address":"l@x","domain":"x","domainId":"","displayName":"",)"
       R"("members":[],"owner":"o","posting":"open","createdAtSecs":0,"createdAt":"","zeta":1,"alpha":[true]})"},
      {"invite", R"({"tenant_id":"t","domain":"x.co","quota_bytes":5,"max_uses":3,"used":1,"note":"",)"
                 R"("redeemed_by":["a@x"],"created_at":9})",
       &rewritten<invite::InviteRecord>,
       R"({"id":"","tenant_id":"t","domain":"x.co","quota_bytes":5,"expires_at":null,"max_uses":3,"used":1,)"
       R"("note":"","created_at":9,"redeemed_by":["a@x"]})"},
      {"webhook delivery", R"({"id":"d","endpoint_id":"e","event":"DomainCreated","payload":"{}","attempts":2,)"
                           R"("due_ms":5,"lease_until_ms":6,"occurred_ms":4,"last_error":"timeout"})",
       &rewritten<webhooks::Delivery>,
       R"({"id":"d","endpoint_id":"e","event":"DomainCreated","payload":"{}","attempts":2,"due_ms":5,)"
       R"("lease_until_ms":6,"occurred_ms":4,"last_error":"timeout"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rewrite(c.text), c.want);
    // A second pass over the result must change nothing, so repeated rewrites neither reorder nor
    // double the members that were kept.
    EXPECT_EQ(c.rewrite(c.want), c.want);
  }
}

}  // namespace
}  // namespace tolvin::admin
