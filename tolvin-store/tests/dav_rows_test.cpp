// Collection rows: key bytes, the metadata text, key segments, ETags.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.hpp"
#include "tolvin/store/dav.hpp"
#include "tolvin/store/keyspace.hpp"

namespace tolvin::store {
namespace {

using namespace std::string_literals;
using testing::hx;

TEST(DavRows, KeysOfTheLayoutExample) {
  EXPECT_BYTES(Keyspace::dav_object("t1", "a1", dav::key_word(DavKind::Calendar), "home", "e1.ics"),
               hx("74 00 74 31 00 61 63 63 74 00 61 31 00 63 61 6c 00 68 6f 6d 65 00 6f 62 6a 00 65 31 2e 69 63 73"));
  // A chunk key ends in the uid, a NUL and the index as four big-endian bytes, 00 00 00 02 for
  // index 2, so a range read returns the chunks in body order.
  EXPECT_BYTES(Keyspace::dav_object_chunk("t1", "a1", "cal", "home", "e1.ics", 2),
               hx("74 00 74 31 00 61 63 63 74 00 61 31 00 63 61 6c 00 68 6f 6d 65 00 6f 62 6a 64 61 74 61 00 65 31 2e "
                  "69 63 73 00 00 00 00 02"));
  // Two vocabularies that must not be mixed: the key word goes into the collection's row keys, the
  // state name into the key of the account's state counter.
  EXPECT_EQ(dav::key_word(DavKind::AddressBook), "abook");
  EXPECT_EQ(dav::state_name(DavKind::Calendar), "CalendarEvent");
  EXPECT_EQ(dav::state_name(DavKind::AddressBook), "ContactCard");
}

TEST(DavRows, PrefixEndHexAndEtag) {
  // The exclusive end of a prefix range: trailing ff bytes are dropped and the last byte left is
  // raised by one, so 61 ff ff gives 62.
  EXPECT_BYTES(dav::prefix_end(hx("61 ff ff")), hx("62"));
  // With nothing left to raise, as for all ff bytes or an empty prefix, the end falls back to the
  // single byte ff.
  EXPECT_BYTES(dav::prefix_end(hx("ff ff")), hx("ff"));
  EXPECT_BYTES(dav::prefix_end(""), hx("ff"));
  EXPECT_EQ(dav::hex(hx("00 7f 80 ff")), "007f80ff");
  // An ETag is the first 16 bytes of the body's SHA-256 in lowercase hex, 32 characters, and an
  // empty body has one too.
  EXPECT_EQ(dav::etag_of(""), "e3b0c44298fc1c149afbf4c8996fb924");
  // SHA-256("abc") = ba7816bf 8f01cfea 414140de 5dae2223 ...
  EXPECT_EQ(dav::etag_of("abc"), "ba7816bf8f01cfea414140de5dae2223");
}

TEST(DavRows, EncodeCollectionMeta) {
  EXPECT_EQ(dav::encode_collection_meta("Work", {"VEVENT", "VTODO"}, {}),
            R"({"displayName":"Work","components":["VEVENT","VTODO"],"props":{}})");
  // Properties are written in the order given, with both names and values escaped.
  EXPECT_EQ(dav::encode_collection_meta("W", {}, {{"a", "1"}, {"b\"", "x\\y"}}),
            R"({"displayName":"W","components":[],"props":{"a":"1","b\"":"x\\y"}})");
  // Quote, backslash, TAB, LF and CR are escaped, the control byte 07 is dropped, and the accented
  // letter passes through as UTF-8.
  EXPECT_EQ(dav::encode_collection_meta("q\"b\\t\tbel\x07 lf\ncr\r é", {}, {}),
            "{\"displayName\":\"q\\\"b\\\\t\\tbel lf\\ncr\\r é\",\"components\":[],\"props\":{}}");
}

// A stored value and what decoding it must give.
struct MetaCase {
  std::string value;
  dav::CollectionMeta meta;
};

