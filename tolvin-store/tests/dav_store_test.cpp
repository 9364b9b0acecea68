// The DAV store on an embedded cell: object writes, reads and collections,
// checked against the raw rows.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "store/cell_util.hpp"
#include "store/counting_db.hpp"
#include "test_util.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/dav.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::store {
namespace {

using namespace std::string_literals;
using testing::hx;

constexpr auto kCal = DavKind::Calendar;
using Rows = std::map<std::string, std::string>;

// A body of n bytes whose chunks differ from one another.
std::string body_of(size_t n) {
  std::string b(n, 'x');
  // The i / 65536 term shifts the letters at each chunk boundary. Position 0 gives 'a' and
  // position 65536 gives (458752 + 1) % 26 = 9, a 'j', so swapping neighbouring chunks changes the
  // body.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>('a' + (i * 7 + i / 65536) % 26);
  return b;
}

// Fixture for tests that act through the store and then look at the raw rows. The helpers fix the
// tenant-level arguments to "t1" and "a1", and put() and the counters to the "home" collection, so
// a test on another collection calls the store directly.
class DavStore : public testing::CellTest {
 protected:
  // A snapshot of the cell's rows up to ff, read in one transaction. Comparing two of them is how
  // the tests show that a refused call wrote nothing.
  Rows rows() {
    return fdb::read(db, [&](fdb::Transaction& tx) {
      Rows out;
      for (auto& [k, v] : dav::range_kv(tx, "", "\xff", false)) out[k] = v;
      return out;
    });
  }
  // Filters a fresh snapshot, so the keys come back in byte order and reflect the rows at the
  // moment of the call.
  std::vector<std::string> keys_below(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& [k, v] : rows())
      if (k.compare(0, prefix.size(), prefix) == 0) out.push_back(k);
    return out;
  }
  static std::string ck(const std::string& coll = "home") { return Keyspace::dav_collection("t1", "a1", "cal", coll); }
  static std::string chunk(const std::string& uid, uint32_t i) {
    return Keyspace::dav_object_chunk("t1", "a1", "cal", "home", uid, i);
  }
  static std::string obj(const std::string& uid) { return Keyspace::dav_object("t1", "a1", "cal", "home", uid); }
  static std::string chunk_prefix(const std::string& uid) {
    return Keyspace::dav_object_chunk_prefix("t1", "a1", "cal", "home", uid);
  }
  static std::string change(uint64_t seq) { return Keyspace::dav_change("t1", "a1", "cal", "home", seq); }
  // The 16 raw bytes that open an object row; the ETag is the same digest in hex.
  static std::string digest(const std::string& body) { return *core::unhex(dav::etag_of(body)); }
  void create(const std::string& coll = "home") { store.dav_create_collection("t1", "a1", kCal, coll); }
  PutOutcome put(const std::string& uid, const std::string& body, PutCondition c = PutCondition::always()) {
    return store.dav_put_object("t1", "a1", kCal, "home", uid, body, c);
  }
  // These read the counter rows directly, so they can be set against what the store reports.
  int64_t synctoken() { return counter(Keyspace::dav_synctoken("t1", "a1", "cal", "home")); }
  int64_t count() { return counter(Keyspace::dav_count("t1", "a1", "cal", "home")); }
  int64_t state() { return counter(Keyspace::state("t1", "a1", "CalendarEvent")); }
};

// An accepted put reports its change sequence and the new body's ETag; the last field stays empty
// because it belongs to refusals.
PutOutcome created(uint64_t seq, const std::string& body) {
  return {PutOutcome::Kind::Created, seq, dav::etag_of(body), std::nullopt};
}
PutOutcome replaced(uint64_t seq, const std::string& body) {
  return {PutOutcome::Kind::Replaced, seq, dav::etag_of(body), std::nullopt};
}
// A refusal has sequence 0 and no new ETag. It carries the ETag of the object that stands in the
// way, or nullopt if there is none to give.
PutOutcome refused(std::optional<std::string> etag) { return {PutOutcome::Kind::Refused, 0, "", std::move(etag)}; }

