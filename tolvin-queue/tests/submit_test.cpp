// The submission routine on an embedded cell with a directory object store.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dkim_oracle.hpp"
#include "temp_dir.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/queue/records.hpp"
#include "tolvin/queue/submit.hpp"
#include "tolvin/store/keyspace.hpp"
#include "runs.hpp"

// Again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("SubmitCell.*");

namespace {

using namespace tolvin;
using store::Keyspace;
namespace ts = tolvin::test_support;

// Each test gets its own cell, a blob directory and a freshly generated signing key. The store and
// the queue share the cell, so entries() and objects() together show all that a submission left
// behind.
class SubmitCell : public ::testing::Test {
 protected:
  ts::TempDir dir;
  fdb::Database db = fdb::Database::open_embedded(dir.path() + "/cell");
  std::shared_ptr<store::Store> st;
  std::shared_ptr<queue::OutboundQueue> q = std::make_shared<queue::OutboundQueue>(db);
  std::shared_ptr<const queue::DkimSignerRsa> signer;

  void SetUp() override {
    store::BlobConfig c;
    c.endpoint = "file://" + dir.path() + "/blobs";
    st = std::make_shared<store::Store>(db, store::BlobStore::connect(c));
    st->blob()->ensure_bucket();
    // genpkey writes the key as PKCS#8 PEM, the form the loader on the next statement expects.
    ts::openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", dir / "k.pem"});
    signer = std::make_shared<const queue::DkimSignerRsa>(
        queue::DkimSignerRsa::from_pkcs8_pem(ts::read_bytes(dir / "k.pem"), "x.example", "s1"));
  }
  std::vector<queue::QueueEntry> entries() {
    return fdb::read(db, [&](fdb::Transaction& tx) {
      // Built inside the transaction body, so a repeated run starts from an empty list and does
      // not return rows twice.
      std::vector<queue::QueueEntry> out;
      fdb::KeySelector from = fdb::KeySelector::first_greater_or_equal(Keyspace::queue_prefix());
      for (;;) {
        auto r = tx.get_range(from, fdb::KeySelector::first_greater_or_equal(Keyspace::prefix_end(Keyspace::queue_prefix())))
                     .get();
        for (auto& kv : r.kvs) out.push_back(*queue::QueueEntry::decode(kv.value));
        if (!r.more) return out;
        // Goes on just past the last key received. Large entries and shortened replies both split
        // the range, and stopping at the first reply would lose rows.
        from = fdb::KeySelector::first_greater_than(r.kvs.back().key);
      }
    });
  }
  // Counts regular files at any depth, one per stored object, since the store may nest them in
  // directories.
  size_t objects() {
    size_t n = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir.path() + "/blobs"))
      if (e.is_regular_file()) ++n;
    return n;
  }
};

TEST_F(SubmitCell, GroupsByLowerCasedDomainInByteOrder) {
  tolvin::queue::Submitter s{st, q, signer};
  auto done = s.submit_via(std::nullopt, "t1", "a@x.example",
                           {"b1@B.example", "a1@A.example", "a2@a.EXAMPLE", "x@y@c.example", "a1@A.example"},
                           "Subject: x\r\n\r\nbody\r\n", "send-1-ab", 77);
  // Numbers follow the sorted lower-cased domains, not the order of the recipients: a.example gets
  // 0 although b1 was given first.
  EXPECT_EQ(done.accept_ids, (std::vector<std::string>{"acc-send-1-ab-0", "acc-send-1-ab-1", "acc-send-1-ab-2"}));
  auto es = entries();
  ASSERT_EQ(es.size(), 3u);
  std::map<std::string, std::vector<std::string>> by_domain;
  for (auto& e : es) by_domain[e.domain] = e.rcpts;
  // Only the grouping key is lower-cased. Addresses keep their spelling and order, and a repeated
  // recipient is not removed.
  EXPECT_EQ(by_domain["a.example"], (std::vector<std::string>{"a1@A.example", "a2@a.EXAMPLE", "a1@A.example"}));
  EXPECT_EQ(by_domain["b.example"], (std::vector<std::string>{"b1@B.example"}));
  // The domain starts after the last @, so "x@y" is the local part.
  EXPECT_EQ(by_domain["c.example"], (std::vector<std::string>{"x@y@c.example"}));
  // The three entries refer to one stored message.
  EXPECT_EQ(objects(), 1u);
}