TEST(DavRows, DecodeCollectionMetaTable) {
  const auto defaults = dav::default_components();
  // Pinned first, because the table uses this list wherever a value names no usable component.
  ASSERT_EQ(defaults, (std::vector<std::string>{"VEVENT", "VTODO", "VJOURNAL"}));
  // Decoding reports no error for any of these values. Text that is not an object is taken whole
  // as the display name, spaces included, and an unterminated field is dropped while the readable
  // ones are kept. An empty component list, which the encoder can write, reads back as the three
  // defaults and not as none.
  const std::vector<MetaCase> cases = {
      {R"({"displayName":"Work","components":["VEVENT","VTODO"],"props":{}})", {"Work", {"VEVENT", "VTODO"}, {}}},
      {"Team calendar", {"Team calendar", defaults, {}}},
      {"  x", {"  x", defaults, {}}},
      {"", {"", defaults, {}}},
      {"{}", {"", defaults, {}}},
      {R"({"displayName":"A","components":[],"props":{}})", {"A", defaults, {}}},
      // What the encoder wrote for a quote, a backslash and a TAB (the BEL was dropped).
      {"{\"displayName\":\"q\\\"b\\\\\\t\",\"components\":[],\"props\":{}}", {"q\"b\\\t", defaults, {}}},
      {R"({"displayName":"a\nb\rc\x"})", {"a\nb\rcx", defaults, {}}},
      // A property value keeps its escapes; a component name with a comma splits.
      {R"({"displayName":"P","components":["VEVENT,VTODO"],"props":{"k":"v\"w"}})",
       {"P", {"VEVENT", "VTODO"}, {{"k", "v\\\"w"}}}},
      // No closing quote: no display name, the rest still read.
      {R"({"components":["VTODO"],"props":{"a":"b"},"displayName":"open})", {"", {"VTODO"}, {{"a", "b"}}}},
      {R"({"displayName":"x\)", {"", defaults, {}}},
      // No closing brace of props: none.
      {R"({"displayName":"N","components":["VEVENT"],"props":{"a":"b")", {"N", {"VEVENT"}, {}}},
      {R"({"props":{)", {"", defaults, {}}},
      // Pieces without ":" or with an empty name are skipped; trailing quotes of values go.
      {R"({"props":{,"a":"1","nocolon", "":"x" ,"b":"2"""}})", {"", defaults, {{"a", "1"}, {"b", "2"}}}},
      // A brace inside a string does not end the object.
      {R"({"props":{"a":"}","b":"c"}})", {"", defaults, {{"a", "}"}, {"b", "c"}}}},
      {R"({"components":[ "VEVENT" , , "" ]})", {"", {"VEVENT"}, {}}},
      {R"({"components":["VEVENT")", {"", defaults, {}}},
      // Invalid UTF-8 becomes U+FFFD, in a plain name too.
      {"Caf\xE9", {"Caf\xEF\xBF\xBD", defaults, {}}},
  };
  for (const auto& c : cases) {
    // Names the failing row by its value, since the checks are the same for every case.
    SCOPED_TRACE(testing::show(c.value));
    dav::CollectionMeta got = dav::decode_collection_meta(c.value);
    EXPECT_EQ(got.display_name, c.meta.display_name);
    EXPECT_EQ(got.components, c.meta.components);
    EXPECT_EQ(got.props, c.meta.props);
  }
}

TEST(DavRows, EncodedMetaReadsBack) {
  // The display name is unescaped on reading, so quotes, backslashes and TABs survive the trip.
  // Property values are not: those used here contain nothing the encoder escapes, and a value with
  // a quote would come back with its backslash.
  const std::string name = "Ünïcode \"quoted\" back\\slash\ttab";
  dav::CollectionMeta got = dav::decode_collection_meta(
      dav::encode_collection_meta(name, {"VEVENT", "VTODO"}, {{"color", "#ff0000"}, {"order", "3"}}));
  EXPECT_EQ(got.display_name, name);
  EXPECT_EQ(got.components, (std::vector<std::string>{"VEVENT", "VTODO"}));
  EXPECT_EQ(got.props, (std::vector<std::pair<std::string, std::string>>{{"color", "#ff0000"}, {"order", "3"}}));
}

TEST(DavRows, KeySegments) {
  // The segment after the last NUL. A key that ends in a NUL has an empty segment, which differs
  // from having none: no NUL at all, or a segment that is not UTF-8, gives nullopt.
  EXPECT_EQ(dav::tail_segment("a\0b\0c.ics"s), "c.ics");
  EXPECT_EQ(dav::tail_segment("a\0"s), "");
  EXPECT_EQ(dav::tail_segment("abc"), std::nullopt);
  EXPECT_EQ(dav::tail_segment("a\0\xff"s), std::nullopt);
  const std::string data = Keyspace::dav_object_data_prefix("t", "a", "cal", "home");
  // The uid is what lies between the data prefix and the five-byte tail of a NUL and the index, so
  // index 7 leaves no trace in it.
  EXPECT_EQ(dav::chunk_key_uid(data, Keyspace::dav_object_chunk("t", "a", "cal", "home", "e1.ics", 7)), "e1.ics");
  // Exactly five bytes after the prefix is an empty uid; one byte fewer cannot hold the tail and
  // is no chunk key.
  EXPECT_EQ(dav::chunk_key_uid(data, data + "\0\0\0\0\0"s), "");
  EXPECT_EQ(dav::chunk_key_uid(data, data + "\0\0\0\0"s), std::nullopt);
  // Right length and tail but the first five bytes of the prefix replaced, so the prefix itself
  // must be compared.
  EXPECT_EQ(dav::chunk_key_uid(data, "other" + data.substr(5) + "x\0\0\0\0\0"s), std::nullopt);
  // A lone c3 starts a UTF-8 sequence that never ends, so the uid is rejected.
  EXPECT_EQ(dav::chunk_key_uid(data, data + "\xc3\0\0\0\0\0"s), std::nullopt);
}

}  // namespace
}  // namespace tolvin::store
