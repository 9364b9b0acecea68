// The parser against python3-icalendar and python3-vobject on the examples of
// RFC 5545 and RFC 6350 and on generated documents: whatever either library
// reads, this parser reads to the same tree of components and property names.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "oracle.hpp"
#include "tolvin/ical/ical.hpp"

namespace tolvin::ical {
namespace {

using nlohmann::json;

// One tree in the oracle's form; vobject files children by name, so for it
// children come grouped by name, and property names are compared as sorted
// lists for both.
json tree(const Component& c, bool by_name) {
  // A grouped property is named GROUP.NAME with both halves upper-cased, so item1.tel becomes
  // ITEM1.TEL. Dropping the group would let two differently grouped properties compare as equal.
  std::vector<std::string> props;
  for (const Property& p : c.properties)
    props.push_back(p.group ? ascii_upper(*p.group) + "." + ascii_upper(p.name) : ascii_upper(p.name));
  std::sort(props.begin(), props.end());
  std::vector<const Component*> kids;
  for (const Component& k : c.children) kids.push_back(&k);
  if (by_name) {
    // Grouped by name, the groups in the order their names first appear.
    std::vector<std::string> order;
    for (const Component* k : kids)
      if (std::find(order.begin(), order.end(), k->name) == order.end()) order.push_back(k->name);
    // The rank is the position of the child's name in order. Each kid's name was put there above,
    // so the search does not fail.
    auto rank = [&](const Component* k) { return std::find(order.begin(), order.end(), k->name) - order.begin(); };
    // The sort must be stable: children of one name keep document order. VEVENT a, VTODO, VEVENT b
    // becomes a, b, VTODO.
    std::stable_sort(kids.begin(), kids.end(), [&](auto* a, auto* b) { return rank(a) < rank(b); });
  }
  json children = json::array();
  for (const Component* k : kids) children.push_back(tree(*k, by_name));
  // Values and parameters are left out of the form, so the comparison covers component names,
  // property names and nesting.
  return {{"name", c.name}, {"props", props}, {"children", children}};
}

// Brings an oracle tree to the form tree() builds. Only the property names are sorted; children
// stay in the order the library gave, so a difference in child order still fails the test.
json canonical(json t) {
  std::vector<std::string> props = t["props"];
  std::sort(props.begin(), props.end());
  json children = json::array();
  for (auto& k : t["children"]) children.push_back(canonical(k));
  return {{"name", t["name"]}, {"props", props}, {"children", children}};
}

std::vector<std::pair<std::string, std::string>> corpus() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : std::filesystem::directory_iterator(testing::tests_dir() + "/corpus")) {
    // Binary mode keeps CR and LF as they are on disk, since line endings are part of what the
    // parser is tested on.
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    out.emplace_back(e.path().filename().string(), s.str());
  }
  // directory_iterator gives no fixed order. Sorting by file name keeps the document indices the
  // same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

// Random documents of the grammar both libraries read: nested components,
// properties with parameters (quoted values holding ; : ,), groups, values
// with colons, escapes and non-ASCII text, folded at 75 bytes.
class Generator {
 public:
  // The fixed seed makes a failing "generated N" document reproducible on the same toolchain.
  // Adding or removing a pick() call shifts the documents generated after it.
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    const int roots = pick(1, 3);
    // About a quarter of the documents are cards. The choice is made once per document, so card
    // and calendar roots are not mixed.
    const bool card = pick(0, 3) == 0;
    for (int i = 0; i < roots; ++i) component(out, card ? "VCARD" : "VCALENDAR", 0, card);
    if (pick(0, 4) == 0) {
      // LF alone ends lines here.
      std::string lf;
      for (char c : out)
        if (c != '\r') lf += c;
      return lf;
    }
    return out;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  template <class T>
  const T& one(const std::vector<T>& v) {
    // pick() includes both ends, hence size minus one. The list must not be empty, or the range
    // would be 0 to -1.
    return v[pick(0, static_cast<int>(v.size()) - 1)];
  }

  void line(std::string& out, const std::string& text) {
    // Fold at 75 bytes, never inside a character.
    size_t at = 0, width = 75;
    // The first piece holds up to 75 bytes. Later ones hold 74, because the space or tab that
    // opens them takes one byte of the 75. A 200-byte line becomes pieces of 75, 74 and 51.
    while (text.size() - at > width) {
      // If the cut lands on a UTF-8 continuation byte (10xxxxxx), it moves back to the byte that
      // starts the character, which then opens the next piece whole.
      size_t cut = at + width;
      while ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      out += text.substr(at, cut - at) + "\r\n" + (pick(0, 1) ? " " : "\t");
      at = cut;
      width = 74;
    }
    out += text.substr(at) + "\r\n";
  }

  std::string value() {
    static const std::vector<std::string> pieces = {"plain", "with:colon", "semi;colon", "comma\\,escaped", "new\\nline",
                                                    "caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "mailto:a@example.com",
                                                    "20240101T090000Z", "a=b", "\"quoted\"", "x y z"};
    // The longest piece has 20 bytes, so twelve of them with their spaces make 251 bytes and the
    // line is folded several times.
    std::string v;
    const int n = pick(1, 12);
    for (int i = 0; i < n; ++i) v += (i ? " " : "") + one(pieces);
    return v;
  }