TEST_F(DavStore, CreateWritesTheCollectionRowAlone) {
  Rows before = rows();
  create();
  Rows after = rows();
  // One new row only: the counters get no row until the first put, and a missing one reads as
  // zero. The display name starts out as the collection's own name.
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after.at(ck()), R"({"displayName":"home","components":["VEVENT","VTODO","VJOURNAL"],"props":{}})");
  EXPECT_TRUE(store.dav_collection_exists("t1", "a1", kCal, "home"));
  // The kind is part of the key, so the same name under another kind is a different collection.
  EXPECT_FALSE(store.dav_collection_exists("t1", "a1", DavKind::AddressBook, "home"));
}

TEST_F(DavStore, InlineAndChunkedBoundary) {
  create();
  // 65536 bytes is the largest inline body, and one byte more moves the whole body into chunks.
  const std::string at = body_of(65536), past = body_of(65537);
  EXPECT_EQ(put("in.ics", at), created(1, at));
  EXPECT_EQ(put("ch.ics", past), created(2, past));
  Rows r = rows();
  // 16 digest bytes and 65536 body bytes make 65552.
  EXPECT_EQ(r.at(obj("in.ics")).size(), 65552u);
  EXPECT_EQ(r.at(obj("in.ics")), digest(at) + at);
  EXPECT_TRUE(keys_below(chunk_prefix("in.ics")).empty());
  // The row of a chunked object holds the digest alone, so its size has to be learned from the
  // chunks.
  EXPECT_EQ(r.at(obj("ch.ics")), digest(past));
  EXPECT_EQ(keys_below(chunk_prefix("ch.ics")), (std::vector<std::string>{chunk("ch.ics", 0), chunk("ch.ics", 1)}));
  EXPECT_EQ(r.at(chunk("ch.ics", 0)), past.substr(0, 65536));
  EXPECT_EQ(r.at(chunk("ch.ics", 1)), past.substr(65536));

  auto refs = store.dav_list_objects("t1", "a1", kCal, "home");
  // Listed in uid order, not in the order written: "ch.ics" comes first although it was put
  // second.
  EXPECT_EQ(refs, (std::vector<DavObjectRef>{{"ch.ics", dav::etag_of(past), 65537}, {"in.ics", dav::etag_of(at), 65536}}));
  EXPECT_EQ(store.dav_get_object("t1", "a1", kCal, "home", "ch.ics"), (DavObject{"ch.ics", past, dav::etag_of(past)}));
  EXPECT_EQ(store.dav_get_object("t1", "a1", kCal, "home", "in.ics"), (DavObject{"in.ics", at, dav::etag_of(at)}));
}

TEST_F(DavStore, ObjectSizeLimit) {
  create();
  // The limit itself is accepted: 4194304 bytes are exactly 64 full chunks of 65536, with no short
  // one at the end.
  const std::string max = body_of(dav::MAX_OBJECT_SIZE);
  EXPECT_EQ(put("max.ics", max), created(1, max));
  EXPECT_EQ(keys_below(chunk_prefix("max.ics")).size(), 64u);
  EXPECT_EQ(store.dav_get_object("t1", "a1", kCal, "home", "max.ics")->bytes, max);

  Rows before = rows();
  std::string text;
  // One byte over the limit throws instead of returning Refused, and the snapshot comparison below
  // shows that not even a first chunk was written.
  EXPECT_EQ(testing::thrown_kind([&] { put("big.ics", max + "!"); }, &text), StoreError::Kind::TooLarge);
  EXPECT_EQ(text, "object too large: 4194305 bytes exceeds the 4194304-byte limit");
  EXPECT_EQ(rows(), before);
}