TEST_F(SubmitCell, RecipientsAreCheckedBeforeAnythingIsStored) {
  tolvin::queue::Submitter s{st, q, signer};
  // The length 12 is given because the address holds a NUL, where a plain literal would end.
  for (const std::string& bad : std::vector<std::string>{"nobody", "r@", "@b.example", "r@b.example\r\nBcc: x@y", std::string("r\0@b.example", 12),
                                "r @b.example", "<r@b.example>", "r@b.example\x1b[2J"}) {
    try {
      // A good recipient comes first, so this also shows that one bad address refuses the whole
      // submission and not just itself.
      s.submit_via(std::nullopt, "t1", "a@x.example", {"ok@b.example", bad}, "m", "send-2-cd", 1);
      ADD_FAILURE() << bad;
    } catch (const tolvin::queue::SubmitError& e) {
      EXPECT_EQ(e.kind(), tolvin::queue::SubmitError::Kind::BadRecipient);
      // The error carries the address exactly as given, control characters included, so a caller
      // has to clean it before printing.
      EXPECT_EQ(e.text(), bad);
    }
  }
  EXPECT_EQ(objects(), 0u);
  EXPECT_TRUE(entries().empty());
  tolvin::queue::Submitter unsigned_one{st, q, nullptr};
  // Without a signer the submission fails as well, again before the message is stored.
  EXPECT_THROW(unsigned_one.submit_via(std::nullopt, "t", "a@x.example", {"r@b.example"}, "m", "i", 1),
               tolvin::queue::SubmitError);
  EXPECT_EQ(objects(), 0u);
}

// A domain whose recipients do not fit one entry value is split over
// consecutive numbers; no entry passes the value limit.
TEST_F(SubmitCell, ALargeDomainGroupIsSplitAcrossEntries) {
  std::vector<std::string> rcpts;
  // Each address takes 30 to 33 bytes plus a 4-byte length, about 147,000 bytes in all, which is
  // more than the 100,000 a FoundationDB value may hold. Two entries at least are needed, and a
  // third for the small domain.
  for (int i = 0; i < 4000; ++i) rcpts.push_back("recipient-number-" + std::to_string(i) + "@big.example");
  rcpts.push_back("one@small.example");
  tolvin::queue::Submitter s{st, q, signer};
  auto done = s.submit_via(std::nullopt, "t1", "a@x.example", rcpts, "Subject: x\r\n\r\nbody\r\n", "send-3-ef", 5);
  auto es = entries();
  ASSERT_EQ(es.size(), done.accept_ids.size());
  ASSERT_GE(es.size(), 3u);
  size_t total = 0;
  std::vector<std::string> big;
  for (auto& e : es) {
    EXPECT_LE(e.encode().size(), tolvin::queue::kMaxEntryBytes);
    total += e.rcpts.size();
    if (e.domain == "big.example") big.insert(big.end(), e.rcpts.begin(), e.rcpts.end());
  }
  EXPECT_EQ(total, rcpts.size());
  // Joining the parts in key order must give back the original list, so splitting neither loses,
  // repeats nor reorders recipients.
  EXPECT_EQ(big, std::vector<std::string>(rcpts.begin(), rcpts.end() - 1));
  // A full entry can still be claimed and bounced: both write it again,
  // larger.
  const queue::QueueEntry& full = es.front();
  ASSERT_EQ(full.domain, "big.example");
  // Shows that the first entry really is full: the next recipient, with its 4-byte length, would
  // pass the limit. Otherwise the claim below would prove little.
  ASSERT_GT(full.encode().size() + 4 + rcpts[full.rcpts.size()].size(), tolvin::queue::kMaxEntryBytes);
  // The claim stores this 265-byte worker name in the entry, so the entry limit must leave that
  // much room under the value limit.
  auto claim = q->claim_one(full.qid, "queue-ops@" + std::string(255, 'h'), 5);
  ASSERT_TRUE(std::holds_alternative<queue::Claimed>(claim));
  // Settling as permanent writes a notification that holds the entry together with the 255-byte
  // host and the reply of about 4,000 bytes, which must also fit in one value.
  queue::DeliveryOutcome bounced{queue::OutcomeKind::Permanent, std::string(255, 'm'), "550 " + std::string(4000, 'r')};
  EXPECT_TRUE(q->settle(std::get<queue::Claimed>(claim).entry, bounced, 6));
  // A single recipient that cannot fit any entry is refused before anything is written.
  ts::TempDir other;
  auto db2 = fdb::Database::open_embedded(other.path() + "/cell");
  tolvin::queue::Submitter s2{st, std::make_shared<queue::OutboundQueue>(db2), signer};
  // The object directory already holds the first submission, so the check compares counts instead
  // of expecting zero.
  const size_t stored = objects();
  EXPECT_THROW(s2.submit_via(std::nullopt, "t1", "a@x.example", {std::string(100000, 'l') + "@b.example"}, "m", "i", 1),
               tolvin::queue::SubmitError);
  EXPECT_EQ(objects(), stored);
}

}  // namespace