  std::string param() {
    static const std::vector<std::string> names = {"TZID", "VALUE", "CN", "ROLE", "X-PARAM", "TYPE", "ALTREP", "RSVP"};
    static const std::vector<std::string> values = {"TRUE", "America/New_York", "\"quoted;with:stuff\"",
                                                    "\"mailto:x@example.com\"", "REQ-PARTICIPANT", "\"a,b\"",
                                                    "work", "\"caf\xC3\xA9\""};
    std::string p = one(names) + "=" + one(values);
    // One parameter in four gets a second value after a comma, and either value may be quoted with
    // separators inside.
    if (pick(0, 3) == 0) p += "," + one(values);
    return p;
  }

  void property(std::string& out, bool card) {
    static const std::vector<std::string> names = {"SUMMARY", "DESCRIPTION", "DTSTART", "ATTENDEE", "X-CUSTOM",
                                                   "Location", "CATEGORIES", "COMMENT", "x-lower", "UID"};
    static const std::vector<std::string> card_names = {"FN", "EMAIL", "TEL", "NOTE", "X-ABLABEL", "ADR", "ORG"};
    std::string l;
    if (card && pick(0, 3) == 0) l += "item" + std::to_string(pick(1, 3)) + ".";
    l += card ? one(card_names) : one(names);
    const int params = pick(0, 3);
    for (int i = 0; i < params; ++i) l += ";" + param();
    line(out, l + ":" + value());
  }

  void component(std::string& out, const std::string& name, int depth, bool card) {
    static const std::vector<std::string> kids = {"VEVENT", "VTODO", "VALARM", "VJOURNAL", "X-THING", "VTIMEZONE",
                                                  "STANDARD"};
    line(out, "BEGIN:" + name);
    const int props = pick(0, 6);
    for (int i = 0; i < props; ++i) property(out, card);
    // Roots are at depth 0 and children stop at depth 3, so a calendar nests at most four levels.
    // Cards get no children.
    if (!card && depth < 3) {
      const int n = pick(0, depth == 0 ? 4 : 2);
      for (int i = 0; i < n; ++i) {
        component(out, one(kids), depth + 1, card);
        // A property may follow a closed child, so the parser has to return to the parent and not
        // take later lines as the child's.
        if (pick(0, 2) == 0) property(out, card);
      }
    }
    line(out, "END:" + name);
  }

  std::mt19937 rng_;
};

TEST(ParseOracle, ReadsWhatTheLibrariesReadToTheSameTree) {
  std::vector<std::pair<std::string, std::string>> docs = corpus();
  ASSERT_GE(docs.size(), 10u);
  Generator gen(20240611);
  for (int i = 0; i < 300; ++i) docs.emplace_back("generated " + std::to_string(i), gen.document());
  json texts = json::array();
  for (const auto& d : docs) texts.push_back(d.second);
  // One oracle run answers for the whole batch. Answers are matched to documents by index, so the
  // size check below has to come before the loop.
  const json answers = json::parse(testing::run_oracle("parse_tree.py", texts.dump()));
  ASSERT_EQ(answers.size(), docs.size());
  size_t compared = 0;
  for (size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(docs[i].first);
    std::vector<Component> roots;
    std::string refusal;
    try {
      // A refusal is only noted here, because it counts as a failure only when one of the
      // libraries reads the document.
      roots = parse(docs[i].second);
    } catch (const IcalError& e) {
      refusal = e.debug();
    }
    for (const char* lib : {"icalendar", "vobject"}) {
      const json& theirs = answers[i][lib];
      // Null means that this library did not read the document, so there is nothing to compare
      // with.
      if (theirs.is_null()) continue;
      ++compared;
      ASSERT_TRUE(refusal.empty()) << lib << " reads it, this parser says " << refusal;
      json ours = json::array(), expected = json::array();
      for (const Component& r : roots) ours.push_back(tree(r, std::string(lib) == "vobject"));
      for (const json& t : theirs) expected.push_back(canonical(t));
      EXPECT_EQ(ours, expected) << lib;
    }
  }
  // Both libraries read most of them: the comparison is not empty.
  EXPECT_GT(compared, docs.size());
}

TEST(ParseOracle, EndWithNothingOpenIsRefusedByAll) {
  // The three cases are an END at the very start, one extra END after the root closed, and an END
  // before a card that is otherwise well formed.
  const std::vector<std::string> docs = {"END:VEVENT\r\n", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\nEND:VCALENDAR\r\n",
                                         "END:VCARD\r\nBEGIN:VCARD\r\nFN:x\r\nEND:VCARD\r\n"};
  const json answers = json::parse(testing::run_oracle("parse_tree.py", json(docs).dump()));
  for (size_t i = 0; i < docs.size(); ++i) {
    EXPECT_TRUE(answers[i]["icalendar"].is_null()) << i;
    EXPECT_TRUE(answers[i]["vobject"].is_null()) << i;
    try {
      parse(docs[i]);
      ADD_FAILURE() << "accepted " << i;
    } catch (const IcalError& e) {
      EXPECT_EQ(e.kind(), IcalError::Kind::Mismatched);
      EXPECT_FALSE(e.expected().has_value());
    }
  }
}

}  // namespace
}  // namespace tolvin::ical
