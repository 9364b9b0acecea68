// The rules every key shares: the length of each builder's fixed bytes, the
// refusal of 00 bytes and over-long keys at the one segment check, the range
// function, the parsers, and the orders and ranges the scans rely on.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "runs.hpp"

// Off the cluster: key layouts, tokenizers and blob stores open no database.
TOLVIN_NOT_ON_CLUSTER("Builders/*");

namespace tolvin::store {
namespace {

using namespace std::string_literals;
using testing::h16;
using testing::h32;
using testing::hx;
using testing::kH32Hex;
using testing::thrown_kind;
using K = Keyspace;
using sv = std::string_view;

// One text argument of one builder, the others empty; other = the bytes of
// the key besides that text.
struct Seg {
  // Becomes the last part of the gtest test name through seg_name, so it must be unique in the
  // table and keep to letters, digits and underscores; gtest rejects duplicates.
  const char* name;
  // Builds the whole key around the one text it is given. The view need only live for the call,
  // because the key comes back as an owned string.
  std::function<std::string(sv)> build;
  // Counts words, 00 separators, fixed-width numbers and raw hashes. For the message row it is 27:
  // "t", 00 and the 00 after the tenant make 3, "acct", 00 and the 00 after the account 6, "mbox",
  // 00 and the 00 after the mailbox 6, "uid" and 00 make 4, and the uid takes 8. Three texts of 3
  // bytes then give the 36 that KeyShape expects.
  size_t other;
};

// The builder call must spell its text argument as s, since that is the lambda's parameter name.
// The lambda captures nothing, so the other arguments have to be constants or calls such as h32()
// that need no local variable.
#define SEG(label, other, ...) \
  Seg { label, [](sv s) { return __VA_ARGS__; }, other }

// A builder with several texts gets a row per text under test, so a failure points at one
// argument. A new row needs its fixed length counted by hand, hashes and numbers included, because
// the limit tests size their input from it. The builders take empty texts here without complaint,
// although the parsers below refuse keys with empty segments.
const std::vector<Seg> kSegments = {
    SEG("tenant_root", 2, K::tenant_root(s)),
    SEG("tenant_prefix", 3, K::tenant_prefix(s)),
    SEG("account_tenant", 8, K::account(s, "")),
    SEG("account_account", 8, K::account("", s)),
    SEG("account_mbox_prefix_tenant", 14, K::account_mbox_prefix(s, "")),
    SEG("account_mbox_prefix_account", 14, K::account_mbox_prefix("", s)),
    SEG("mailbox_tenant", 14, K::mailbox(s, "", "")),
    SEG("mailbox_account", 14, K::mailbox("", s, "")),
    SEG("mailbox_mailbox", 14, K::mailbox("", "", s)),
    SEG("state_tenant", 15, K::state(s, "", "")),
    SEG("state_name", 15, K::state("", "", s)),
    SEG("quota_account", 14, K::quota("", s)),
    SEG("email_change_account", 22, K::email_change("", s, 1, 0)),
    SEG("email_change_prefix_tenant", 13, K::email_change_prefix(s, "")),
    SEG("append_token_token", 16, K::append_token("", "", s)),
    SEG("append_token_account", 16, K::append_token("", s, "")),
    SEG("append_token_prefix_bytes", 16, K::append_token_prefix("", "", s)),
    SEG("shared_with_owner", 17, K::shared_with("", "", s, "")),
    SEG("shared_with_mailbox", 17, K::shared_with("", "", "", s)),
    SEG("shared_with_prefix_account", 16, K::shared_with_prefix("", s)),
    SEG("undelete_tenant", 31, K::undelete(s, "", 1, 2)),
    SEG("undelete_prefix_account", 15, K::undelete_prefix("", s)),
    SEG("message_mailbox", 27, K::message("", "", s, 5)),
    SEG("message_tenant", 27, K::message(s, "", "", 5)),
    SEG("message_uid_prefix_mailbox", 19, K::message_uid_prefix("", "", s)),
    SEG("uid_counter_mailbox", 22, K::uid_counter("", "", s)),
    SEG("message_count_mailbox", 20, K::message_count("", "", s)),
    SEG("message_flags_mailbox", 29, K::message_flags("", "", s, 1)),
    SEG("message_modseq_mailbox", 30, K::message_modseq("", "", s, 1)),
    SEG("message_thread_mailbox", 30, K::message_thread("", "", s, 1)),
    SEG("message_thread_prefix_mailbox", 22, K::message_thread_prefix("", "", s)),
    SEG("expunge_log_mailbox", 28, K::expunge_log("", "", s, 1)),
    SEG("mailbox_acl_grantee", 19, K::mailbox_acl("", "", "", s)),
    SEG("mailbox_acl_mailbox", 19, K::mailbox_acl("", "", s, "")),
    SEG("mailbox_acl_prefix_mailbox", 19, K::mailbox_acl_prefix("", "", s)),
    SEG("prov_addr", 10, K::prov_addr(s)),
    SEG("prov_account_tenant", 11, K::prov_account(s, "")),
    SEG("prov_account_address", 11, K::prov_account("", s)),
    SEG("prov_account_prefix", 11, K::prov_account_prefix(s)),
    SEG("prov_account_id", 12, K::prov_account_id(s)),
    SEG("prov_tenant", 12, K::prov_tenant(s)),
    SEG("prov_tenant_name", 16, K::prov_tenant_name(s)),
    SEG("prov_migration", 15, K::prov_migration(s)),
    SEG("prov_group_prefix", 12, K::prov_group_prefix(s)),
    SEG("prov_delegation_tenant_prefix", 18, K::prov_delegation_tenant_prefix(s)),
    SEG("prov_sieve", 11, K::prov_sieve(s)),
    SEG("prov_sieve_active", 17, K::prov_sieve_active(s)),
    SEG("prov_sieve_script_owner", 18, K::prov_sieve_script(s, "")),
    SEG("prov_sieve_script_name", 18, K::prov_sieve_script("", s)),
    SEG("prov_sieve_script_prefix", 18, K::prov_sieve_script_prefix(s)),
    SEG("prov_cred", 10, K::prov_cred(s)),
    SEG("prov_totp", 10, K::prov_totp(s)),
    SEG("prov_totp_recovery_prefix", 13, K::prov_totp_recovery_prefix(s)),
    SEG("prov_recovery", 14, K::prov_recovery(s)),
    SEG("prov_authfail", 14, K::prov_authfail(s)),
    SEG("prov_session_prefix", 14, K::prov_session_prefix(s)),
    SEG("app_password_prefix", 12, K::app_password_prefix(s)),
    SEG("domain_tenant", 7, K::domain(s, "")),
    SEG("domain_domain", 7, K::domain("", s)),
    SEG("domain_index", 7, K::domain_index(s)),
    SEG("domain_by_id", 10, K::domain_by_id(s)),
    SEG("cell_record", 6, K::cell_record(s)),
    SEG("cell_domain", 12, K::cell_domain(s)),
    SEG("domain_pause", 10, K::domain_pause(s)),
    SEG("webhook_delivery", 14, K::webhook_delivery(1, s)),
    SEG("upload_id", 13, K::upload("", "", s)),
    SEG("upload_staged_account", 18, K::upload_staged("", s)),
    SEG("queue_entry", 15, K::queue_entry(1, s)),
    SEG("queue_inflight", 11, K::queue_inflight(s)),
    SEG("dsn_due", 6, K::dsn_due(s)),
    SEG("audit", 6, K::audit(s)),
    SEG("account_link_account", 53, K::account_link("", s, 1, h32())),
    SEG("account_links_prefix_tenant", 11, K::account_links_prefix(s, "")),
    SEG("download_audit_prefix_account", 47, K::download_audit_prefix("", s, h32())),
    SEG("alarm_at_tenant", 11, K::alarm_at(s, "", "", "")),
    SEG("alarm_at_object", 11, K::alarm_at("", "", "", s)),
    SEG("alarm_due_collection", 21, K::alarm_due(1, "", "", s, "")),
    SEG("alarm_due_object", 21, K::alarm_due(1, "", "", "", s)),
    SEG("dmarc_report_domain", 19, K::dmarc_report("", s, 1, "")),
    SEG("dmarc_report_id", 19, K::dmarc_report("", "", 1, s)),
    SEG("dmarc_domain_prefix_domain", 10, K::dmarc_domain_prefix("", s)),
    SEG("tlsrpt_report_domain", 20, K::tlsrpt_report("", s, 1, "")),
    SEG("tlsrpt_report_id", 20, K::tlsrpt_report("", "", 1, s)),
    SEG("tlsrpt_domain_prefix_domain", 11, K::tlsrpt_domain_prefix("", s)),
    SEG("arf_complaint_domain", 17, K::arf_complaint("", s, 1, "")),
    SEG("arf_complaint_id", 17, K::arf_complaint("", "", 1, s)),
    SEG("arf_domain_prefix_domain", 8, K::arf_domain_prefix("", s)),
    SEG("arf_tenant_prefix", 7, K::arf_tenant_prefix(s)),
    SEG("dns_key_zone", 11, K::dns_key("", s)),
    SEG("dkim_key_domain", 12, K::dkim_key("", s)),
    SEG("meter_tenant", 20, K::meter(s, "", 0)),
    SEG("meter_name", 20, K::meter("", s, 0)),
    SEG("meter_stock_tenant", 24, K::meter_stock(s, 0)),
    SEG("usage_period_period", 9, K::usage_period("", s)),
    SEG("dav_collection_kind", 10, K::dav_collection("", "", s, "")),
    SEG("dav_collection_collection", 10, K::dav_collection("", "", "", s)),
    SEG("dav_collection_prefix_kind", 10, K::dav_collection_prefix("", "", s)),
    SEG("dav_object_name", 15, K::dav_object("", "", "", "", s)),
    SEG("dav_object_prefix_collection", 15, K::dav_object_prefix("", "", "", s)),
    SEG("dav_object_chunk_name", 24, K::dav_object_chunk("", "", "", "", s, 1)),
    SEG("dav_object_chunk_prefix_name", 20, K::dav_object_chunk_prefix("", "", "", "", s)),
    SEG("dav_object_data_prefix_collection", 19, K::dav_object_data_prefix("", "", "", s)),
    SEG("dav_change_collection", 27, K::dav_change("", "", "", s, 1)),
    SEG("dav_synctoken_collection", 20, K::dav_synctoken("", "", "", s)),
    SEG("dav_count_collection", 16, K::dav_count("", "", "", s)),
    SEG("thread_msgid_account", 30, K::thread_msgid("", s, h16())),
    SEG("thread_member_prefix_thread", 14, K::thread_member_prefix("", "", s)),
    SEG("thread_member_thread", 30, K::thread_member("", "", s, 0, 0, "")),
    SEG("thread_member_mailbox", 30, K::thread_member("", "", "", 0, 0, s)),
    SEG("thread_alias_thread", 17, K::thread_alias("", "", s)),
    SEG("fts_posting_term", 23, K::fts_posting("", "", s, "", 1)),
    SEG("fts_posting_mailbox", 23, K::fts_posting("", "", "", s, 1)),
    SEG("fts_term_prefix_term", 14, K::fts_term_prefix("", "", s)),
    SEG("fts_forward_mailbox", 22, K::fts_forward("", "", s, 1)),
    SEG("spam_token_token", 12, K::spam_token("", s)),
    SEG("spam_token_prefix_tenant", 12, K::spam_token_prefix(s)),
    SEG("spam_corpus_tenant", 17, K::spam_corpus(s)),
    SEG("spam_generation_tenant", 16, K::spam_generation(s)),
    SEG("spam_overlay_account_account", 14, K::spam_overlay_account("", s)),
    SEG("spam_overlay_accounts_prefix_tenant", 14, K::spam_overlay_accounts_prefix(s)),
    SEG("spam_account_token_token", 18, K::spam_account_token("", "", s)),
    SEG("spam_account_token_prefix_account", 18, K::spam_account_token_prefix("", s)),
    // 19 fixed bytes and the 32 raw bytes of the hash.
    SEG("spam_mark_account", 51, K::spam_mark("", s, h32())),
    SEG("correspondent_prefix_account", 14, K::correspondent_prefix("", s)),
};

// Without a name generator gtest would number the rows, and a failure would show an index into
// kSegments instead of the builder and argument.
std::string seg_name(const ::testing::TestParamInfo<Seg>& info) { return info.param.name; }

// Holds no state; it exists to give the four tests below a row of kSegments through GetParam().
class Segment : public ::testing::TestWithParam<Seg> {};

// One byte in must mean one byte more, so a text that is escaped, length-prefixed or written twice
// shows up here. For the mailbox_tenant row, "x" gives 14 + 1 = 15 bytes. When a row's count is
// wrong the limit tests fail as well, so read this result first.
TEST_P(Segment, AddsOnlyItsOwnBytes) { EXPECT_EQ(GetParam().build("x").size(), GetParam().other + 1); }

// 00 separates the segments, so a text holding one could pass for two: tenant "a", 00, "b" would
// read back as tenant "a" followed by a different word.
TEST_P(Segment, HoldingA00ByteIsRefused) {
  // Puts the 00 in the middle, alone and last. The s suffix is needed because a plain literal
  // converted to std::string would stop at the first 00, leaving "a", an empty text and "ab", none
  // of which should be refused.
  for (const std::string& bad : {"a\0b"s, "\0"s, "ab\0"s}) {
    SCOPED_TRACE(testing::show(bad));
    std::string text;
    EXPECT_EQ(thrown_kind([&] { GetParam().build(bad); }, &text), StoreError::Kind::Invalid);
    // rfind with position 0 can match at the very start and nowhere else, so this is a starts-with
    // test. What follows the colon is left unchecked, and the failure output prints the whole
    // message.
    EXPECT_EQ(text.rfind("invalid argument: key segment holds a 00 byte: ", 0), 0u) << text;
  }
}

TEST_P(Segment, MakingAKeyOfTheLimitIsAccepted) {
  // Fills the key to exactly the limit. For a row with 14 fixed bytes and the 10000-byte limit,
  // the text is 9986 bytes long.
  std::string longest(kMaxKeyBytes - GetParam().other, 'x');
  std::string key = GetParam().build(longest);
  EXPECT_EQ(key.size(), kMaxKeyBytes);
  EXPECT_NE(key.find(longest), std::string::npos);  // copied whole, not cut
}

TEST_P(Segment, MakingAKeyPastTheLimitIsRefused) {
  // One byte more than the longest accepted text, so the boundary is pinned from both sides.
  std::string too_long(kMaxKeyBytes + 1 - GetParam().other, 'x');
  std::string text;
  EXPECT_EQ(thrown_kind([&] { GetParam().build(too_long); }, &text), StoreError::Kind::Invalid);
  // The size reported is that of the finished key, not of the text, so a builder has to count the
  // numbers and hashes that follow its text too. Both figures are written out here, so a change to
  // kMaxKeyBytes must change this string as well.
  EXPECT_EQ(text, "invalid argument: key of 10001 bytes exceeds the 10000-byte limit");
}

// The word Builders is also what the TOLVIN_NOT_ON_CLUSTER pattern near the top matches; rename
// the two together.
INSTANTIATE_TEST_SUITE_P(Builders, Segment, ::testing::ValuesIn(kSegments), seg_name);

TEST(MailboxScanSkip, BoundsTheMailboxKeyNotItself) {
  // A range bound: the mailbox key may reach the limit, the bound is 2 more.
  std::string longest(kMaxKeyBytes - 14, 'x');
  // The mailbox key is 14 + 9986 = 10000 bytes, and the bound appends 00 FF, which makes 10002.
  // Applying the limit to the bound itself would make the longest legal mailbox name impossible to
  // skip in a scan.
  EXPECT_EQ(K::mailbox_scan_skip("", "", longest).size(), kMaxKeyBytes + 2);
  // One more byte takes the mailbox key itself to 10001, so the limit still holds for the part
  // that names a real key.
  EXPECT_EQ(thrown_kind([&] { K::mailbox_scan_skip("", "", longest + "x"); }), StoreError::Kind::Invalid);
  EXPECT_EQ(thrown_kind([&] { K::mailbox_scan_skip("", "", "a\0b"s); }), StoreError::Kind::Invalid);
}

// The ban on 00 applies to texts. A digest has a fixed width and is found by position, so it is
// written raw, and refusing 00 in it would reject ordinary hashes.
TEST(Digests, MayHoldAnyByte) {
  // The braces zero every byte; without them the contents would be indeterminate.
  Hash32 zeros{};
  EXPECT_BYTES(K::blob(zeros), "blob\0"s + std::string(32, '\0'));
  Hash32 ffs;
  ffs.fill(0xFF);
  EXPECT_BYTES(K::download_link(ffs), "dl\0"s + std::string(32, '\xFF'));
}

// ---------------------------------------------------------------- prefix_end

TEST(PrefixEnd, RaisesTheLastByteBelowFF) {
  // The end is the prefix with its trailing FF bytes dropped and the last remaining byte raised by
  // one: 00 FF becomes 01, and "a" FF FF FF becomes "b". Raising a byte without dropping the FFs
  // after it would let in keys beyond the family. An empty or all-FF prefix has no byte to raise,
  // and the answer is the single byte FF.
  struct Case {
    std::string prefix, end;
  };
  const std::vector<Case> cases = {
      {"", hx("ff")},
      {hx("ff"), hx("ff")},
      {hx("ff ff"), hx("ff")},
      {hx("ff ff ff ff"), hx("ff")},
      {hx("00"), hx("01")},
      {hx("00 00"), hx("00 01")},
      {hx("00 ff"), hx("01")},
      {hx("fe"), hx("ff")},
      {"t\0"s, "t\x01"s},
      {"ab\0"s, "ab\x01"s},
      {"a"s + hx("fe ff"), "a"s + hx("ff")},
      {"a"s + hx("ff"), "b"},
      {"a"s + hx("ff ff ff"), "b"},
      {"a"s + hx("7f"), "a"s + hx("80")},
      {"cells/", "cells0"},
      {"prov\0token"s, "prov\0tokeo"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::show(c.prefix));
    EXPECT_BYTES(K::prefix_end(c.prefix), c.end);
  }
}

// ---------------------------------------------------------------- parsers

TEST(ParseMailboxKey, AcceptsEveryKeyInsideAMailbox) {
  // The result that the cases with Ten, Acc and Mbx share. It shows that the parser stops at the
  // 00 after the mailbox: a uid, a counter word or even a lone FF, which is not UTF-8, may follow
  // without changing the triple.
  const MailboxTriple ten{"Ten", "Acc", "Mbx"};
  struct Case {
    const char* name;
    std::string key;
    MailboxTriple want;
  };
  // When adding literals, mind that \0 followed by a digit from 0 to 7 is read as one longer octal
  // escape, and that \x swallows every hex digit after it. Split the literal in two where such a
  // character has to follow.
  const std::vector<Case> cases = {
      {"mailbox root", "t\0Ten\0acct\0Acc\0mbox\0Mbx"s, ten},
      {"message record", "t\0Ten\0acct\0Acc\0mbox\0Mbx\0uid\0"s + hx("0000000000000005"), ten},
      {"counter", "t\0Ten\0acct\0Acc\0mbox\0Mbx\0count"s, ten},
      {"scan skip", "t\0Ten\0acct\0Acc\0mbox\0Mbx\0\xFF"s, ten},
      {"non-ascii", "t\0T\xC3\xA9n\0acct\0\xC3\xBC@x\0mbox\0\xE5\x8F\x97"s, {"Tén", "ü@x", "受"}},
      {"one-byte texts", "t\0T\0acct\0A\0mbox\0M\0"s, {"T", "A", "M"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(K::parse_mailbox_key(c.key), c.want);
  }
}

TEST(ParseMailboxKey, RefusesEverythingElse) {
  // Each key breaks one rule: the words must match exactly, so neither "acc" nor "accts" will do,
  // the three texts must be non-empty, and they must be valid UTF-8. The last row ends after two
  // bytes of a three-byte character. Refusal is an empty optional and not an exception, so a scan
  // can step over keys of other families.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty key", ""},
      {"first segment only", "t"},
      {"tenant without its 00", "t\0Ten"s},
      {"nothing after the tenant", "t\0Ten\0"s},
      {"account key", "t\0Ten\0acct\0Acc"s},
      {"account quota", "t\0Ten\0acct\0Acc\0quota"s},
      {"mbox without its 00", "t\0Ten\0acct\0Acc\0mbox"s},
      {"empty mailbox", "t\0Ten\0acct\0Acc\0mbox\0"s},
      {"empty mailbox then more", "t\0Ten\0acct\0Acc\0mbox\0\0uid"s},
      {"empty tenant", "t\0\0acct\0Acc\0mbox\0Mbx"s},
      {"empty account", "t\0Ten\0acct\0\0mbox\0Mbx"s},
      {"second word acc", "t\0Ten\0acc\0Acc\0mbox\0Mbx"s},
      {"second word accts", "t\0Ten\0accts\0Acc\0mbox\0Mbx"s},
      {"third word mboxes", "t\0Ten\0acct\0Acc\0mboxes\0Mbx"s},
      {"first segment tt", "tt\0Ten\0acct\0Acc\0mbox\0Mbx"s},
      {"registry key", "prov\0addr\0a@x"s},
      {"tenant not utf-8", "t\0T\xFFn\0acct\0Acc\0mbox\0Mbx"s},
      {"account not utf-8", "t\0Ten\0acct\0\xC3\0mbox\0Mbx"s},
      {"mailbox not utf-8", "t\0Ten\0acct\0Acc\0mbox\0\xE5\x8F"s},
  };
  for (const auto& [name, key] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(K::parse_mailbox_key(key), std::nullopt);
  }
}

TEST(ParseSharedWith, ReadsOwnerAndMailbox) {
  const std::string prefix = "t\0Ten\0acct\0Acc\0shared\0"s;
  // The cases pass 22 as a literal offset, so a changed prefix has to stop the test here before
  // they all fail for a misleading reason. It is the 16 fixed bytes of shared_with_prefix plus 3
  // for each of the two texts.
  ASSERT_EQ(prefix.size(), 22u);
  struct Case {
    const char* name;
    std::string key;
    size_t offset;
    std::optional<SharedWithKey> want;
  };
  // The owner ends at the first 00 after the offset and the mailbox is all that remains, so "own",
  // 00, "Mb", 00, "x" gives the mailbox "Mb", 00, "x" and is not split again. Both parts must be
  // non-empty and valid UTF-8. A key shorter than the offset gives nullopt rather than an
  // out-of-range error.
  const std::vector<Case> cases = {
      {"ordinary", prefix + "own@x\0Mbx"s, 22, SharedWithKey{"own@x", "Mbx"}},
      {"mailbox holding 00 stays whole", prefix + "own\0Mb\0x"s, 22, SharedWithKey{"own", "Mb\0x"s}},
      {"non-ascii", prefix + "\xC3\xBC@x\0\xE5\x8F\x97"s, 22, SharedWithKey{"ü@x", "受"}},
      {"ends after the owner's 00", prefix + "own\0"s, 22, std::nullopt},
      {"empty owner", prefix + "\0Mbx"s, 22, std::nullopt},
      {"no 00 after the owner", prefix + "own"s, 22, std::nullopt},
      {"nothing after the offset", prefix, 22, std::nullopt},
      {"key shorter than the offset", "t\0Ten"s, 22, std::nullopt},
      {"owner not utf-8", prefix + "\xFF\0Mbx"s, 22, std::nullopt},
      {"mailbox not utf-8", prefix + "own\0\xC3"s, 22, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(K::parse_shared_with(c.key, c.offset), c.want);
  }
}

TEST(ParseBlobGc, ReadsDueAndSha) {
  // The 32 raw bytes behind h32(), so a parsed key can be compared with the Hash32 directly.
  const std::string sha = hx(kH32Hex);
  struct Case {
    const char* name;
    std::string key;
    std::optional<BlobGcKey> want;
  };
  // The layout is 7 bytes of "blobgc" and 00, 8 of big-endian due time, a 00 at index 15 and 32 of
  // hash, 48 in all. The fields have to be cut by position: due 0x100000000 is 00 00 00 01 00 00
  // 00 00, and splitting at 00 bytes would tear it apart. The length must match exactly, hence the
  // rows of 47 and 49 bytes.
  const std::vector<Case> cases = {
      {"ordinary", "blobgc\0"s + hx("0102030405060708 00") + sha, BlobGcKey{0x0102030405060708, h32()}},
      {"due holding 00 bytes", "blobgc\0"s + hx("0000000100000000 00") + sha, BlobGcKey{0x100000000, h32()}},
      {"due max", "blobgc\0"s + hx("ffffffffffffffff 00") + sha,
       BlobGcKey{std::numeric_limits<uint64_t>::max(), h32()}},
      {"byte 15 is 01", "blobgc\0"s + hx("0102030405060708 01") + sha, std::nullopt},
      {"49 bytes", "blobgc\0"s + hx("0102030405060708 00") + sha + "x", std::nullopt},
      {"47 bytes", "blobgc\0"s + hx("0102030405060708 00") + sha.substr(1), std::nullopt},
      {"begins blobgd", "blobgd\0"s + hx("0102030405060708 00") + sha, std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(K::parse_blob_gc(c.key), c.want);
  }
}

TEST(ParseUploadDue, ReadsThreeSegmentsAfterTheDueTime) {
  const std::string head = "uplgc\0"s;
  struct Case {
    const char* name;
    std::string key;
    std::optional<UploadDueKey> want;
  };
  // The due time fills bytes 6 to 13, byte 14 is 00, and from byte 15 there must be exactly three
  // non-empty UTF-8 texts. Unlike in parse_shared_with, a further 00 is refused and not kept in
  // the last text. The due time is plain two's complement, so FF..FE reads as -2, and in key order
  // negative times come after the positive ones.
  const std::vector<Case> cases = {
      {"ordinary", head + hx("0000018f00000000 00") + "Ten\0Acc\0up1"s,
       UploadDueKey{"Ten", "Acc", 0x18f00000000, "up1"}},
      {"due holding 00 bytes", head + hx("0000000000000100 00") + "T\0A\0U"s, UploadDueKey{"T", "A", 256, "U"}},
      {"negative due", head + hx("fffffffffffffffe 00") + "T\0A\0U"s, UploadDueKey{"T", "A", -2, "U"}},
      {"non-ascii", head + hx("0000000000000001 00") + "T\xC3\xA9n\0A\0U"s, UploadDueKey{"Tén", "A", 1, "U"}},
      {"fourth segment", head + hx("0000000000000001 00") + "Ten\0Acc\0up1\0x"s, std::nullopt},
      {"two segments", head + hx("0000000000000001 00") + "Ten\0Acc"s, std::nullopt},
      {"empty tenant", head + hx("0000000000000001 00") + "\0Acc\0up1"s, std::nullopt},
      {"empty account", head + hx("0000000000000001 00") + "Ten\0\0up1"s, std::nullopt},
      {"empty upload id", head + hx("0000000000000001 00") + "Ten\0Acc\0"s, std::nullopt},
      {"upload id not utf-8", head + hx("0000000000000001 00") + "Ten\0Acc\0\xFF"s, std::nullopt},
      {"byte 14 not 00", head + hx("0000000000000001 01") + "Ten\0Acc\0up1"s, std::nullopt},
      {"15 bytes, no segments", head + hx("0000000000000001 00"), std::nullopt},
      {"14 bytes", head + hx("0000000000000001"), std::nullopt},
      {"other prefix", "uplgd\0"s + hx("0000000000000001 00") + "Ten\0Acc\0up1"s, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(K::parse_upload_due(c.key), c.want);
  }
}

TEST(ParseDownloadLink, ReadsTheIdOfA35ByteKey) {
  const std::string id = hx(kH32Hex);
  // 3 bytes of "dl" and 00 plus 32 of id make the 35. The refusals that follow try 36 and 34
  // bytes, a wrong letter and a third byte that is not 00.
  EXPECT_EQ(K::parse_download_link("dl\0"s + id), h32());
  EXPECT_EQ(K::parse_download_link("dl\0"s + id + "x"), std::nullopt);
  EXPECT_EQ(K::parse_download_link("dl\0"s + id.substr(1)), std::nullopt);
  EXPECT_EQ(K::parse_download_link("dm\0"s + id), std::nullopt);
  EXPECT_EQ(K::parse_download_link("dl\x01"s + id), std::nullopt);
}

TEST(ParseAccountLink, ReadsTheLast32BytesAfterA00) {
  // The parser reads from the end: the last 32 bytes are the id and the byte before them must be
  // 00, so 33 bytes is the shortest key accepted. The account_links_prefix range also returns
  // audit rows, and this check is what tells them apart. With two bytes after the id, the last 32
  // start two bytes into it, and the byte before them is the id's second byte, not the separator.
  const std::string id = hx(kH32Hex);
  EXPECT_EQ(K::parse_account_link("\0"s + id), h32());
  EXPECT_EQ(K::parse_account_link("t\0Ten\0acct\0Acc\0dl\0"s + hx("0000000000000001 00") + id), h32());
  // The prefix is not checked.
  EXPECT_EQ(K::parse_account_link("anything\0"s + id), h32());
  EXPECT_EQ(K::parse_account_link(id), std::nullopt);
  EXPECT_EQ(K::parse_account_link("\x01"s + id), std::nullopt);
  // An audit row of the same owner range: 00 then the id, then more bytes.
  EXPECT_EQ(K::parse_account_link("t\0Ten\0acct\0Acc\0dlaud\0"s + id + "\x01\x02"s), std::nullopt);
}

TEST(ParseThreadMember, ReadsOrderUidAndMailbox) {
  const std::string prefix = "t\0Ten\0acct\0Acc\0thr\0T1\0"s;
  // Guards the literal offset of the cases: 14 fixed bytes, 3 for the tenant, 3 for the account
  // and 2 for the thread.
  ASSERT_EQ(prefix.size(), 22u);
  struct Case {
    const char* name;
    std::string key;
    size_t offset;
    std::optional<ThreadMemberKey> want;
  };
  // After the offset come 8 bytes of order, 8 of uid, then the mailbox to the end of the key. The
  // order is stored with its top bit flipped: the minimum becomes 00..00, -1 becomes 7F FF..FF and
  // 0 becomes 80 00..00, so that byte order agrees with signed order. Exactly 16 bytes after the
  // offset means an empty mailbox and is refused, as is an offset beyond the end.
  const std::vector<Case> cases = {
      {"ordinary", prefix + hx("8102030405060708 1112131415161718") + "Mbx", 22,
       ThreadMemberKey{0x0102030405060708, 0x1112131415161718, "Mbx"}},
      {"order -1", prefix + hx("7fffffffffffffff 0000000000000002") + "Mbx", 22, ThreadMemberKey{-1, 2, "Mbx"}},
      {"order min", prefix + hx("0000000000000000 0000000000000000") + "M", 22,
       ThreadMemberKey{std::numeric_limits<int64_t>::min(), 0, "M"}},
      {"mailbox holding 00", prefix + hx("8000000000000000 0000000000000001") + "Mb\0x"s, 22,
       ThreadMemberKey{0, 1, "Mb\0x"s}},
      {"empty mailbox", prefix + hx("8000000000000000 0000000000000001"), 22, std::nullopt},
      {"mailbox not utf-8", prefix + hx("8000000000000000 0000000000000001 ff"), 22, std::nullopt},
      {"15 bytes after the offset", prefix + hx("8000000000000000 00000000000000"), 22, std::nullopt},
      {"offset past the key", prefix, 40, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(K::parse_thread_member(c.key, c.offset), c.want);
  }
}

TEST(ParseThreadMember, ReadsBackWhatTheBuilderWrote) {
  // Taking the offset from the prefix builder, not from a literal, also proves that thread_member
  // begins with as many bytes as thread_member_prefix writes.
  const std::string prefix = K::thread_member_prefix("Ten", "Acc", "T1");
  // Both extremes and the values around zero, where a mistake in flipping the sign bit would show.
  for (int64_t order : {std::numeric_limits<int64_t>::min(), int64_t{-1}, int64_t{0}, int64_t{7},
                        std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(order);
    auto got = K::parse_thread_member(K::thread_member("Ten", "Acc", "T1", order, 42, "受信"), prefix.size());
    // The extra parentheses keep the commas inside the braces from being taken as separate macro
    // arguments.
    EXPECT_EQ(got, (ThreadMemberKey{order, 42, "受信"}));
  }
}

// ---------------------------------------------------------------- orders and ranges

TEST(KeyOrder, FollowsTheNumbersAndTheMailboxes) {
  struct Case {
    const char* name;
    std::string lower, higher;
  };
  // The scan skip bound is the mailbox key plus 00 FF. It sorts above "Mbx", 00, "uid" and its
  // other inner keys because FF is above any letter, yet below "Mbx2" because 00 is below "2". A
  // scan resuming there misses no mailbox. The pair 255 and 256 needs big-endian numbers: 00 00 00
  // FF is below 00 00 01 00, while little-endian bytes would sort the other way round.
  const std::vector<Case> cases = {
      {"change seq then sub", K::email_change("T", "A", 5, 0), K::email_change("T", "A", 5, 2)},
      {"change sub then next seq", K::email_change("T", "A", 5, 255), K::email_change("T", "A", 6, 0)},
      {"scan skip after the mailbox's grants", K::mailbox_acl("T", "A", "Mbx", "zz"), K::mailbox_scan_skip("T", "A", "Mbx")},
      {"scan skip after the mailbox's messages", K::message("T", "A", "Mbx", ~uint64_t{0}),
       K::mailbox_scan_skip("T", "A", "Mbx")},
      {"scan skip after the uid counter", K::uid_counter("T", "A", "Mbx"), K::mailbox_scan_skip("T", "A", "Mbx")},
      {"scan skip before a longer name", K::mailbox_scan_skip("T", "A", "Mbx"), K::mailbox("T", "A", "Mbx2")},
      {"scan skip before a longer name's messages", K::mailbox_scan_skip("T", "A", "Mbx"),
       K::message("T", "A", "Mbx2", 0)},
      {"thread order -1 before 0", K::thread_member("T", "A", "t", -1, 9, "M"), K::thread_member("T", "A", "t", 0, 0, "M")},
      {"thread order min first", K::thread_member("T", "A", "t", std::numeric_limits<int64_t>::min(), 9, "M"),
       K::thread_member("T", "A", "t", -1, 0, "M")},
      {"meter day 99 before 100", K::meter("T", "msgs_in", 99), K::meter("T", "msgs_in", 100)},
      {"meter day 999999999 before 9999999999", K::meter("T", "msgs_in", 999999999), K::meter("T", "msgs_in", 9999999999)},
      // Eleven digits are never cut, so past ten digits text order is no longer day order.
      {"meter day 10000000000 before 9999999999", K::meter("T", "msgs_in", 10000000000), K::meter("T", "msgs_in", 9999999999)},
      {"webhook due 0 first", K::webhook_delivery(0, "zzz"), K::webhook_delivery(1, "")},
      {"webhook due max last", K::webhook_delivery(~uint64_t{0} - 1, "zzz"), K::webhook_delivery(~uint64_t{0}, "")},
      {"dav chunks by index", K::dav_object_chunk("T", "A", "cal", "C", "o", 255), K::dav_object_chunk("T", "A", "cal", "C", "o", 256)},
      {"dmarc rows by time", K::dmarc_report("T", "d", 1, "zz"), K::dmarc_report("T", "d", 2, "aa")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // std::string compares its bytes as unsigned values, so FF counts as the highest byte even
    // where char is signed.
    EXPECT_LT(c.lower, c.higher);
  }
}

// Half-open, as the scans need: the begin key belongs to the range and the end key does not.
bool in_range(const std::string& begin, const std::string& end, const std::string& key) {
  return begin <= key && key < end;
}

TEST(KeyRange, HoldsItsFamilyAndNoNeighbour) {
  struct Case {
    const char* name;
    std::string prefix, key;
    bool inside;
  };
  // The skips depend on a prefix that ends in its separator: "Te" and 00 ends at "Te" and 01, well
  // below "Ten", and x.co is kept from x.com in the same way. The owner link prefix stops after
  // "dl" without a 00, so it takes in the "dlaud" rows too, and its readers must expect both
  // kinds. prov_sieve("") serves as a family prefix because an empty text leaves just the fixed
  // bytes.
  const std::vector<Case> cases = {
      {"change in its log", K::email_change_prefix("T", "A"), K::email_change("T", "A", 5, 2), true},
      {"account prefix of Te skips tenant Ten", K::prov_account_prefix("Te"), K::prov_account("Ten", "a@x"), false},
      {"account prefix of Ten holds its accounts", K::prov_account_prefix("Ten"), K::prov_account("Ten", "a@x"), true},
      {"cal collections skip abook", K::dav_collection_prefix("T", "A", "cal"), K::dav_collection("T", "A", "abook", "C"), false},
      {"abook collections skip cal", K::dav_collection_prefix("T", "A", "abook"), K::dav_collection("T", "A", "cal", "C"), false},
      {"cal collections hold cal", K::dav_collection_prefix("T", "A", "cal"), K::dav_collection("T", "A", "cal", "C"), true},
      {"sieve records skip active", K::prov_sieve(""), K::prov_sieve_active("a@x"), false},
      {"sieve records skip scripts", K::prov_sieve(""), K::prov_sieve_script("a@x", "s"), false},
      {"sieve records hold records", K::prov_sieve(""), K::prov_sieve("a@x"), true},
      {"invite prefix holds invites", K::prov_invite_prefix(), K::prov_invite(h32()), true},
      {"token prefix holds tokens", K::prov_token_prefix(), "prov\0token\0x"s, true},
      {"owner link range holds the audit rows", K::account_links_prefix("T", "A"), K::download_audit_prefix("T", "A", h32()), true},
      {"dmarc of one domain skips a longer domain", K::dmarc_domain_prefix("T", "x.co"), K::dmarc_report("T", "x.com", 1, "r"), false},
      {"arf tenant range holds every domain", K::arf_tenant_prefix("T"), K::arf_complaint("T", "x.co", 1, "r"), true},
      {"cell records skip cellmap", K::cell_record_prefix(), K::cell_domain("x"), false},
      {"pauses skip cell records", K::domain_pause_prefix(), K::cell_record("c"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The end comes from prefix_end, so a fault there would fail these rows too; check the
    // PrefixEnd test first.
    EXPECT_EQ(in_range(c.prefix, K::prefix_end(c.prefix), c.key), c.inside);
  }
}

TEST(KeyRange, DueEndsStopAfterTheDueTime) {
  // The end for 7 must lie above a row due at 7 whatever follows the time, so that a sweep up to 7
  // includes it.
  EXPECT_LT(K::blob_gc(7, h32()), K::blob_gc_due_end(7));
  // An all-zero hash gives the lowest key possible at due time 8, the one nearest to the bound. If
  // it is outside, every other row due at 8 is too.
  EXPECT_GE(K::blob_gc(8, Hash32{}), K::blob_gc_due_end(7));
  EXPECT_LT("uplgc\0"s + hx("0000000000000007 00") + "T\0A\0U"s, K::upload_due_end(7));
  EXPECT_GE("uplgc\0"s + hx("0000000000000008 00") + "T\0A\0U"s, K::upload_due_end(7));
}

TEST(KeyShape, InviteAndLinkKeysHaveTheirLengths) {
  // The prefix is 11 bytes, as the next line shows, which leaves 33 for a separator and the
  // 32-byte hash.
  EXPECT_EQ(K::prov_invite(h32()).size(), 44u);
  EXPECT_EQ(K::prov_invite(h32()).substr(0, 11), K::prov_invite_prefix());
  // 53 fixed bytes, as in the account_link row of kSegments, plus 3 for each text. Real texts in
  // both places check that lengths add up when more than one argument is filled.
  EXPECT_EQ(K::account_link("Ten", "Acc", 1, h32()).size(), 59u);
  EXPECT_EQ(K::message("Ten", "Acc", "Mbx", 5).size(), 36u);
}

}  // namespace
}  // namespace tolvin::store
