/*
 * Fixes the stored byte layout of queue entries, pending notifications and the pause record, and
 * checks the queue calls that write them. Encoders are compared with hand-written hex and then
 * decoded again; decoders are fed damaged bytes and must return nullopt. A second group runs
 * enqueue, the ledger and pausing on an embedded cell, reading rows back directly. Rows outlive
 * the program that wrote them, so a failure in the hex examples means that existing data would be
 * read differently.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "temp_dir.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/queue/queue.hpp"
#include "tolvin/queue/records.hpp"
#include "tolvin/store/codec.hpp"
#include "tolvin/store/keyspace.hpp"

namespace {

using namespace tolvin;
using queue::DsnDue;
using queue::PauseState;
using queue::QueueEntry;
using store::Keyspace;

// Spaces and semicolons are only there to set off the fields. The remaining digits must be valid
// hex, since the result is dereferenced unchecked.
std::string unhex(std::string_view spaced) {
  std::string digits;
  for (char c : spaced)
    if (c != ' ' && c != ';') digits += c;
  return *core::unhex(digits);
}

// Tenant and relay stay empty, so the encoding shows both an empty text and the absence of the
// optional relay part.
QueueEntry example() {
  QueueEntry e;
  e.qid = "s-0";
  e.accept_id = "acc-s-0";
  e.sender = "a";
  e.domain = "x";
  e.rcpts = {"r"};
  store::BlobId::Bytes b;
  b.fill(0x11);
  e.blob = store::BlobId(b);
  e.size = 10;
  e.route = "default";
  return e;
}

TEST(QueueRecords, WorkedExamples) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want_hex;
  };
  QueueEntry relayed = example();
  relayed.relay = "mx";
  // Texts and the recipient list are led by a 4-byte big-endian length or count, and sizes and
  // times take 8 bytes. The 64 ones are the 32 blob bytes of 0x11.
  const std::string entry_hex =
      "01; 00000003 732D30; 00000007 6163632D732D30; 00000000; 00000001 61; 00000001 78; 00000001; 00000001 72;" +
      std::string(64, '1') + "; 000000000000000A; 00000007 64656661756C74; 00000000; 0000000000000000; 00000000";
  // The relay is a trailing part, tag 02 plus a text, written only when it is set. Entries without
  // one keep the shorter form.
  const Case cases[] = {
      {"pause", queue::encode_pause({300, "op", "maint"}),
       "01 000000000000012C 00000002 6F70 00000005 6D61696E74"},
      {"entry", example().encode(), entry_hex},
      {"minimum", QueueEntry{}.encode(), "01" + std::string(5 * 8, '0') + "00000000" + std::string(64, '0') +
                                             std::string(16, '0') + std::string(8, '0') + std::string(8, '0') +
                                             std::string(16, '0') + std::string(8, '0')},
      {"relay", relayed.encode(), entry_hex + " 02 00000002 6D78"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::hex(c.bytes), core::hex(unhex(c.want_hex))) << c.name;
  // 1 version + 8 time + (4 + 2) + (4 + 5) = 24.
  EXPECT_EQ(queue::encode_pause({300, "op", "maint"}).size(), 24u);
  // 1 + 7 + 11 + 4 + 5 + 5 for the version and five texts, 4 + 5 recipients, 32 blob, 8 size, 11
  // route, 4 attempts, 8 lease end, 4 owner: 109.
  EXPECT_EQ(example().encode().size(), 109u);
  EXPECT_EQ(QueueEntry{}.encode().size(), queue::kMinEntryBytes);
  for (const QueueEntry& e : {example(), relayed, QueueEntry{}}) {
    EXPECT_EQ(e.encode().size(), e.encoded_size());
    EXPECT_EQ(QueueEntry::decode(e.encode()), e);
  }
  EXPECT_EQ(queue::decode_pause(queue::encode_pause({300, "op", "maint"})), (PauseState{300, "op", "maint"}));
  DsnDue d{relayed, "5.1.1", "mx.example", "550 no such user"};
  EXPECT_EQ(DsnDue::decode(d.encode()), d);
}

TEST(QueueRecords, DecodersRefuseWhatTheyCannotRead) {
  const std::string good = example().encode();
  // Takes its text by value, so the good encoding is not altered between cases.
  auto with_byte = [](std::string s, size_t at, char b) {
    s[at] = b;
    return s;
  };
  // sender "a" sits after version, qid (7), accept id (11), tenant (4) and its length (4).
  const size_t sender_byte = 1 + 7 + 11 + 4 + 4;
  ASSERT_EQ(good[sender_byte], 'a');
  // Covers a wrong version, an unknown tag after the last field, a byte that is not valid UTF-8
  // and input that ends early, down to nothing at all.
  const std::string cases[] = {
      with_byte(good, 0, '\x02'),
      good + '\x01',
      good + "\x02\x00\x00\x00\x05mx",  // relay text cut short
      with_byte(good, sender_byte, '\xFF'),
      good.substr(0, 4),
      good.substr(0, good.size() - 1),
      "",
  };
  for (const auto& c : cases) EXPECT_EQ(QueueEntry::decode(c), std::nullopt) << core::hex(c);
  // Bytes after the relay text are ignored.
  QueueEntry relayed = example();
  relayed.relay = "mx";
  // Once the relay has been read the rest is skipped, whereas the same position without a relay
  // must hold a known tag.
  EXPECT_EQ(QueueEntry::decode(relayed.encode() + "trailing"), relayed);
  // A recipient count of 2^32-1 with a few bytes behind it: nothing, and no
  // room reserved for that many.
  std::string huge = "\x01" + std::string(20, '\0') + std::string("\xFF\xFF\xFF\xFF", 4) + std::string(200, 'z');
  EXPECT_EQ(QueueEntry::decode(huge), std::nullopt);
  // No recipients is valid.
  QueueEntry none = example();
  none.rcpts.clear();
  EXPECT_EQ(QueueEntry::decode(none.encode())->rcpts.size(), 0u);

  DsnDue d{example(), "5.1.1", "", ""};
  const std::string dsn = d.encode();
  EXPECT_EQ(DsnDue::decode(with_byte(dsn, 0, '\x02')), std::nullopt);
  std::string long_l = dsn;
  // Byte 0 is the version and bytes 1 to 4 the length of the embedded entry, so this raises the
  // length to about two billion.
  long_l[1] = '\x7F';  // L runs past the end
  EXPECT_EQ(DsnDue::decode(long_l), std::nullopt);
  std::string bad_inner = dsn;
  bad_inner[5] = '\x02';  // the embedded entry's version byte
  EXPECT_EQ(DsnDue::decode(bad_inner), std::nullopt);
  EXPECT_EQ(DsnDue::decode(dsn.substr(0, dsn.size() - 1)), std::nullopt);

  const std::string pause = queue::encode_pause({1, "", ""});
  // The smallest pause record: 1 version + 8 time + two empty texts of 4 bytes each. One byte less
  // must be refused, while an extra one is ignored.
  ASSERT_EQ(pause.size(), 17u);
  EXPECT_EQ(queue::decode_pause(pause), (PauseState{1, "", ""}));
  EXPECT_EQ(queue::decode_pause(pause.substr(0, 16)), std::nullopt);
  EXPECT_EQ(queue::decode_pause(with_byte(pause, 0, '\x02')), std::nullopt);
  EXPECT_EQ(queue::decode_pause(pause + "x"), (PauseState{1, "", ""}));
}

TEST(QueueRecords, DueTimeOfAKey) {
  EXPECT_EQ(queue::due_ts_of(Keyspace::queue_entry(1234567, "q-1")), 1234567u);
  EXPECT_EQ(queue::due_ts_of(Keyspace::queue_entry(std::numeric_limits<uint64_t>::max(), "")),
            std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(queue::due_ts_of(Keyspace::queue_inflight("q-1")), std::nullopt);
  EXPECT_EQ(queue::due_ts_of(Keyspace::queue_paused()), std::nullopt);
  // Seven characters are one short of the 8-byte time that follows the prefix.
  EXPECT_EQ(queue::due_ts_of(Keyspace::queue_prefix() + "1234567"), std::nullopt);
  // Eight bytes are enough: a key with a time and no qid still has a due time.
  EXPECT_EQ(queue::due_ts_of(Keyspace::queue_prefix() + std::string(8, '\0')), 0u);
}

// Uses the embedded cell directly, without injected faults. The directory is declared first so
// that it exists when the cell is opened and outlives it.
class QueueCell : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  fdb::Database db = fdb::Database::open_embedded(dir.path() + "/cell");
  queue::OutboundQueue q{db};

  // Reads a single range reply, which is enough for the one or two rows queued when it is called.
  std::vector<fdb::KeyValue> queued() {
    return fdb::read(db, [&](fdb::Transaction& tx) {
      return tx.get_range(Keyspace::queue_prefix(), Keyspace::prefix_end(Keyspace::queue_prefix())).get().kvs;
    });
  }
  std::optional<std::string> get(const std::string& key) {
    return fdb::read(db, [&](fdb::Transaction& tx) { return tx.get(key).get(); });
  }
};

TEST_F(QueueCell, EnqueueEdgeCases) {
  const QueueEntry e = example();
  q.enqueue(e, 100);
  // Same due time and qid make the same key, so repeating an enqueue is harmless: one row remains.
  q.enqueue(e, 100);
  auto rows = queued();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].key, Keyspace::queue_entry(100, "s-0"));
  EXPECT_EQ(rows[0].value, e.encode());
  EXPECT_EQ(get(Keyspace::audit("acc-s-0")), store::encode_audit(store::AuditState::Queued, 100));

  q.enqueue(e, 200);
  // A different due time is a different key. The earlier row is not looked for or removed, and the
  // ledger takes the newer time.
  EXPECT_EQ(queued().size(), 2u);
  EXPECT_EQ(get(Keyspace::audit("acc-s-0")), store::encode_audit(store::AuditState::Queued, 200));

  fdb::run(db, [&](fdb::Transaction& tx) { tx.set(Keyspace::audit("acc-s-0"), store::encode_audit(store::AuditState::Bounced, 5)); });
  EXPECT_EQ(q.audit_state("acc-s-0"), store::AuditState::Bounced);
  q.enqueue(e, 300);
  // Enqueueing writes the ledger whatever it held before, so even a final state goes back to
  // Queued.
  EXPECT_EQ(q.audit_state("acc-s-0"), store::AuditState::Queued);
  EXPECT_EQ(get(Keyspace::audit("acc-s-0")), store::encode_audit(store::AuditState::Queued, 300));

  EXPECT_EQ(q.audit_state("never"), std::nullopt);
  // One ledger value is too short and one has a state byte outside the known states; both must
  // read as absent.
  fdb::run(db, [&](fdb::Transaction& tx) {
    tx.set(Keyspace::audit("short"), std::string(8, '\0'));
    tx.set(Keyspace::audit("kind7"), store::encode_audit(store::AuditState::Queued, 1).replace(0, 1, "\x07"));
  });
  EXPECT_EQ(q.audit_state("short"), std::nullopt);
  EXPECT_EQ(q.audit_state("kind7"), std::nullopt);
  // set_host was not called here, so the queue has to supply a host name by default.
  EXPECT_FALSE(q.host().empty());
}

TEST_F(QueueCell, PauseAndResume) {
  // Resuming a queue that is not paused must be accepted and leave no row.
  q.set_paused(std::nullopt);
  EXPECT_FALSE(get(Keyspace::queue_paused()));
  q.set_paused(PauseState{1, "a", "first"});
  q.set_paused(PauseState{2, "b", "second"});
  // There is one pause row, so a second pause replaces the first and a single resume clears both.
  EXPECT_EQ(queue::decode_pause(*get(Keyspace::queue_paused())), (PauseState{2, "b", "second"}));
  q.set_paused(std::nullopt);
  EXPECT_FALSE(get(Keyspace::queue_paused()));
}

}  // namespace