TEST_F(DavStore, ReplacingChunkedByInlineLeavesNoChunkRow) {
  create();
  put("e.ics", body_of(200000));
  // 200000 bytes are three full chunks and one of 3392.
  ASSERT_EQ(keys_below(chunk_prefix("e.ics")).size(), 4u);
  EXPECT_EQ(put("e.ics", body_of(140000)), replaced(2, body_of(140000)));
  // 140000 bytes need three chunks, so the old fourth must be cleared in the same put. Left
  // behind, it would be read as the end of the new body and break the digest.
  EXPECT_EQ(keys_below(chunk_prefix("e.ics")).size(), 3u);
  EXPECT_EQ(put("e.ics", "small"), replaced(3, "small"));
  EXPECT_TRUE(keys_below(chunk_prefix("e.ics")).empty());
  EXPECT_EQ(rows().at(obj("e.ics")), digest("small") + "small");
  // Two replacements later there is still one object.
  EXPECT_EQ(count(), 1);
}

TEST_F(DavStore, EmptyBodyIsADigestOnlyRow) {
  create();
  EXPECT_EQ(put("empty.ics", ""), created(1, ""));
  // An inline row with nothing after the digest looks the same as the row of a chunked object.
  // What tells them apart is that there are no chunks and the digest is that of no bytes.
  EXPECT_EQ(rows().at(obj("empty.ics")), digest(""));
  EXPECT_EQ(store.dav_list_objects("t1", "a1", kCal, "home"),
            (std::vector<DavObjectRef>{{"empty.ics", "e3b0c44298fc1c149afbf4c8996fb924", 0}}));
  EXPECT_EQ(store.dav_get_object("t1", "a1", kCal, "home", "empty.ics"), (DavObject{"empty.ics", "", dav::etag_of("")}));
}

TEST_F(DavStore, CountersAndChangeRowsAfterEachWrite) {
  create();
  // One write and what it must leave behind; count is the number of objects after it.
  struct Step {
    std::string uid, body;
    PutOutcome::Kind kind;
    int64_t count;
  };
  const std::vector<Step> steps = {{"a.ics", "A1", PutOutcome::Kind::Created, 1},
                                   {"a.ics", "A2", PutOutcome::Kind::Replaced, 1},
                                   {"b.ics", "B1", PutOutcome::Kind::Created, 2},
                                   {"a.ics", body_of(70000), PutOutcome::Kind::Replaced, 2}};
  // The steps share one collection, so the expected sequence is just the number of writes so far,
  // whether they create or replace.
  uint64_t seq = 0;
  for (const auto& s : steps) {
    ++seq;
    PutOutcome out = put(s.uid, s.body);
    EXPECT_EQ(out, (PutOutcome{s.kind, seq, dav::etag_of(s.body), std::nullopt}));
    EXPECT_EQ(synctoken(), static_cast<int64_t>(seq));
    EXPECT_EQ(store.dav_sync_token("t1", "a1", kCal, "home"), seq);
    EXPECT_EQ(count(), s.count);
    // The state counter belongs to the account and kind rather than to a collection. It equals the
    // sequence here because only one calendar collection is written.
    EXPECT_EQ(state(), static_cast<int64_t>(seq));
    EXPECT_EQ(get_raw(change(seq)), "\x01" + s.uid);
  }
  // Change rows are kept, not merged by uid: three writes to a.ics and one to b.ics leave four
  // rows.
  EXPECT_EQ(keys_below(Keyspace::dav_collection("t1", "a1", "cal", "home") + "\0changes\0"s).size(), seq);
  auto cols = store.dav_list_collections("t1", "a1", kCal);
  ASSERT_EQ(cols.size(), 1u);
  EXPECT_EQ(cols[0].sync_token, seq);
  EXPECT_EQ(cols[0].count, 2u);
  // Another kind's counter is not touched.
  EXPECT_EQ(counter(Keyspace::state("t1", "a1", "ContactCard")), 0);
}

