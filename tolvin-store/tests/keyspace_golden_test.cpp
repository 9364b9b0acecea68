// Exact key bytes of every builder, written by hand from the layout rules:
// ordinary, empty, non-ASCII and maximal inputs, one table per key family.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "tolvin/store/keyspace.hpp"
#include "runs.hpp"

// Off the cluster: key layouts, tokenizers and blob stores open no database.
TOLVIN_NOT_ON_CLUSTER("*/KeyBytes.*");

namespace tolvin::store {
namespace {

using namespace std::string_literals;
using testing::h16;
using testing::h32;
using testing::hx;
using testing::kH16Hex;
using testing::kH32Hex;
using K = Keyspace;

// Written as eight ff bytes, the highest value an eight-byte field can hold. The rows using it
// show that a builder neither truncates the top value nor, in blob_gc_due_end, wraps it round to
// zero.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// The signed extremes matter because the builders taking signed numbers treat them differently:
// upload_due_end keeps the two's complement bits, alarm_due clamps negatives to zero, and
// thread_member flips the sign bit.
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// One row of a table: a builder call and the bytes it must give. The expected side is spelled out
// by hand and calls no Keyspace function, so a mistake in a builder cannot hide by appearing on
// both sides.
struct Golden {
  const char* name;
  // Held as a callable so that the builder runs inside the test body. A failure is then reported
  // against its own row instead of striking while the tables are being initialised.
  std::function<std::string()> build;
  // Literals with zero bytes inside need the s suffix. Without it the conversion from a character
  // pointer would stop at the first zero, and "t\0Ten" would shrink to "t".
  std::string expected;
};

// gtest appends this name to the test's name, giving for example
// TenantAccount/KeyBytes.AreExactlyTheLayout/tenant_root. It must be non-empty, unique within its
// table and made of ASCII letters, digits and underscores, or gtest stops at registration.
std::string golden_name(const ::testing::TestParamInfo<Golden>& info) { return info.param.name; }

class KeyBytes : public ::testing::TestWithParam<Golden> {};

// When a row fails after a layout change, think of stored data before editing the expectation:
// rows already written under the old bytes will not be found through the new key.
TEST_P(KeyBytes, AreExactlyTheLayout) { EXPECT_BYTES(GetParam().build(), GetParam().expected); }

// A(Ten, Acc) and M(Ten, Acc, Mbx).
const std::string A = "t\0Ten\0acct\0Acc"s;
// A mailbox key is its account key plus a "mbox" segment. Each zero byte here is followed by a
// letter; a digit in that place would be read as part of the octal escape.
const std::string M = "t\0Ten\0acct\0Acc\0mbox\0Mbx"s;
// "Tén", "ü@bü.de" and "受信" as their UTF-8 bytes.
const std::string kTen8 = "T\xC3\xA9n";
// Each ü is the two bytes C3 BC. The hex escapes can run straight into "@" and "." because neither
// is a hex digit. Rows that use this show that an address goes into the key as given, with no
// punycode or other rewriting.
const std::string kAcc8 = "\xC3\xBC@b\xC3\xBC.de";
// Two characters of three bytes each, so a builder that measured names in characters instead of
// bytes would fail here.
const std::string kMbx8 = "\xE5\x8F\x97\xE4\xBF\xA1";

// Names are separated by single zero bytes, and an empty name keeps its separators, as in
// "t\0\0acct\0". A closing zero decides what a prefix matches: tenant_root("Ten") is also the
// start of a tenant called "Tenant", while tenant_prefix("Ten") is not. append_token_prefix leaves
// the zero out so that "mig:" matches any token starting that way. Numbers are big-endian with
// fixed width, so undelete keys sort by their first number and then by the second, with no
// separator between the two.
const std::vector<Golden> kTenantAccount = {
    {"tenant_root", [] { return K::tenant_root("Ten"); }, "t\0Ten"s},
    {"tenant_root_empty", [] { return K::tenant_root(""); }, "t\0"s},
    {"tenant_root_non_ascii", [] { return K::tenant_root("Tén"); }, "t\0"s + kTen8},
    {"tenant_prefix", [] { return K::tenant_prefix("Ten"); }, "t\0Ten\0"s},
    {"tenant_prefix_empty", [] { return K::tenant_prefix(""); }, "t\0\0"s},
    {"all_tenants_prefix", [] { return K::all_tenants_prefix(); }, "t\0"s},
    {"account", [] { return K::account("Ten", "Acc"); }, A},
    {"account_empty", [] { return K::account("", ""); }, "t\0\0acct\0"s},
    {"account_non_ascii", [] { return K::account("Tén", "ü@bü.de"); }, "t\0"s + kTen8 + "\0acct\0"s + kAcc8},
    {"account_mbox_prefix", [] { return K::account_mbox_prefix("Ten", "Acc"); }, A + "\0mbox\0"s},
    {"mailbox", [] { return K::mailbox("Ten", "Acc", "Mbx"); }, M},
    {"mailbox_empty", [] { return K::mailbox("", "", ""); }, "t\0\0acct\0\0mbox\0"s},
    {"mailbox_non_ascii", [] { return K::mailbox("Ten", "Acc", "受信"); }, A + "\0mbox\0"s + kMbx8},
    {"state", [] { return K::state("Ten", "Acc", "Email"); }, A + "\0state\0Email"s},
    {"state_empty", [] { return K::state("", "", ""); }, "t\0\0acct\0\0state\0"s},
    {"quota", [] { return K::quota("Ten", "Acc"); }, A + "\0quota"s},
    {"email_change", [] { return K::email_change("Ten", "Acc", 5, 0); }, A + "\0chg\0"s + hx("0000000000000005 00")},
    {"email_change_sub2", [] { return K::email_change("Ten", "Acc", 5, 2); }, A + "\0chg\0"s + hx("0000000000000005 02")},
    {"email_change_max", [] { return K::email_change("Ten", "Acc", kU64Max, 255); },
     A + "\0chg\0"s + hx("ffffffffffffffff ff")},
    {"email_change_prefix", [] { return K::email_change_prefix("Ten", "Acc"); }, A + "\0chg\0"s},
    {"append_token", [] { return K::append_token("Ten", "Acc", "tok-1"); }, A + "\0apptok\0tok-1"s},
    {"append_token_empty", [] { return K::append_token("", "", ""); }, "t\0\0acct\0\0apptok\0"s},
    {"append_token_prefix", [] { return K::append_token_prefix("Ten", "Acc", "mig:"); }, A + "\0apptok\0mig:"s},
    {"shared_with", [] { return K::shared_with("Ten", "Acc", "own@x", "Mbx"); }, A + "\0shared\0own@x\0Mbx"s},
    {"shared_with_empty", [] { return K::shared_with("", "", "", ""); }, "t\0\0acct\0\0shared\0\0"s},
    {"shared_with_non_ascii", [] { return K::shared_with("Ten", "Acc", "ü@bü.de", "受信"); },
     A + "\0shared\0"s + kAcc8 + "\0"s + kMbx8},
    {"shared_with_prefix", [] { return K::shared_with_prefix("Ten", "Acc"); }, A + "\0shared\0"s},
    {"undelete", [] { return K::undelete("Ten", "Acc", 1, 2); },
     A + "\0undel\0"s + hx("0000000000000001 0000000000000002")},
    {"undelete_max", [] { return K::undelete("Ten", "Acc", kU64Max, 0); },
     A + "\0undel\0"s + hx("ffffffffffffffff 0000000000000000")},
    {"undelete_prefix", [] { return K::undelete_prefix("Ten", "Acc"); }, A + "\0undel\0"s},
};
// Each table needs an instantiation of its own, with a prefix not used by another; a table without
// one compiles but none of its rows run.
INSTANTIATE_TEST_SUITE_P(TenantAccount, KeyBytes, ::testing::ValuesIn(kTenantAccount), golden_name);

// UID 258 must come out as ...0102, which a little-endian builder would get wrong, and
// 0x0102030405060708 has eight different bytes, so any swap shows. The zero after "uid" keeps
// message_uid_prefix from matching the "uidnext" counter. mailbox_scan_skip ends in FF: it sorts
// after the mailbox's own rows shown here, such as "\0uid\0" and "\0acl\0", yet before a mailbox
// named "Mbx2", because the zero after "Mbx" is lower than "2".
const std::vector<Golden> kMailboxMessage = {
    {"message", [] { return K::message("Ten", "Acc", "Mbx", 5); }, M + "\0uid\0"s + hx("0000000000000005")},
    {"message_zero", [] { return K::message("Ten", "Acc", "Mbx", 0); }, M + "\0uid\0"s + hx("0000000000000000")},
    {"message_max", [] { return K::message("Ten", "Acc", "Mbx", kU64Max); }, M + "\0uid\0"s + hx("ffffffffffffffff")},
    {"message_empty", [] { return K::message("", "", "", 1); }, "t\0\0acct\0\0mbox\0\0uid\0"s + hx("0000000000000001")},
    {"message_non_ascii", [] { return K::message("Tén", "ü@bü.de", "受信", 258); },
     "t\0"s + kTen8 + "\0acct\0"s + kAcc8 + "\0mbox\0"s + kMbx8 + "\0uid\0"s + hx("0000000000000102")},
    {"message_uid_prefix", [] { return K::message_uid_prefix("Ten", "Acc", "Mbx"); }, M + "\0uid\0"s},
    {"uid_counter", [] { return K::uid_counter("Ten", "Acc", "Mbx"); }, M + "\0uidnext"s},
    {"message_count", [] { return K::message_count("Ten", "Acc", "Mbx"); }, M + "\0count"s},
    {"message_flags", [] { return K::message_flags("Ten", "Acc", "Mbx", 7); }, M + "\0flags\0"s + hx("0000000000000007")},
    {"message_modseq", [] { return K::message_modseq("Ten", "Acc", "Mbx", 0x0102030405060708); },
     M + "\0modseq\0"s + hx("0102030405060708")},
    {"message_thread", [] { return K::message_thread("Ten", "Acc", "Mbx", 9); }, M + "\0thread\0"s + hx("0000000000000009")},
    {"message_thread_prefix", [] { return K::message_thread_prefix("Ten", "Acc", "Mbx"); }, M + "\0thread\0"s},
    {"expunge_log", [] { return K::expunge_log("Ten", "Acc", "Mbx", 3); }, M + "\0gone\0"s + hx("0000000000000003")},
    {"mailbox_acl", [] { return K::mailbox_acl("Ten", "Acc", "Mbx", "bob@x"); }, M + "\0acl\0bob@x"s},
    {"mailbox_acl_empty", [] { return K::mailbox_acl("", "", "", ""); }, "t\0\0acct\0\0mbox\0\0acl\0"s},
    {"mailbox_acl_prefix", [] { return K::mailbox_acl_prefix("Ten", "Acc", "Mbx"); }, M + "\0acl\0"s},
    {"mailbox_scan_skip", [] { return K::mailbox_scan_skip("Ten", "Acc", "Mbx"); }, M + "\0\xFF"s},
    {"mailbox_scan_skip_empty", [] { return K::mailbox_scan_skip("", "", ""); }, "t\0\0acct\0\0mbox\0\0\xFF"s},
};
INSTANTIATE_TEST_SUITE_P(MailboxMessage, KeyBytes, ::testing::ValuesIn(kMailboxMessage), golden_name);

const std::vector<Golden> kRegistry = {
    {"prov_addr_keeps_case", [] { return K::prov_addr("Ann@X.co"); }, "prov\0addr\0Ann@X.co"s},
    {"prov_addr_empty", [] { return K::prov_addr(""); }, "prov\0addr\0"s},
    {"prov_addr_non_ascii", [] { return K::prov_addr("ü@bü.de"); }, "prov\0addr\0"s + kAcc8},
    {"prov_account", [] { return K::prov_account("Ten", "ann@x.co"); }, "prov\0acct\0Ten\0ann@x.co"s},
    {"prov_account_empty", [] { return K::prov_account("", ""); }, "prov\0acct\0\0"s},
    {"prov_account_prefix", [] { return K::prov_account_prefix("Ten"); }, "prov\0acct\0Ten\0"s},
    {"prov_account_id", [] { return K::prov_account_id("id-1"); }, "prov\0acctid\0id-1"s},
    {"prov_account_id_prefix", [] { return K::prov_account_id_prefix(); }, "prov\0acctid\0"s},
    {"prov_tenant", [] { return K::prov_tenant("Ten"); }, "prov\0tenant\0Ten"s},
    {"prov_tenant_prefix", [] { return K::prov_tenant_prefix(); }, "prov\0tenant\0"s},
    {"prov_tenant_name", [] { return K::prov_tenant_name("Acme"); }, "prov\0tenantname\0Acme"s},
    {"prov_tenant_name_prefix", [] { return K::prov_tenant_name_prefix(); }, "prov\0tenantname\0"s},
    {"prov_migration", [] { return K::prov_migration("ann@x.co"); }, "prov\0migration\0ann@x.co"s},
    {"prov_migration_prefix", [] { return K::prov_migration_prefix(); }, "prov\0migration\0"s},
    {"prov_group_prefix", [] { return K::prov_group_prefix("Ten"); }, "prov\0group\0Ten\0"s},
    {"prov_delegation_tenant_prefix", [] { return K::prov_delegation_tenant_prefix("Ten"); },
     "prov\0delegtenant\0Ten\0"s},
    {"prov_sieve", [] { return K::prov_sieve("ann@x.co"); }, "prov\0sieve\0ann@x.co"s},
    {"prov_sieve_empty_owner", [] { return K::prov_sieve(""); }, "prov\0sieve\0"s},
    {"prov_sieve_active", [] { return K::prov_sieve_active("ann@x.co"); }, "prov\0sieveactive\0ann@x.co"s},
    {"prov_sieve_script", [] { return K::prov_sieve_script("ann@x.co", "main"); },
     "prov\0sievescript\0ann@x.co\0main"s},
    {"prov_sieve_script_prefix", [] { return K::prov_sieve_script_prefix("ann@x.co"); },
     "prov\0sievescript\0ann@x.co\0"s},
    {"prov_token_prefix", [] { return K::prov_token_prefix(); }, "prov\0token"s},
    {"prov_invite", [] { return K::prov_invite(h32()); }, "prov\0invite\0"s + hx(kH32Hex)},
    {"prov_invite_prefix", [] { return K::prov_invite_prefix(); }, "prov\0invite"s},
    {"prov_cred", [] { return K::prov_cred("id-1"); }, "prov\0cred\0id-1"s},
    {"prov_totp", [] { return K::prov_totp("id-1"); }, "prov\0totp\0id-1"s},
    {"prov_totp_recovery_prefix", [] { return K::prov_totp_recovery_prefix("id-1"); }, "prov\0totprc\0id-1\0"s},
    {"prov_recovery", [] { return K::prov_recovery("id-1"); }, "prov\0recovery\0id-1"s},
    {"prov_authfail", [] { return K::prov_authfail("ann@x.co"); }, "prov\0authfail\0ann@x.co"s},
    {"prov_session_prefix", [] { return K::prov_session_prefix("id-1"); }, "prov\0session\0id-1\0"s},
    {"app_password_prefix", [] { return K::app_password_prefix("id-1"); }, "prov\0apppw\0id-1\0"s},
    {"prov_stats_accounts", [] { return K::prov_stats_accounts(); }, "prov\0stats\0accounts"s},
};
INSTANTIATE_TEST_SUITE_P(Registry, KeyBytes, ::testing::ValuesIn(kRegistry), golden_name);

// Two layouts live side by side: zero-separated keys, and cell keys that use a slash or are one
// fixed word. They must not be unified without moving stored rows. The domain key sits under its
// tenant, while domain_index takes no tenant, so one domain name has one index key across all
// tenants. In "b\xC3\xBC" "cher.de" the literal is split because a hex escape takes in every hex
// digit after it, and the "c" of "cher" is one. A webhook key leads with its number, so a forward
// scan meets the lowest number first.
const std::vector<Golden> kDomainCellWebhook = {
    {"domain", [] { return K::domain("Ten", "x.co"); }, "t\0Ten\0dom\0x.co"s},
    {"domain_empty", [] { return K::domain("", ""); }, "t\0\0dom\0"s},
    {"domain_non_ascii", [] { return K::domain("Ten", "bücher.de"); }, "t\0Ten\0dom\0b\xC3\xBC" "cher.de"s},
    {"domain_index", [] { return K::domain_index("x.co"); }, "domidx\0x.co"s},
    {"domain_index_prefix", [] { return K::domain_index_prefix(); }, "domidx\0"s},
    {"domain_by_id", [] { return K::domain_by_id("d1"); }, "domidbyid\0d1"s},
    {"cell_record", [] { return K::cell_record("c1"); }, "cells/c1"s},
    {"cell_record_prefix", [] { return K::cell_record_prefix(); }, "cells/"s},
    {"cell_domain", [] { return K::cell_domain("x.co"); }, "cellmap-dom/x.co"s},
    {"cell_domain_empty", [] { return K::cell_domain(""); }, "cellmap-dom/"s},
    {"cell_map_sync", [] { return K::cell_map_sync(); }, "cellmap-sync"s},
    {"domain_pause", [] { return K::domain_pause("x.co"); }, "cellpause/x.co"s},
    {"domain_pause_empty", [] { return K::domain_pause(""); }, "cellpause/"s},
    {"domain_pause_non_ascii", [] { return K::domain_pause("bücher.de"); }, "cellpause/b\xC3\xBC" "cher.de"s},
    {"domain_pause_prefix", [] { return K::domain_pause_prefix(); }, "cellpause/"s},
    {"webhook_delivery", [] { return K::webhook_delivery(0x0102030405060708, "w1"); },
     "wh\0q\0"s + hx("0102030405060708 00") + "w1"},
    {"webhook_delivery_zero", [] { return K::webhook_delivery(0, ""); }, "wh\0q\0"s + hx("0000000000000000 00")},
    {"webhook_delivery_max", [] { return K::webhook_delivery(kU64Max, "w1"); },
     "wh\0q\0"s + hx("ffffffffffffffff 00") + "w1"},
};
INSTANTIATE_TEST_SUITE_P(DomainCellWebhook, KeyBytes, ::testing::ValuesIn(kDomainCellWebhook), golden_name);

// The due_end builders give the exclusive end of a scan. Entries for time t continue with a zero
// byte and the hash, so an end of t + 1 includes them: 0 gives ...01, and 0xFF carries to ...0100.
// The maximum stays as it is, because wrapping to zero would leave the range empty. upload_due_end
// takes a signed time and writes its plain bits: -1 gives all zeros, while -2 gives all ff and so
// sorts above the non-negative times. The "upl" rows sit under an account, whereas "uplgc" is
// shared by all accounts.
const std::vector<Golden> kBlobUpload = {
    {"blob", [] { return K::blob(h32()); }, "blob\0"s + hx(kH32Hex)},
    {"blob_data", [] { return K::blob_data(h32()); }, "blobdata\0"s + hx(kH32Hex)},
    {"blob_gc", [] { return K::blob_gc(0x0102030405060708, h32()); },
     "blobgc\0"s + hx("0102030405060708 00") + hx(kH32Hex)},
    {"blob_gc_prefix", [] { return K::blob_gc_prefix(); }, "blobgc\0"s},
    {"blob_gc_due_end_zero", [] { return K::blob_gc_due_end(0); }, "blobgc\0"s + hx("0000000000000001")},
    {"blob_gc_due_end_carry", [] { return K::blob_gc_due_end(0xFF); }, "blobgc\0"s + hx("0000000000000100")},
    {"blob_gc_due_end_max_minus_1", [] { return K::blob_gc_due_end(kU64Max - 1); },
     "blobgc\0"s + hx("ffffffffffffffff")},
    {"blob_gc_due_end_max_saturates", [] { return K::blob_gc_due_end(kU64Max); }, "blobgc\0"s + hx("ffffffffffffffff")},
    {"upload", [] { return K::upload("Ten", "Acc", "u1"); }, A + "\0upl\0u1"s},
    {"upload_empty", [] { return K::upload("", "", ""); }, "t\0\0acct\0\0upl\0"s},
    {"upload_staged", [] { return K::upload_staged("Ten", "Acc"); }, A + "\0uplstaged"s},
    {"upload_due_prefix", [] { return K::upload_due_prefix(); }, "uplgc\0"s},
    {"upload_due_end_zero", [] { return K::upload_due_end(0); }, "uplgc\0"s + hx("0000000000000001")},
    {"upload_due_end_minus_1", [] { return K::upload_due_end(-1); }, "uplgc\0"s + hx("0000000000000000")},
    {"upload_due_end_minus_2", [] { return K::upload_due_end(-2); }, "uplgc\0"s + hx("ffffffffffffffff")},
    {"upload_due_end_min", [] { return K::upload_due_end(kI64Min); }, "uplgc\0"s + hx("8000000000000001")},
    {"upload_due_end_max_minus_1", [] { return K::upload_due_end(kI64Max - 1); }, "uplgc\0"s + hx("7fffffffffffffff")},
    {"upload_due_end_max_saturates", [] { return K::upload_due_end(kI64Max); }, "uplgc\0"s + hx("7fffffffffffffff")},
};
INSTANTIATE_TEST_SUITE_P(BlobUpload, KeyBytes, ::testing::ValuesIn(kBlobUpload), golden_name);

// A queue entry is an eight-byte number, a zero byte and the id, so a scan of queue_prefix runs in
// number order and equal numbers are ordered by id. In-flight marks, the pause key and the DSN
// rows share the leading "q" but have their own second segment, so that scan does not meet them.
// With an empty id the key simply ends at the separator byte.
const std::vector<Golden> kQueueAudit = {
    {"queue_entry", [] { return K::queue_entry(7, "q1"); }, "q\0out\0"s + hx("0000000000000007 00") + "q1"},
    {"queue_entry_max_empty", [] { return K::queue_entry(kU64Max, ""); }, "q\0out\0"s + hx("ffffffffffffffff 00")},
    {"queue_prefix", [] { return K::queue_prefix(); }, "q\0out\0"s},
    {"queue_inflight", [] { return K::queue_inflight("q1"); }, "q\0inflight\0q1"s},
    {"queue_inflight_prefix", [] { return K::queue_inflight_prefix(); }, "q\0inflight\0"s},
    {"queue_paused", [] { return K::queue_paused(); }, "q\0paused"s},
    {"dsn_due", [] { return K::dsn_due("d1"); }, "q\0dsn\0d1"s},
    {"dsn_due_prefix", [] { return K::dsn_due_prefix(); }, "q\0dsn\0"s},
    {"audit", [] { return K::audit("acc-1"); }, "audit\0acc-1"s},
    {"audit_empty", [] { return K::audit(""); }, "audit\0"s},
    {"audit_non_ascii", [] { return K::audit("Tén"); }, "audit\0"s + kTen8},
};
INSTANTIATE_TEST_SUITE_P(QueueAudit, KeyBytes, ::testing::ValuesIn(kQueueAudit), golden_name);

// download_links_end is the prefix with its last byte raised from 00 to 01. Used as an exclusive
// end it covers every link key, even one whose hash starts with ff. account_links_prefix has no
// closing zero, so it is the start of the "dlaud" rows as well as the "dl" rows. In account_link
// the number comes before the hash, which puts an account's links in number order.
const std::vector<Golden> kLinks = {
    {"download_link", [] { return K::download_link(h32()); }, "dl\0"s + hx(kH32Hex)},
    {"download_links_prefix", [] { return K::download_links_prefix(); }, "dl\0"s},
    {"download_links_end", [] { return K::download_links_end(); }, "dl\x01"s},
    {"account_link", [] { return K::account_link("Ten", "Acc", 0x0102030405060708, h32()); },
     A + "\0dl\0"s + hx("0102030405060708 00") + hx(kH32Hex)},
    {"account_link_empty", [] { return K::account_link("", "", 0, h32()); },
     "t\0\0acct\0\0dl\0"s + hx("0000000000000000 00") + hx(kH32Hex)},
    {"account_links_prefix", [] { return K::account_links_prefix("Ten", "Acc"); }, A + "\0dl"s},
    {"download_audit_prefix", [] { return K::download_audit_prefix("Ten", "Acc", h32()); },
     A + "\0dlaud\0"s + hx(kH32Hex)},
};
INSTANTIATE_TEST_SUITE_P(Links, KeyBytes, ::testing::ValuesIn(kLinks), golden_name);

// alarm_at finds an alarm by its object; alarm_due puts the time in front of the same four names,
// so a forward scan meets the earliest first. Negative times are clamped to zero: the plain bits
// of -5 would be fffffffffffffffb and sort after all real times. Four empty names still leave the
// three zeros between them, so the segments can be told apart.
const std::vector<Golden> kAlarms = {
    {"alarm_at", [] { return K::alarm_at("Ten", "Acc", "cal1", "ev.ics"); }, "alarmat\0Ten\0Acc\0cal1\0ev.ics"s},
    {"alarm_at_empty", [] { return K::alarm_at("", "", "", ""); }, "alarmat\0\0\0\0"s},
    {"alarm_due", [] { return K::alarm_due(5, "Ten", "Acc", "cal1", "ev.ics"); },
     "alarmdue\0"s + hx("0000000000000005 00") + "Ten\0Acc\0cal1\0ev.ics"s},
    {"alarm_due_negative_is_zero", [] { return K::alarm_due(-5, "Ten", "Acc", "cal1", "ev.ics"); },
     "alarmdue\0"s + hx("0000000000000000 00") + "Ten\0Acc\0cal1\0ev.ics"s},
    {"alarm_due_min_is_zero", [] { return K::alarm_due(kI64Min, "", "", "", ""); },
     "alarmdue\0"s + hx("0000000000000000 00") + "\0\0\0"s},
    {"alarm_due_max", [] { return K::alarm_due(kI64Max, "T", "A", "C", "O"); },
     "alarmdue\0"s + hx("7fffffffffffffff 00") + "T\0A\0C\0O"s},
};
INSTANTIATE_TEST_SUITE_P(Alarms, KeyBytes, ::testing::ValuesIn(kAlarms), golden_name);

// The three report families share one shape: tenant, family, domain, zero byte, eight-byte number,
// zero byte, id. The zero closing a domain prefix matters, since without it a scan for "x.co"
// would also return the reports of "x.com". arf_tenant_prefix stops before the domain and so spans
// all of the tenant's domains.
const std::vector<Golden> kReports = {
    {"dmarc_report", [] { return K::dmarc_report("Ten", "x.co", 0x0102030405060708, "r1"); },
     "t\0Ten\0dmarc\0x.co\0"s + hx("0102030405060708 00") + "r1"},
    {"dmarc_report_empty", [] { return K::dmarc_report("", "", 0, ""); },
     "t\0\0dmarc\0\0"s + hx("0000000000000000 00")},
    {"dmarc_report_non_ascii", [] { return K::dmarc_report("Ten", "bücher.de", kU64Max, "Tén"); },
     "t\0Ten\0dmarc\0b\xC3\xBC" "cher.de\0"s + hx("ffffffffffffffff 00") + kTen8},
    {"dmarc_domain_prefix", [] { return K::dmarc_domain_prefix("Ten", "x.co"); }, "t\0Ten\0dmarc\0x.co\0"s},
    {"tlsrpt_report", [] { return K::tlsrpt_report("Ten", "x.co", 9, "r1"); },
     "t\0Ten\0tlsrpt\0x.co\0"s + hx("0000000000000009 00") + "r1"},
    {"tlsrpt_domain_prefix", [] { return K::tlsrpt_domain_prefix("Ten", "x.co"); }, "t\0Ten\0tlsrpt\0x.co\0"s},
    {"arf_complaint", [] { return K::arf_complaint("Ten", "x.co", 9, "r1"); },
     "t\0Ten\0arf\0x.co\0"s + hx("0000000000000009 00") + "r1"},
    {"arf_domain_prefix", [] { return K::arf_domain_prefix("Ten", "x.co"); }, "t\0Ten\0arf\0x.co\0"s},
    {"arf_tenant_prefix", [] { return K::arf_tenant_prefix("Ten"); }, "t\0Ten\0arf\0"s},
    {"arf_tenant_prefix_empty", [] { return K::arf_tenant_prefix(""); }, "t\0\0arf\0"s},
};
INSTANTIATE_TEST_SUITE_P(Reports, KeyBytes, ::testing::ValuesIn(kReports), golden_name);

// The two DNS rows of a domain differ only in the segment after "dns", so neither can overwrite
// the other. The blocklist status takes no arguments: there is a single such key, outside any
// tenant.
const std::vector<Golden> kDnsOps = {
    {"dns_key", [] { return K::dns_key("Ten", "x.co"); }, "t\0Ten\0dns\0key\0x.co"s},
    {"dns_key_empty", [] { return K::dns_key("", ""); }, "t\0\0dns\0key\0"s},
    {"dkim_key", [] { return K::dkim_key("Ten", "x.co"); }, "t\0Ten\0dns\0dkim\0x.co"s},
    {"ops_blocklist_status", [] { return K::ops_blocklist_status(); }, "opsstatus/blocklist"s},
};
INSTANTIATE_TEST_SUITE_P(DnsOps, KeyBytes, ::testing::ValuesIn(kDnsOps), golden_name);

// Days are decimal text padded to ten digits, so byte order equals number order up to 9999999999.
// Longer numbers are written whole, not cut, but "12345678901" sorts before "9999999999". The
// digits stand in a literal of their own because "\0" followed by digits is read as one octal
// escape: joined up, "\0" and "0000000007" would lose two of the ten digits. The same split
// protects "2024-06".
const std::vector<Golden> kMeters = {
    {"meter_day_7", [] { return K::meter("Ten", "msgs_in", 7); }, "t\0Ten\0meter\0msgs_in\0"s + "0000000007"},
    {"meter_day_0", [] { return K::meter("Ten", "bytes_in", 0); }, "t\0Ten\0meter\0bytes_in\0"s + "0000000000"},
    {"meter_day_19876", [] { return K::meter("Ten", "msgs_in", 19876); }, "t\0Ten\0meter\0msgs_in\0"s + "0000019876"},
    {"meter_eleven_digits", [] { return K::meter("Ten", "msgs_in", 12345678901); },
     "t\0Ten\0meter\0msgs_in\0"s + "12345678901"},
    {"meter_day_max", [] { return K::meter("Ten", "msgs_in", kU64Max); },
     "t\0Ten\0meter\0msgs_in\0"s + "18446744073709551615"},
    {"meter_empty", [] { return K::meter("", "", 1); }, "t\0\0meter\0\0"s + "0000000001"},
    {"meter_stock", [] { return K::meter_stock("Ten", 19876); }, "t\0Ten\0meterstock\0"s + "0000019876"},
    {"meter_stock_empty", [] { return K::meter_stock("", 0); }, "t\0\0meterstock\0"s + "0000000000"},
    {"usage_period", [] { return K::usage_period("Ten", "2024-06"); }, "t\0Ten\0usage\0"s + "2024-06"},
    {"usage_period_empty", [] { return K::usage_period("", ""); }, "t\0\0usage\0"s},
};
INSTANTIATE_TEST_SUITE_P(Meters, KeyBytes, ::testing::ValuesIn(kMeters), golden_name);

// C(Ten, Acc, cal, Work).
const std::string C = A + "\0cal\0Work"s;

// The collection kind is a segment taken as given, so "cal" and "abook" share one layout. Chunk
// numbers are four bytes, big-endian and unsigned; 0x80000000 would expose a builder that
// sign-extends. Chunks therefore scan in the order in which the data is put together.
// dav_object_chunk_prefix covers one object's chunks, dav_object_data_prefix those of the whole
// collection, and the zero after "obj" keeps the "objdata" rows out of an object listing.
const std::vector<Golden> kDav = {
    {"dav_collection", [] { return K::dav_collection("Ten", "Acc", "cal", "Work"); }, C},
    {"dav_collection_empty", [] { return K::dav_collection("", "", "", ""); }, "t\0\0acct\0\0\0"s},
    {"dav_collection_non_ascii", [] { return K::dav_collection("Ten", "Acc", "abook", "受信"); },
     A + "\0abook\0"s + kMbx8},
    {"dav_collection_prefix", [] { return K::dav_collection_prefix("Ten", "Acc", "cal"); }, A + "\0cal\0"s},
    {"dav_object", [] { return K::dav_object("Ten", "Acc", "cal", "Work", "e1.ics"); }, C + "\0obj\0e1.ics"s},
    {"dav_object_prefix", [] { return K::dav_object_prefix("Ten", "Acc", "cal", "Work"); }, C + "\0obj\0"s},
    {"dav_object_chunk", [] { return K::dav_object_chunk("Ten", "Acc", "cal", "Work", "e1.ics", 0x80000000u); },
     C + "\0objdata\0e1.ics\0"s + hx("80000000")},
    {"dav_object_chunk_zero", [] { return K::dav_object_chunk("Ten", "Acc", "cal", "Work", "e1.ics", 0); },
     C + "\0objdata\0e1.ics\0"s + hx("00000000")},
    {"dav_object_chunk_max", [] { return K::dav_object_chunk("Ten", "Acc", "cal", "Work", "e1.ics", 0xFFFFFFFFu); },
     C + "\0objdata\0e1.ics\0"s + hx("ffffffff")},
    {"dav_object_chunk_prefix", [] { return K::dav_object_chunk_prefix("Ten", "Acc", "cal", "Work", "e1.ics"); },
     C + "\0objdata\0e1.ics\0"s},
    {"dav_object_data_prefix", [] { return K::dav_object_data_prefix("Ten", "Acc", "cal", "Work"); },
     C + "\0objdata\0"s},
    {"dav_change", [] { return K::dav_change("Ten", "Acc", "cal", "Work", 3); }, C + "\0changes\0"s + hx("0000000000000003")},
    {"dav_synctoken", [] { return K::dav_synctoken("Ten", "Acc", "cal", "Work"); }, C + "\0synctoken"s},
    {"dav_count", [] { return K::dav_count("Ten", "Acc", "cal", "Work"); }, C + "\0count"s},
};
INSTANTIATE_TEST_SUITE_P(Dav, KeyBytes, ::testing::ValuesIn(kDav), golden_name);

// The first number of a thread member is signed and has its sign bit flipped, so that byte order
// matches signed order: the minimum gives all zeros, -1 gives 7fff..., 0 gives 8000... and the
// maximum all ff. Hence 0x01... appears as 81.... The second number is unsigned and left alone.
// The mailbox follows without a separator because the two numbers take exactly sixteen bytes.
const std::vector<Golden> kThreads = {
    {"thread_msgid", [] { return K::thread_msgid("Ten", "Acc", h16()); }, A + "\0midx\0"s + hx(kH16Hex)},
    {"thread_member_prefix", [] { return K::thread_member_prefix("Ten", "Acc", "T1"); }, A + "\0thr\0T1\0"s},
    {"thread_member_prefix_empty", [] { return K::thread_member_prefix("", "", ""); }, "t\0\0acct\0\0thr\0\0"s},
    {"thread_member", [] { return K::thread_member("Ten", "Acc", "T1", 0x0102030405060708, 0x1112131415161718, "Mbx"); },
     A + "\0thr\0T1\0"s + hx("8102030405060708 1112131415161718") + "Mbx"},
    {"thread_member_order_minus_1", [] { return K::thread_member("Ten", "Acc", "T1", -1, 0, "Mbx"); },
     A + "\0thr\0T1\0"s + hx("7fffffffffffffff 0000000000000000") + "Mbx"},
    {"thread_member_order_0", [] { return K::thread_member("Ten", "Acc", "T1", 0, 1, "Mbx"); },
     A + "\0thr\0T1\0"s + hx("8000000000000000 0000000000000001") + "Mbx"},
    {"thread_member_order_min", [] { return K::thread_member("Ten", "Acc", "T1", kI64Min, kU64Max, "受信"); },
     A + "\0thr\0T1\0"s + hx("0000000000000000 ffffffffffffffff") + kMbx8},
    {"thread_member_order_max", [] { return K::thread_member("Ten", "Acc", "T1", kI64Max, 0, ""); },
     A + "\0thr\0T1\0"s + hx("ffffffffffffffff 0000000000000000")},
    {"thread_alias", [] { return K::thread_alias("Ten", "Acc", "T1"); }, A + "\0thrgone\0T1"s},
};
INSTANTIATE_TEST_SUITE_P(Threads, KeyBytes, ::testing::ValuesIn(kThreads), golden_name);

// In a posting the term comes before the mailbox, so one scan of fts_term_prefix reaches a word in
// all mailboxes of the account. Its closing zero stops "hello" from matching "helloworld". The
// forward key drops the term and is reached from mailbox and UID alone. Terms go in as given:
// "tén" keeps its accent, so any folding has to happen before the builder is called.
const std::vector<Golden> kFts = {
    {"fts_posting", [] { return K::fts_posting("Ten", "Acc", "hello", "Mbx", 7); },
     A + "\0fti\0hello\0Mbx\0"s + hx("0000000000000007")},
    {"fts_posting_empty", [] { return K::fts_posting("", "", "", "", 0); },
     "t\0\0acct\0\0fti\0\0\0"s + hx("0000000000000000")},
    {"fts_posting_non_ascii", [] { return K::fts_posting("Ten", "Acc", "tén", "受信", kU64Max); },
     A + "\0fti\0t\xC3\xA9n\0"s + kMbx8 + "\0"s + hx("ffffffffffffffff")},
    {"fts_term_prefix", [] { return K::fts_term_prefix("Ten", "Acc", "hello"); }, A + "\0fti\0hello\0"s},
    {"fts_forward", [] { return K::fts_forward("Ten", "Acc", "Mbx", 7); }, A + "\0ftf\0Mbx\0"s + hx("0000000000000007")},
};
INSTANTIATE_TEST_SUITE_P(Fts, KeyBytes, ::testing::ValuesIn(kFts), golden_name);

// Token counts exist at two levels with the same "spam\0tok" tail, one directly under the tenant
// and one under the account. Since the segment after the tenant is "spam" in the first and "acct"
// in the second, a scan of the tenant's tokens does not run into those of its accounts. The corpus
// and generation keys sit under "meta", outside the token range, so clearing that range leaves
// them in place.
const std::vector<Golden> kSpam = {
    {"spam_token", [] { return K::spam_token("Ten", "viagra"); }, "t\0Ten\0spam\0tok\0viagra"s},
    {"spam_token_empty", [] { return K::spam_token("", ""); }, "t\0\0spam\0tok\0"s},
    {"spam_token_prefix", [] { return K::spam_token_prefix("Ten"); }, "t\0Ten\0spam\0tok\0"s},
    {"spam_corpus", [] { return K::spam_corpus("Ten"); }, "t\0Ten\0spam\0meta\0msgs"s},
    {"spam_generation", [] { return K::spam_generation("Ten"); }, "t\0Ten\0spam\0meta\0gen"s},
    {"spam_overlay_account", [] { return K::spam_overlay_account("Ten", "Acc"); }, "t\0Ten\0spam\0accts\0Acc"s},
    {"spam_overlay_accounts_prefix", [] { return K::spam_overlay_accounts_prefix("Ten"); }, "t\0Ten\0spam\0accts\0"s},
    {"spam_account_token", [] { return K::spam_account_token("Ten", "Acc", "viagra"); }, A + "\0spam\0tok\0viagra"s},
    {"spam_account_token_prefix", [] { return K::spam_account_token_prefix("Ten", "Acc"); }, A + "\0spam\0tok\0"s},
    {"spam_mark", [] { return K::spam_mark("Ten", "Acc", h32()); }, A + "\0spam\0mark\0"s + hx(kH32Hex)},
    {"correspondent_prefix", [] { return K::correspondent_prefix("Ten", "Acc"); }, A + "\0corr\0"s},
};
INSTANTIATE_TEST_SUITE_P(Spam, KeyBytes, ::testing::ValuesIn(kSpam), golden_name);

}  // namespace
}  // namespace tolvin::store
