// Verification against a destination that differs from the source in the
// ways the report must name.
#include <gtest/gtest.h>

#include <string>

#include "move_world.hpp"
#include "tolvin/tenantmove/blobs.hpp"
#include "tolvin/tenantmove/keys.hpp"
#include "tolvin/tenantmove/sync.hpp"
#include "tolvin/tenantmove/verify.hpp"
#include "runs.hpp"

// Again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("Verify.*");

namespace tolvin::tenantmove::movetest {
namespace {

using store::BlobId;
using store::Keyspace;
using verify::Discrepancy;
using verify::VerifyReport;

const std::string kDash = " \xE2\x80\x94 ";

// Fixture for comparing the two cells after a move. A typical test fills the source, calls
// moved(), damages the destination and then calls run(), whose report can be compared field by
// field. Two tests also run the program to check its printed lines.
class Verify : public MoveWorld {
 protected:
  Endpoints ep = endpoints(1000);
  void moved() {
    Registries reg(ep);
    check_move_allowed(ep, reg, plan::survey(*ep.src_db, src_reg, tenant));
    ::testing::internal::CaptureStdout();
    // The round prints a line when it materialises bodies; capturing it keeps that out of the test
    // output.
    sync_once(ep, src_reg, tenant);
    ::testing::internal::GetCapturedStdout();
  }
  VerifyReport run() { return verify::verify(ep, src_reg, dst_reg, tenant); }
};

// Nothing to compare counts as a pass, even though no round has run.
TEST_F(Verify, NoAccountsPasses) {
  const VerifyReport r = run();
  EXPECT_TRUE(r.passed());
  EXPECT_EQ(r.verdict(), "PASS" + kDash + "0 message(s) across 0 mailbox(es) in 0 account(s), byte-identical, flags "
                                          "and dates intact");
}

TEST_F(Verify, CorruptedDestinationBodyIsUnreadable) {
  account("a");
  const std::string body = body_of("fine", 500);  // inline at the destination
  append(*ep.src, tenant, "a@x.example", "INBOX", body);
  moved();
  const BlobId id = BlobId::for_bytes(body);
  // The key still carries the digest of the original body, so the new content of equal length no
  // longer matches it.
  fdb::run(dst_db, [&](fdb::Transaction& tx) { tx.set(Keyspace::blob_data(id.bytes()), body_of("evil", 500)); });
  const VerifyReport r = run();
  // One damaged body is reported twice: for the message that uses it, with mailbox and uid, and
  // for the body itself, with its digest only.
  ASSERT_EQ(r.problems.size(), 2u);
  EXPECT_EQ(r.problems[0], (Discrepancy{"a@x.example", "INBOX", "unreadable",
                                        "destination fetch failed: corruption detected: inline blob sha256 " + id.hex(),
                                        1}));
  EXPECT_EQ(r.problems[1].kind, "blob unreadable");
  EXPECT_EQ(r.problems[1].detail, id.hex() + ": corruption detected: blob sha256 " + id.hex());
  EXPECT_EQ(r.verdict(), "FAIL" + kDash + "0 of 1 message(s) verified; 2 discrepancy(ies)");
}

TEST_F(Verify, AnEleventhDestinationMessageCountsAsDiffering) {
  account("a");
  for (int i = 0; i < 10; ++i) append(*ep.src, tenant, "a@x.example", "INBOX", body_of("m" + std::to_string(i), 100));
  moved();
  append(*ep.dst, tenant, "a@x.example", "INBOX", "one more");
  const VerifyReport r = run();
  ASSERT_EQ(r.problems.size(), 1u);
  // The uid is 0 because the problem belongs to the mailbox and not to one message.
  EXPECT_EQ(r.problems[0],
            (Discrepancy{"a@x.example", "INBOX", "count differs", "source 10 message(s), destination 11", 0}));
  EXPECT_EQ(r.verified, 10u);
  // All ten source messages were verified, so the verdict counts discrepancies across them. When
  // some are not verified it reads "0 of 1 message(s) verified" instead, as in the test above.
  EXPECT_EQ(r.verdict(), "FAIL" + kDash + "1 discrepancy(ies) across 10 message(s)");
}

TEST_F(Verify, FlagsDatesAndBodiesCompared) {
  account("a");
  store::AppendRequest dated;
  dated.internal_date = 1'600'000'000;
  ep.src->append_message(tenant, "a@x.example", "INBOX", "one", dated);
  ep.src->append_message(tenant, "a@x.example", "INBOX", "two", {});
  ep.src->append_message(tenant, "a@x.example", "INBOX", "three", {});
  ep.src->append_message(tenant, "a@x.example", "INBOX", "four", {});
  // Set before the move so that both flag rows are copied. The quote and the backslash in uid 4's
  // flags exercise the escaping in the report.
  fdb::run(src_db, [&](fdb::Transaction& tx) {
    tx.set(Keyspace::message_flags(tenant, "a@x.example", "INBOX", 2), "\\Seen $Work");
    tx.set(Keyspace::message_flags(tenant, "a@x.example", "INBOX", 4), "b\"q a\\b");
  });
  moved();
  auto meta = [&](uint64_t uid) { return *fdb::read(dst_db, [&](fdb::Transaction& tx) { return tx.get(Keyspace::message(tenant, "a@x.example", "INBOX", uid)).get(); }); };
  const std::string m1 = meta(1);
  fdb::run(dst_db, [&](fdb::Transaction& tx) {
    // The first 40 bytes keep the 32-byte digest at the front and lose the date behind it.
    tx.set(Keyspace::message(tenant, "a@x.example", "INBOX", 1), m1.substr(0, 40));  // date dropped
    tx.set(Keyspace::message_flags(tenant, "a@x.example", "INBOX", 2), "$Work \\Seen");  // another order: passes
    // One flag is repeated. The report must show two flags against three, so the comparison works
    // on sorted lists and does not merge duplicates.
    tx.set(Keyspace::message_flags(tenant, "a@x.example", "INBOX", 4), "b\"q a\\b a\\b");
  });
  // uid 3's metadata names another body of the same length.
  append(*ep.dst, tenant, "b@x.example", "INBOX", "thref");
  // Appending "thref" under another account puts a readable body of 5 bytes at the destination, so
  // uid 3 differs in content and not in length or readability.
  const std::string other = BlobId::for_bytes("thref").raw();
  const std::string m3 = meta(3);
  fdb::run(dst_db, [&](fdb::Transaction& tx) {
    // Only the 32 digest bytes are exchanged; the rest of uid 3's metadata stays, so nothing else
    // about it differs.
    tx.set(Keyspace::message(tenant, "a@x.example", "INBOX", 3), other + m3.substr(32));
  });
  const VerifyReport r = run();
  // Problems come in uid order: the date of 1, the body of 3, the flags of 4. Only uid 2, whose
  // flags were merely reordered, is left as verified.
  ASSERT_EQ(r.problems.size(), 3u) << r.verdict();
  EXPECT_EQ(r.problems[0].kind, "internaldate differs");
  EXPECT_EQ(r.problems[0].detail, "source Some(1600000000), destination None");
  EXPECT_EQ(r.problems[1].kind, "body differs");
  EXPECT_EQ(r.problems[1].detail, "source 5 bytes / " + BlobId::for_bytes("three").hex().substr(0, 16) +
                                      ", destination 5 bytes / " + BlobId::for_bytes("thref").hex().substr(0, 16));
  EXPECT_EQ(r.problems[2].kind, "flags differ");
  EXPECT_EQ(r.problems[2].detail,
            "source [\"a\\\\b\", \"b\\\"q\"], destination [\"a\\\\b\", \"a\\\\b\", \"b\\\"q\"]");
  EXPECT_EQ(r.verified, 1u);
}

TEST_F(Verify, MissingAccountAndFiveHundredAndOneProblems) {
  account("a", {"al@x.example"});
  // 1 + 1 + 500 problems: the account, the mailbox's count, every message.
  for (int i = 0; i < 500; ++i) append(*ep.src, tenant, "a@x.example", "INBOX", "m" + std::to_string(i));
  const VerifyReport r = run();  // nothing was moved
  // The list is capped at 500. With the account and the count at its head, 498 of the 500 missing
  // messages fit.
  EXPECT_EQ(r.problems.size(), 500u);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.problems[0], (Discrepancy{"a@x.example", "", "account missing",
                                        "the destination has no account record for this address", 0}));
  EXPECT_EQ(r.problems[1], (Discrepancy{"a@x.example", "INBOX", "count differs",
                                        "source 500 message(s), destination 0", 0}));
  EXPECT_EQ(r.problems[2].kind, "missing");
  EXPECT_EQ(r.source_messages, 500u);
  // The last number is the length of the capped list, not of all problems found, which is why the
  // verdict adds that it was truncated.
  EXPECT_EQ(r.verdict(), "FAIL" + kDash + "0 of 500 message(s) verified; 500 discrepancy(ies) (list truncated)");
  // As a program: 500 lines after the two, status 1; body lines start with four blanks.
  const auto p = move("verify");
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(std::count(p.out.begin(), p.out.end(), '\n'), 502);
  // Address and mailbox are each followed by a blank. The mailbox is empty here, which leaves two
  // blanks before "uid".
  EXPECT_NE(p.out.find("\n  a@x.example  uid 0: account missing" + kDash +
                       "the destination has no account record for this address\n"),
            std::string::npos)
      << p.out.substr(0, 400);
}

TEST_F(Verify, BodyProblemLineHasEmptyFields) {
  account("a");
  // At 4000 bytes the body is an object in the destination's bucket, unlike the 500-byte one
  // above, so it can be lost by deleting a file.
  const std::string body = body_of("gone", 4000);
  append(*ep.src, tenant, "a@x.example", "INBOX", body);
  moved();
  const BlobId id = BlobId::for_bytes(body);
  // remove() returns false for a file that does not exist, so the assertion ensures that an object
  // really was deleted.
  ASSERT_TRUE(std::filesystem::remove(bucket_files(s3.dst, dst_bucket).at(id.object_key())));
  const auto p = move("verify");
  EXPECT_EQ(p.status, 1);
  // With address and mailbox both empty, the two leading blanks and the two separators make four.
  // The storage error after "blob: " is left open.
  EXPECT_NE(p.out.find("\n    uid 0: blob unreadable" + kDash + id.hex() + ": blob: "), std::string::npos) << p.out;
}

TEST_F(Verify, LedgerRowsShorterThanADigestNameNoBody) {
  account("a");
  append(*ep.src, tenant, "a@x.example", "INBOX", body_of("kept", 3000));
  moved();
  fdb::run(dst_db, [&](fdb::Transaction& tx) {
    // The suffix has 31 bytes where a digest has 32. The row must be skipped rather than reported
    // as an unreadable body, so the count of readable bodies stays at 1.
    tx.set(blobref_ledger_prefix(tenant) + std::string(31, 'q'), ledger_value(1));
  });
  const VerifyReport r = run();
  EXPECT_TRUE(r.passed()) << r.verdict();
  EXPECT_EQ(r.blobs_readable, 1u);
}

TEST(VerifyNotes, ListNotationAndTruncation) {
  EXPECT_EQ(verify::flag_list({}), "[]");
  // Backslashes and quotes are escaped inside the quoted items, so \Seen is printed with two
  // backslashes.
  EXPECT_EQ(verify::flag_list({"\\Seen", "a\"b"}), "[\"\\\\Seen\", \"a\\\"b\"]");
  VerifyReport r;
  // Uids 0 to 500 are noted. The 501st note is not stored and only sets the truncated mark, so the
  // last one kept is 499.
  for (int i = 0; i < 501; ++i) r.note({"a", "m", "missing", "x", static_cast<uint64_t>(i)});
  EXPECT_EQ(r.problems.size(), 500u);
  EXPECT_EQ(r.problems.back().uid, 499u);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(verify::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace tolvin::tenantmove::movetest