TEST_F(DavStore, PutConditions) {
  create();
  put("x.ics", "v1");
  const std::string e1 = dav::etag_of("v1");
  struct Case {
    std::string uid;
    PutCondition condition;
    PutOutcome expected;
  };
  // The cases run in order on one cell. Refusals use up no sequence, so after the first put the
  // accepted ones get 2, 3 and 4, and matching e1 succeeds only until the first of them replaces
  // "v1". An ETag is compared as bare text, so the quoted form does not match.
  const std::vector<Case> cases = {
      {"x.ics", PutCondition::if_absent(), refused(e1)},
      {"x.ics", PutCondition::if_match(dav::etag_of("stale")), refused(e1)},
      {"x.ics", PutCondition::if_match(std::string(e1.size(), 'F')), refused(e1)},
      {"x.ics", PutCondition::if_match("\"" + e1 + "\""), refused(e1)},
      {"none.ics", PutCondition::if_match(e1), refused(std::nullopt)},
      {"x.ics", PutCondition::if_match(e1), replaced(2, "v2")},
      {"new.ics", PutCondition::if_absent(), created(3, "v2")},
      {"x.ics", PutCondition::always(), replaced(4, "v2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid + " " + std::to_string(static_cast<int>(c.condition.kind)) + " " + c.condition.etag);
    Rows before = rows();
    EXPECT_EQ(put(c.uid, "v2", c.condition), c.expected);
    // A refusal must leave every row as it was, counters and change log included.
    if (c.expected.kind == PutOutcome::Kind::Refused) {
      EXPECT_EQ(rows(), before);
    }
  }
  // A row too short to be an object exists but has no ETag.
  put_raw(obj("short.ics"), "tiny");
  // "tiny" is shorter than the 16-byte digest. The row still counts as present, so if_absent
  // refuses, but there is no ETag to report.
  EXPECT_EQ(put("short.ics", "v", PutCondition::if_absent()), refused(std::nullopt));
  // An absent ETag does not equal an empty one, so matching against "" is refused as well.
  EXPECT_EQ(put("short.ics", "v", PutCondition::if_match("")), refused(std::nullopt));
  // The unconditional put reports Replaced, not Created, because a row was there.
  EXPECT_EQ(put("short.ics", "v"), replaced(5, "v"));
}

TEST_F(DavStore, MissingCollectionRefusesAndWritesNothing) {
  Rows before = rows();
  // This is the same outcome as if_match on a missing object, so a caller that must tell them
  // apart has to ask whether the collection exists.
  EXPECT_EQ(put("x.ics", "body"), refused(std::nullopt));
  EXPECT_EQ(rows(), before);
  // A collection that does not exist has sync token 0, not an error.
  EXPECT_EQ(store.dav_sync_token("t1", "a1", kCal, "home"), 0u);
}

TEST_F(DavStore, OutsideNamesAreRefusedBeforeAnythingIsRead) {
  create();
  put("a.ics", "keep");
  auto log = std::make_shared<testing::ReadLog>();
  Store watched{testing::counting(db, log)};
  // As long as a whole key may be, so it cannot fit once the rest of the key is added.
  const std::string too_long(kMaxKeyBytes, 'u');
  struct Case {
    std::string collection, uid;
  };
  // Each row breaks one rule for one of the two names: not empty, valid UTF-8, no NUL, short
  // enough. A NUL would be the worst to let in, since it separates key segments and "a\0b" would
  // read as two.
  const std::vector<Case> cases = {{"", "a.ics"},        {"home", ""},          {"ho\xffme", "a.ics"},
                                   {"home", "a\xc3.ics"}, {"home", "a\0b"s},    {"ho\0me"s, "a.ics"},
                                   {"home", too_long},   {too_long, "a.ics"}};
  Rows before = rows();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::show(c.collection) + " / " + testing::show(c.uid.substr(0, 20)));
    EXPECT_EQ(testing::thrown_kind([&] {
                watched.dav_put_object("t1", "a1", kCal, c.collection, c.uid, "body", PutCondition::always());
              }),
              StoreError::Kind::Invalid);
  }
  for (const std::string& name : {""s, "bad\xfe"s, "nul\0"s})
    EXPECT_EQ(testing::thrown_kind([&] { watched.dav_create_collection("t1", "a1", kCal, name); }),
              StoreError::Kind::Invalid);
  // No transaction was logged, so the names are checked before the database is touched.
  EXPECT_TRUE(log->transactions().empty());
  EXPECT_EQ(rows(), before);
  std::string text;
  // Only the message matters here, so the returned kind is dropped; this call goes through the
  // plain store and not the counted one.
  testing::thrown_kind([&] { put("", "x"); }, &text);
  EXPECT_EQ(text, "invalid argument: empty DAV object name");
}

TEST_F(DavStore, MissingChunkIsCorruptionAndListedWithThePresentSize) {
  create();
  const std::string body = body_of(65537);
  put("e1.ics", body);
  // Removes the second chunk, which held a single byte, and leaves the object row and its digest
  // alone.
  clear_raw(chunk("e1.ics", 1));
  // Listing adds up the chunks it finds and takes the ETag from the object row without hashing, so
  // it gives 65536 and no error.
  EXPECT_EQ(store.dav_list_objects("t1", "a1", kCal, "home"),
            (std::vector<DavObjectRef>{{"e1.ics", dav::etag_of(body), 65536}}));
  std::string text;
  // Reading hashes the reassembled chunks, so the same damage is an error here.
  EXPECT_EQ(testing::thrown_kind([&] { store.dav_get_object("t1", "a1", kCal, "home", "e1.ics"); }, &text),
            StoreError::Kind::Corruption);
  EXPECT_EQ(text, "corruption detected: dav object e1.ics: 65536 reassembled bytes do not match etag " +
                      dav::etag_of(body));
}

TEST_F(DavStore, StoredValuesAreReadAsTheyStand) {
  create();
  // An inline body whose digest does not match is returned as stored.
  put_raw(obj("forged.ics"), digest("other") + "body");
  // A digest-only row without chunks: empty only when it is the digest of nothing.
  put_raw(obj("d0.ics"), digest(""));
  // The same shape as d0.ics, but "x" is not empty, so the missing body is noticed on reading.
  // Listing still shows it with size 0.
  put_raw(obj("d1.ics"), digest("x"));
  // 15 bytes, one short of a digest: the row is left out of listings and reads as absent.
  put_raw(obj("short.ics"), "0123456789abcde");
  EXPECT_EQ(store.dav_list_objects("t1", "a1", kCal, "home"),
            (std::vector<DavObjectRef>{{"d0.ics", dav::etag_of(""), 0},
                                       {"d1.ics", dav::etag_of("x"), 0},
                                       {"forged.ics", dav::etag_of("other"), 4}}));
  // Only chunked bodies are checked against the digest; an inline body comes back with whatever
  // ETag its row holds.
  EXPECT_EQ(store.dav_get_object("t1", "a1", kCal, "home", "forged.ics"),
            (DavObject{"forged.ics", "body", dav::etag_of("other")}));
  EXPECT_EQ(store.dav_get_object("t1", "a1", kCal, "home", "d0.ics"), (DavObject{"d0.ics", "", dav::etag_of("")}));
  std::string text;
  EXPECT_EQ(testing::thrown_kind([&] { store.dav_get_object("t1", "a1", kCal, "home", "d1.ics"); }, &text),
            StoreError::Kind::Corruption);
  EXPECT_EQ(text, "corruption detected: dav object d1.ics: 0 reassembled bytes do not match etag " + dav::etag_of("x"));
  EXPECT_EQ(store.dav_get_object("t1", "a1", kCal, "home", "short.ics"), std::nullopt);
  EXPECT_EQ(store.dav_get_object("t1", "a1", kCal, "home", "absent.ics"), std::nullopt);
  // A missing collection lists as empty, so the result alone does not show whether it exists.
  EXPECT_TRUE(store.dav_list_objects("t1", "a1", kCal, "nowhere").empty());
}

TEST_F(DavStore, CollectionListing) {
  EXPECT_TRUE(store.dav_list_collections("t1", "a1", kCal).empty());
  create("work");
  create("home");
  store.dav_create_collection("t1", "a1", DavKind::AddressBook, "contacts");
  put_raw(ck("plain"), "Team calendar");
  put_raw(ck("meta"), dav::encode_collection_meta("Meta", {"VTODO"}, {{"color", "red"}}));
  // A name that is not UTF-8 is passed over, and the rest of the listing goes on.
  put_raw(ck("bad\xff"), "not listed");
  // Rows below a name without a collection row; a name that extends another.
  put_raw(Keyspace::dav_count("t1", "a1", "cal", "orphan"), fdb::le64(9));
  // 01 sorts right after the NUL that opens the rows below "home", so this name comes after all of
  // them. A listing that jumps over those rows must land here and not beyond.
  put_raw(ck("home\x01x"), "{}");
  // Creating a collection with an empty name is refused, so the row is written raw; the listing
  // returns it all the same.
  put_raw(ck(""), "{}");
  put("e.ics", body_of(70000));
  put("f.ics", "f");
  auto cols = store.dav_list_collections("t1", "a1", kCal);
  std::vector<std::string> names;
  for (const auto& c : cols) names.push_back(c.name);
  // Key order, with no "orphan", since a counter without a collection row makes no collection, and
  // no "contacts", which is of the other kind.
  EXPECT_EQ(names, (std::vector<std::string>{"", "home", "home\x01x", "meta", "plain", "work"}));
  EXPECT_EQ(cols[1], (DavCollection{"home", kCal, "home", dav::default_components(), {}, 2, 2}));
  // No counter rows exist for it, so both counters read as zero.
  EXPECT_EQ(cols[3], (DavCollection{"meta", kCal, "Meta", {"VTODO"}, {{"color", "red"}}, 0, 0}));
  EXPECT_EQ(cols[4], (DavCollection{"plain", kCal, "Team calendar", dav::default_components(), {}, 0, 0}));
  auto books = store.dav_list_collections("t1", "a1", DavKind::AddressBook);
  ASSERT_EQ(books.size(), 1u);
  EXPECT_EQ(books[0].name, "contacts");
  EXPECT_EQ(books[0].kind, DavKind::AddressBook);
}

TEST_F(DavStore, DeleteCollectionClearsItsRowsOnly) {
  create("home");
  // "home2" begins with "home", so clearing by the bare name as a prefix would take it too.
  create("home2");
  put("e.ics", body_of(70000));
  store.dav_put_object("t1", "a1", kCal, "home2", "e.ics", "keep", PutCondition::always());
  Rows before = rows();
  EXPECT_TRUE(store.dav_delete_collection("t1", "a1", kCal, "home"));
  Rows after = rows();
  for (const auto& [k, v] : before) {
    // What must go is the collection's own key and those that continue it with a NUL. "home2" has
    // '2' in that place and stays, as does the account's state row, which lies outside the
    // collection.
    const bool below_home = k == ck("home") || k.compare(0, ck("home").size() + 1, ck("home") + '\0') == 0;
    EXPECT_EQ(after.count(k), below_home ? 0u : 1u) << testing::show(k);
  }
  // Deleting again returns false instead of throwing, so the result tells whether there was a
  // collection to delete.
  EXPECT_FALSE(store.dav_delete_collection("t1", "a1", kCal, "home"));
  EXPECT_EQ(store.dav_get_object("t1", "a1", kCal, "home2", "e.ics")->bytes, "keep");
}

}  // namespace
}  // namespace tolvin::store
