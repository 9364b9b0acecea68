// import-dav: the scan of calendar and contact files on disk, and the
// program against the embedded cell with trees written by python3-icalendar
// and python3-vobject.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "forwarding_tx.hpp"
#include "program_fixture.hpp"
#include "tolvin/migrate/dav_import.hpp"
#include "tolvin/migrate/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "runs.hpp"

// The copy, its verification and its resumption: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("DavImport.*");

namespace tolvin::migrate {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using store::DavKind;
using store::Keyspace;

std::string tool(const std::string& name) { return source_file("tolvin-migrate/tests/tools/" + name); }

// The line ending is a parameter because bodies are compared byte for byte, and cards with bare
// line feeds must pass through unchanged as well.
std::string vcard(const std::string& uid, const std::string& name, const std::string& eol = "\r\n") {
  return "BEGIN:VCARD" + eol + "VERSION:4.0" + eol + "FN:" + name + eol + "UID:" + uid + eol + "END:VCARD" + eol;
}

// extra is spliced in before the END line, so it has to consist of whole lines, each with its own
// CR LF.
std::string vevent(const std::string& uid, const std::string& extra = "") {
  return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTART:20240101T100000Z\r\n" + extra + "END:VEVENT\r\n";
}

std::string vcalendar(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\n" + body + "END:VCALENDAR\r\n";
}

// A calendar file of exactly `size` bytes with one event, padded with
// property lines of at most a thousand bytes.
std::string calendar_of_size(size_t size, const std::string& uid) {
  const std::string head = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:" + uid + "\r\n";
  const std::string tail = "END:VEVENT\r\nEND:VCALENDAR\r\n";
  std::string pad;
  // size must equal head and tail together, or exceed them by at least 8, the length of an empty
  // padding line. A smaller size would wrap around, as the type is unsigned.
  size_t left = size - head.size() - tail.size();
  while (left > 0) {
    // Each line is "X-PAD:" + value + CR LF; a short remainder goes into the last one.
    size_t line = std::min<size_t>(left, 1000);
    // Keeps the rest from getting too short for a line of its own. With 1005 bytes left, a line of
    // 1000 would leave 5; it is cut to 991, and the last line gets 14, of which 6 are value.
    if (left - line != 0 && left - line < 9) line -= 9;
    pad += "X-PAD:" + std::string(line - 8, 'd') + "\r\n";
    left -= line;
  }
  return head + pad + tail;
}

// Checks the shape of a refused file and returns its text: a single object with an empty resource
// name and the reason in place of a body. The early return avoids reading an element that is not
// there.
std::string refusal(const std::vector<dav::FoundObject>& found) {
  EXPECT_EQ(found.size(), 1u);
  if (found.size() != 1) return "";
  EXPECT_EQ(found[0].resource, "");
  return found[0].body;
}

// Fixture for scans of files in a temporary directory. These tests call the scanning code directly
// and need neither the database nor the program.
class DavScan : public ::testing::Test {
 protected:
  TempDir dir_{"tolvin-dav"};
  fs::path file(const std::string& rel, const std::string& bytes) {
    fs::path p = dir_.path() / rel;
    // Parent directories are made on the way, so a test can name a nested path straight away.
    fs::create_directories(p.parent_path());
    write_file(p, bytes);
    return p;
  }
};

TEST_F(DavScan, CardsAreCutAtTheirOwnLinesAndNothingElse) {
  // The second card has blanks around its BEGIN line and mixed case in both marker lines. It still
  // counts as a card, and its body must keep those blanks and that spelling.
  const std::string a = vcard("a1", "Ann"), b = "  Begin:VCard  \r\nUID:b2\r\nEND:vcard\r\n", c = vcard("c3", "Cy");
  std::vector<dav::FoundObject> found;
  // The empty lines and the "junk between" line lie outside the cards and belong to no object.
  dav::collect_file(file("three.vcf", a + "\r\n\r\n" + b + "junk between\n" + c), "contacts", DavKind::AddressBook, found);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].resource, "a1");
  EXPECT_EQ(found[0].body, a);
  EXPECT_EQ(found[1].resource, "b2");
  EXPECT_EQ(found[1].body, b);
  EXPECT_EQ(found[2].body, c);

  struct Case {
    std::string bytes;
    std::vector<std::pair<std::string, std::string>> cards;  // empty: refused
    std::string reason;
  };
  const std::string last = "BEGIN:VCARD\nUID:z\nEND:VCARD";  // no line feed at the very end
  // A second BEGIN before any END starts the card afresh, so the lines of the unfinished first one
  // are dropped and the card "r" remains.
  const std::string restarted = "BEGIN:VCARD\nFN:dropped\n" + vcard("r", "R", "\n");
  // One bad card refuses the whole file, even after a good one: the two cases that begin with "ok"
  // expect no cards at all. A BEGIN line with a parameter does not open a card.
  const std::vector<Case> cases = {
      {last, {{"z", last}}, ""},
      {restarted, {{"r", vcard("r", "R", "\n")}}, ""},
      {"BEGIN:VCARD;X=1\r\nUID:q\r\nEND:VCARD\r\n", {}, "holds no complete BEGIN:VCARD/END:VCARD block"},
      {vcard("ok", "Ok") + "BEGIN:VCARD\r\nFN:none\r\nEND:VCARD\r\n", {},
       "a vCard in this file has no UID, so it cannot be given a stable resource name"},
      {vcard("ok", "Ok") + "BEGIN:VCARD\r\nUID:x\r\nBEGIN:VCALENDAR\r\nEND:VCARD\r\n", {}, "does not parse as vCard: "},
      {"BEGIN:VCARD\r\nUID:\xff\r\nEND:VCARD\r\n", {}, "not valid UTF-8; iCalendar and vCard are UTF-8 by definition"},
  };
  for (const Case& k : cases) {
    if (k.cards.empty()) {
      try {
        dav::split_objects(DavKind::AddressBook, k.bytes);
        ADD_FAILURE() << "accepted " << k.bytes;
      } catch (const MigrateError& e) {
        EXPECT_EQ(e.kind(), MigrateError::Kind::Config);
        // Compares just the beginning, because a parse error goes on with the parser's own
        // description.
        EXPECT_EQ(e.text().substr(0, k.reason.size()), k.reason);
      }
    } else {
      EXPECT_EQ(dav::split_objects(DavKind::AddressBook, k.bytes), k.cards) << k.bytes;
    }
  }
  // A refused file is one object whose body is the refusal's display text.
  found.clear();
  dav::collect_file(file("bad.vcf", "BEGIN:VCARD\r\nEND:VCARD\r\n"), "contacts", DavKind::AddressBook, found);
  EXPECT_EQ(refusal(found), "configuration: a vCard in this file has no UID, so it cannot be given a stable resource name");
}

TEST_F(DavScan, ACalendarFileIsOneResourceOrRefused) {
  // A repeating event and two changed occurrences of it. All three share the UID r1, so the file
  // is one resource, and its body is the file as it stands.
  const std::string recurring = vcalendar(vevent("r1", "RRULE:FREQ=DAILY;COUNT=3\r\n") +
                                          vevent("r1", "RECURRENCE-ID:20240102T100000Z\r\n") +
                                          vevent("r1", "RECURRENCE-ID:20240103T100000Z\r\n"));
  EXPECT_EQ(dav::split_objects(DavKind::Calendar, recurring), (std::vector<std::pair<std::string, std::string>>{{"r1", recurring}}));
  std::vector<dav::FoundObject> found;
  // A calendar file is not cut up the way a contact file is. Two unrelated UIDs refuse it as a
  // whole.
  dav::collect_file(file("two.ics", vcalendar(vevent("r1") + vevent("other"))), "personal", DavKind::Calendar, found);
  EXPECT_EQ(refusal(found),
            "configuration: holds 2 distinct UIDs. RFC 4791 \u00a74.1 allows only one per calendar resource, and "
            "splitting it would mean rebuilding each object's VCALENDAR wrapper and copying its VTIMEZONEs \u2014 a "
            "re-serialisation that drops every property this importer does not model. Export one event per file, or "
            "migrate the calendar over CalDAV");
  found.clear();
  dav::collect_file(file("none.ics", vcalendar("BEGIN:VEVENT\r\nSUMMARY:x\r\nEND:VEVENT\r\n")), "personal",
                    DavKind::Calendar, found);
  EXPECT_EQ(refusal(found),
            "configuration: holds no component with a UID, so it cannot be addressed as a calendar resource");
  found.clear();
  dav::collect_file(file("card.ics", vcard("u", "U")), "personal", DavKind::Calendar, found);
  // rfind with position 0 tests for a prefix; what follows UnexpectedRoot is left open.
  EXPECT_EQ(refusal(found).rfind("configuration: does not parse as iCalendar: UnexpectedRoot", 0), 0u) << found[0].body;
}

TEST_F(DavScan, WhatADirectoryScanReadsAndSkips) {
  // Upper case shows that the ending is matched without regard to case. Files directly in the
  // source go to the default collection, "personal".
  file("src/EVENT.ICS", vcalendar(vevent("top")));
  file("src/topics", vcalendar(vevent("topics")));  // the ending needs no dot
  file("src/.hidden.ics", vcalendar(vevent("hidden")));
  file("src/readme.txt", "x");
  file("src/alpha/a.ics", vcalendar(vevent("in-alpha")));
  // Two levels down. A directory directly below the source is a collection, but directories inside
  // that one are not entered.
  file("src/alpha/deeper/d.ics", vcalendar(vevent("deeper")));
  file("src/Zeta/z.ics", vcalendar(vevent("in-zeta")));
  // The target lies outside the scanned tree and would be a valid calendar, so the links to it are
  // left out for being links and not for what they hold.
  const fs::path outside = file("outside.ics", vcalendar(vevent("linked")));
  fs::create_symlink(outside, dir_.path() / "src/link.ics");
  fs::create_symlink(outside, dir_.path() / "src/alpha/link.ics");

  auto found = dav::scan(dir_.path() / "src", DavKind::Calendar);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& o : found) got.emplace_back(o.collection, o.resource);
  // Has to stop the test on a wrong count, because the lines below step to the third and fourth
  // element.
  ASSERT_EQ(got.size(), 4u);
  // Top files in listing order, then the collections by their bytes.
  std::multiset<std::pair<std::string, std::string>> top(got.begin(), got.begin() + 2);
  EXPECT_EQ(top, (std::multiset<std::pair<std::string, std::string>>{{"personal", "top"}, {"personal", "topics"}}));
  // Zeta comes before alpha because upper-case letters have the lower byte values.
  EXPECT_EQ(got[2], (std::pair<std::string, std::string>{"Zeta", "in-zeta"}));
  EXPECT_EQ(got[3], (std::pair<std::string, std::string>{"alpha", "in-alpha"}));

  // A link given as the source is followed, whatever its name.
  fs::create_symlink(outside, dir_.path() / "given");
  found = dav::scan(dir_.path() / "given", DavKind::AddressBook);
  ASSERT_EQ(found.size(), 1u);
  // A single file given as the source goes to the default collection of its kind, which is
  // "contacts" for address books. It holds a calendar, so what comes back is a refusal, and that
  // proves the link was read.
  EXPECT_EQ(found[0].collection, "contacts");
  EXPECT_EQ(found[0].body, "configuration: holds no complete BEGIN:VCARD/END:VCARD block");

  // A scheduling collection's name fails the whole scan.
  file("src/Inbox/i.ics", vcalendar(vevent("i")));
  // Unlike a bad file, which becomes one refused object, a directory with a reserved name throws,
  // and the good files beside it are not returned either.
  try {
    dav::scan(dir_.path() / "src", DavKind::Calendar);
    ADD_FAILURE() << "scanned";
  } catch (const MigrateError& e) {
    EXPECT_EQ(e.kind(), MigrateError::Kind::Config);
    EXPECT_EQ(e.text(), "\"Inbox\" is not a usable collection name");
  }
  try {
    dav::scan(dir_.path() / "missing", DavKind::Calendar);
    ADD_FAILURE() << "scanned";
  } catch (const MigrateError& e) {
    EXPECT_EQ(e.debug(), "Config(\"dav source " + (dir_.path() / "missing").string() + ": No such file or directory\")");
  }
}

TEST_F(DavScan, FourMebibytesIsTheLargestFileRead) {
  // Exactly 4194304 bytes is still accepted. The file over.ics below has one byte more and fails
  // the whole scan, although ok.ics lies beside it.
  file("big/ok.ics", calendar_of_size(dav::kMaxFileBytes, "ok"));
  auto found = dav::scan(dir_.path() / "big", DavKind::Calendar);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].body.size(), dav::kMaxFileBytes);
  const fs::path over = file("big/over.ics", calendar_of_size(dav::kMaxFileBytes + 1, "over"));
  try {
    dav::scan(dir_.path() / "big", DavKind::Calendar);
    ADD_FAILURE() << "scanned";
  } catch (const MigrateError& e) {
    EXPECT_EQ(e.text(), over.string() + " is 4194305 bytes, over the 4194304-byte limit");
  }
}

TEST(DavNames, ResourceAndCollectionRules) {
  // The limits from the allowed side: 200 characters, a letter outside ASCII, a blank in the
  // middle, and three dots, which unlike one or two have no special meaning in a path.
  for (std::string ok : {std::string("a"), std::string(200, 'x'), std::string("caf\xC3\xA9"), std::string("a b"), std::string("...")})
    EXPECT_TRUE(dav::resource_name_ok(ok)) << ok;
  // The two-byte sequences are a no-break space at the end (C2 A0) and a control character beyond
  // ASCII (C2 85). The last name holds a NUL and needs its length given, or it would end up as a
  // plain "a".
  for (std::string bad : {std::string(), std::string(201, 'x'), std::string("a/b"), std::string("a\\b"),
                          std::string(" a"), std::string("a\xC2\xA0"), std::string("."), std::string(".."),
                          std::string("a\tb"), std::string("a\xC2\x85"), std::string("a\0b", 3)})
    EXPECT_FALSE(dav::resource_name_ok(bad)) << bad;
  EXPECT_FALSE(dav::collection_name_ok("INBOX"));
  EXPECT_FALSE(dav::collection_name_ok("OutBox"));
  // The reserved names are compared as whole words without regard to case, so a longer name that
  // starts with one is fine.
  EXPECT_TRUE(dav::collection_name_ok("Inboxes"));
}

// Fixture for running the import against the test's database. Expected bytes come from the
// manifest of independent Python libraries, not from the scanner that is being tested.
class DavImport : public Program {
 protected:
  // The tree written by the Python libraries, and their manifest of it.
  nlohmann::json tree(const std::string& kind, const fs::path& root) {
    auto r = test_support::run_to_end({"/usr/bin/python3", tool("dav_trees.py"), kind, root.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return nlohmann::json::parse(r.out);
  }
  // Reads a count or a sync token straight from the database, where both are kept as little-endian
  // 64-bit numbers.
  uint64_t counter(const std::string& key) {
    return static_cast<uint64_t>(fdb::from_le64(
        fdb::read(db_, [&](fdb::Transaction& tx) { return tx.get(key).get(); }).value_or("")));
  }
  std::string tenant_of(const std::string& address) { return registry_.mailbox_coords(address)->tenant_id; }
};

TEST_F(DavImport, CalendarAndContactTreesEndUpByteForByte) {
  const std::string address = account("dana");
  const fs::path cal = fs::path(dir_.path()) / "cal", card = fs::path(dir_.path()) / "card";
  const nlohmann::json cal_files = tree("calendars", cal), card_files = tree("contacts", card);

  auto r = run({"import-dav", "--address", "DANA@dest.example", "--calendars", cal.string(), "--contacts", card.string()});
  EXPECT_EQ(r.status, 1) << r.err;  // the two-UID files are refused
  // Two reports, calendars first, each pretty JSON with its members in order.
  const size_t split = r.out.find("\n}\n{") + 3;
  // The 3 was added before the check, so a failed search is no longer npos but npos + 3, wrapped
  // around.
  ASSERT_NE(split, std::string::npos + 3) << r.out;
  auto cal_report = nlohmann::ordered_json::parse(r.out.substr(0, split));
  auto card_report = nlohmann::ordered_json::parse(r.out.substr(split));
  EXPECT_EQ(r.out.substr(0, split), cal_report.dump(2) + "\n");
  std::vector<std::string> members;
  for (auto& [k, v] : cal_report.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"account", "kind", "collections", "objects", "stored", "failed"}));
  members.clear();
  for (auto& [k, v] : cal_report["objects"][0].items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"collection", "resource", "sourceFile", "stored", "error"}));
  EXPECT_EQ(cal_report["account"], address);
  EXPECT_EQ(cal_report["kind"], "cal");
  EXPECT_EQ(card_report["kind"], "abook");
  // The default collection for the top files comes first, then the named ones in byte order.
  // Broken is missing because none of its files gives an object to store.
  EXPECT_EQ(cal_report["collections"], nlohmann::json::array({"personal", "Home", "Work"}));
  EXPECT_EQ(card_report["collections"], nlohmann::json::array({"contacts", "Friends"}));

  // Every file the manifest lists is accounted for, with its own verdict.
  const std::string tenant = tenant_of(address);
  auto check = [&](const nlohmann::json& files, const nlohmann::ordered_json& report, DavKind kind, const fs::path& root) {
    uint64_t stored = 0, failed = 0;
    std::map<std::string, std::vector<nlohmann::ordered_json>> by_file;
    for (const auto& o : report["objects"]) by_file[o["sourceFile"].get<std::string>()].push_back(o);
    // Equal counts, together with the lookup of each path below, mean that no file was left out
    // and none was reported that the manifest does not know.
    EXPECT_EQ(by_file.size(), files.size());
    for (const auto& f : files) {
      const std::string path = (root / f["file"].get<std::string>()).string();
      const auto& outcomes = by_file[path];
      // Every card in a contact file is a resource of its own, so the number of UIDs does not
      // matter there. A calendar file must have exactly one.
      const bool one_resource = kind == DavKind::AddressBook || f["uids"].size() == 1;
      if (!one_resource) {
        ASSERT_EQ(outcomes.size(), 1u) << path;
        EXPECT_FALSE(outcomes[0]["stored"].get<bool>());
        EXPECT_EQ(outcomes[0]["resource"], "");
        EXPECT_EQ(outcomes[0]["error"].get<std::string>().rfind(
                      "configuration: holds " + std::to_string(f["uids"].size()) + " distinct UIDs.", 0), 0u);
        // A refusal is also printed on the error stream with the path of its file, so it is seen
        // without reading the report.
        EXPECT_NE(r.err.find("  !  (" + path + "): configuration: holds "), std::string::npos) << r.err;
        ++failed;
        continue;
      }
      ASSERT_EQ(outcomes.size(), f["objects"].size()) << path;
      for (size_t i = 0; i < outcomes.size(); ++i) {
        EXPECT_TRUE(outcomes[i]["stored"].get<bool>()) << path;
        EXPECT_EQ(outcomes[i]["error"], "");
        EXPECT_EQ(outcomes[i]["collection"], f["collection"]);
        EXPECT_EQ(outcomes[i]["resource"], f["uids"][i]);
        ++stored;
      }
      // The last card of a UID is what the store holds; each is the file's own bytes.
      std::map<std::string, std::string> last;
      // Cards are stored in file order, so of two with the same UID the later one overwrites the
      // earlier, and the map ends up with the same winner.
      for (size_t i = 0; i < outcomes.size(); ++i) last[f["uids"][i]] = f["objects"][i];
      for (const auto& [uid, bytes] : last) {
        auto obj = store_->dav_get_object(tenant, address, kind, f["collection"].get<std::string>(), uid);
        ASSERT_TRUE(obj) << uid;
        EXPECT_EQ(obj->bytes, bytes) << uid;
        EXPECT_EQ(obj->etag, store::dav::etag_of(bytes));
      }
    }
    EXPECT_EQ(report["stored"], stored);
    EXPECT_EQ(report["failed"], failed);
  };
  check(cal_files, cal_report, DavKind::Calendar, cal);
  check(card_files, card_report, DavKind::AddressBook, card);
  // A collection is created for objects that can be stored. One whose files are all refused must
  // not appear as an empty collection.
  EXPECT_FALSE(store_->dav_collection_exists(tenant, address, DavKind::Calendar, "Broken"));

  // Two cards of one UID: both reported stored, one object counted.
  const std::string friends_count = Keyspace::dav_count(tenant, address, "abook", "Friends");
  const std::string friends_token = Keyspace::dav_synctoken(tenant, address, "abook", "Friends");
  // Three cards were put, but two of them share a UID. The count of objects is therefore 2, while
  // the sync token has advanced once per put, to 3.
  EXPECT_EQ(counter(friends_count), 2u);
  EXPECT_EQ(counter(friends_token), 3u);
  const std::string work_token = Keyspace::dav_synctoken(tenant, address, "cal", "Work");
  const uint64_t work_before = counter(work_token);

  // A second run stores everything again: the counts stay, the tokens grow.
  auto again = run({"import-dav", "--address", address, "--contacts", card.string(), "--calendars", cal.string()});
  EXPECT_EQ(again.status, 1);
  // The two options are swapped in this run, yet the output is the same: calendars are reported
  // first whatever the order on the command line.
  EXPECT_EQ(again.out, r.out);
  EXPECT_EQ(counter(friends_count), 2u);
  EXPECT_EQ(counter(friends_token), 6u);
  // Work holds two objects, and putting each of them again raises its token by 2 although no byte
  // has changed.
  EXPECT_EQ(counter(work_token), work_before + 2);
  EXPECT_EQ(counter(Keyspace::dav_count(tenant, address, "cal", "Work")), 2u);
}

TEST_F(DavImport, BodiesPastOneChunkAreStoredInChunkRows) {
  const std::string address = account("erin");
  const fs::path src = fs::path(dir_.path()) / "sizes";
  fs::create_directories(src / "Sized");
  // 65536 bytes is the largest body kept inside the object's own row; one byte more moves the body
  // into chunk rows.
  write_file(src / "Sized/inline.ics", calendar_of_size(65536, "inline"));
  write_file(src / "Sized/chunked.ics", calendar_of_size(65537, "chunked"));
  auto r = run({"import-dav", "--address", address, "--calendars", src.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string tenant = tenant_of(address);
  auto rows = fdb::read(db_, [&](fdb::Transaction& tx) {
    std::map<std::string, std::vector<size_t>> out;
    const std::string p = Keyspace::dav_object_prefix(tenant, address, "cal", "Sized");
    const std::string d = Keyspace::dav_object_data_prefix(tenant, address, "cal", "Sized");
    // Collects the sizes of the raw rows per object. The name is the part of the key between the
    // prefix and the next NUL, with "obj:" or "chunk:" put in front to tell the two kinds apart.
    for (const std::string& prefix : {p, d})
      for (auto& [k, v] : store::dav::range_kv(tx, prefix, store::dav::prefix_end(prefix), false))
        out[(prefix == p ? "obj:" : "chunk:") + k.substr(prefix.size(), k.find('\0', prefix.size()) - prefix.size())]
            .push_back(v.size());
    return out;
  });
  // The row is 16 bytes longer than the 65536-byte body. For the chunked object those 16 bytes are
  // all that its row holds.
  EXPECT_EQ(rows["obj:inline"], std::vector<size_t>{65552});
  EXPECT_EQ(rows["obj:chunked"], std::vector<size_t>{16});
  // The 65537 bytes split into one full chunk and a second with the single byte left over.
  EXPECT_EQ(rows["chunk:chunked"], (std::vector<size_t>{65536, 1}));
  EXPECT_EQ(rows.count("chunk:inline"), 0u);
  EXPECT_EQ(store_->dav_get_object(tenant, address, DavKind::Calendar, "Sized", "chunked")->bytes,
            calendar_of_size(65537, "chunked"));
}

TEST_F(DavImport, DryRunListsWithoutACellAndImportNeedsTheAccount) {
  const fs::path src = fs::path(dir_.path()) / "dry";
  fs::create_directories(src / "Team");
  // The slash makes this UID unusable as a resource name. The file is refused while its neighbour
  // is still listed.
  write_file(src / "Team/slash.ics", vcalendar(vevent("a/b")));
  write_file(src / "Team/good.ics", vcalendar(vevent("good")));
  // Neither the cluster file nor the endpoint leads anywhere, so the dry run can succeed only if
  // it does its work without database and object store.
  test_support::EnvChanges down{{"FDB_CLUSTER_FILE", "/nonexistent/fdb.cluster"}, {"TOLVIN_S3_ENDPOINT", "http://127.0.0.1:1"}};
  auto r = run({"import-dav", "--dry-run", "--address", "nobody@dest.example", "--calendars", src.string()}, "", down);
  EXPECT_EQ(r.status, 1) << r.err;
  std::set<std::string> lines;
  // The lines go into a set because the order of the files within a directory is not fixed.
  for (size_t pos = 0, nl; (nl = r.out.find('\n', pos)) != std::string::npos; pos = nl + 1) lines.insert(r.out.substr(pos, nl - pos));
  EXPECT_EQ(lines, (std::set<std::string>{"cal\tTeam\tgood\t" + (src / "Team/good.ics").string(),
                                          "cal\tTeam\tREFUSED: UID \"a/b\" cannot be a DAV resource name\t" +
                                              (src / "Team/slash.ics").string()}));
  fs::remove(src / "Team/slash.ics");
  // A usable UID that merely reads like a refusal is no refusal.
  write_file(src / "Team/odd.ics", vcalendar(vevent("REFUSED: no")));
  r = run({"import-dav", "--dry-run", "--address", "nobody@dest.example", "--calendars", src.string()}, "", down);
  // With the unusable file gone the status is 0, so it must depend on whether a file was really
  // refused and not on the text "REFUSED:" in the output.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("cal\tTeam\tREFUSED: no\t" + (src / "Team/odd.ics").string() + "\n"), std::string::npos)
      << r.out;

  r = run({"import-dav", "--address", "nobody@dest.example", "--calendars", src.string()});
  EXPECT_EQ(r.status, 1);
  // The same address passed the dry run. A real import looks the account up first and stops before
  // it prints any report.
  EXPECT_EQ(r.err, "Error: \"destination account does not exist: nobody@dest.example\"\n");
  EXPECT_EQ(r.out, "");
}

// Helpers for trees whose objects are stored many to a transaction: one writes such a tree, the
// other checks the resulting collection against a fresh scan of it.
class DavBatches : public DavImport {
 protected:
  // A calendar tree of n one-event files in collection Big, a refused file
  // (two UIDs) among them; its uids in the order the scan meets them.
  std::vector<std::string> fill(const fs::path& root, int n) {
    fs::create_directories(root / "Big");
    // The summaries run from 0 to 1950 characters (39 times 50) and then start again, so the
    // objects differ in size across a batch.
    for (int i = 0; i < n; ++i)
      write_file(root / "Big" / ("e" + std::to_string(i) + ".ics"),
                 vcalendar(vevent("ev-" + std::to_string(i), "SUMMARY:" + std::string(static_cast<size_t>(i % 40) * 50, 's') + "\r\n")));
    // Because of this file, every import of the tree reports one failure and exits with 1, even
    // when all the events are stored.
    write_file(root / "Big" / "two.ics", vcalendar(vevent("t1") + vevent("t2")));
    std::vector<std::string> uids;
    // The names are taken from a scan and not from the loop above, because files are met in
    // directory order, which need not follow their numbers. The change rows are checked against
    // this order.
    for (const auto& o : dav::scan(root, DavKind::Calendar))
      if (!o.resource.empty()) uids.push_back(o.resource);
    return uids;
  }
  // The collection holds exactly these objects, each with its file's bytes,
  // and its last uids.size() change rows name them in this order.
  void expect_stored(const std::string& address, const fs::path& root, const std::vector<std::string>& uids) {
    const std::string tenant = tenant_of(address);
    const uint64_t token = counter(Keyspace::dav_synctoken(tenant, address, "cal", "Big"));
    EXPECT_EQ(counter(Keyspace::dav_count(tenant, address, "cal", "Big")), uids.size());
    // Guards the subtraction below: with a token smaller than the number of uids, the unsigned
    // sequence number would wrap around.
    ASSERT_GE(token, uids.size());
    const auto listed = store_->dav_list_objects(tenant, address, DavKind::Calendar, "Big");
    // Matching lengths rule out objects beyond those expected; the loop below proves that the
    // expected ones are there.
    EXPECT_EQ(listed.size(), uids.size());
    for (const auto& o : dav::scan(root, DavKind::Calendar)) {
      if (o.resource.empty()) continue;
      auto stored = store_->dav_get_object(tenant, address, DavKind::Calendar, "Big", o.resource);
      ASSERT_TRUE(stored) << o.resource;
      EXPECT_EQ(stored->bytes, o.body) << o.resource;
    }
    fdb::read(db_, [&](fdb::Transaction& tx) {
      for (size_t i = 0; i < uids.size(); ++i) {
        // The last uids.size() sequence numbers end at the token. With a token of 3120 and 3000
        // uids, the first row checked is 121 and the last 3120.
        const uint64_t seq = token - uids.size() + 1 + i;
        EXPECT_EQ(tx.get(Keyspace::dav_change(tenant, address, "cal", "Big", seq)).get(), "\x01" + uids[i]) << seq;
      }
      // No change row may lie beyond the token.
      EXPECT_FALSE(tx.get(Keyspace::dav_change(tenant, address, "cal", "Big", token + 1)).get());
      return 0;
    });
  }
};

// Many objects to a transaction, under commits that land and report failure
// and commits lost: the report and the error lines are those of a run
// without faults, and each object is stored once, in order.
TEST_F(DavBatches, LostCommitsStoreEachObjectOnceWithTheSameReport) {
  const fs::path root = fs::path(dir_.path()) / "cal";
  const auto uids = fill(root, 300);
  // Two fresh accounts import the same tree, one without faults and one with them, so the first
  // gives the expected output for the second.
  const std::string clean = account("gil"), faulty = account("hal");
  auto want = run({"import-dav", "--address", clean, "--calendars", root.string()});
  EXPECT_EQ(want.status, 1) << want.err;
  auto got = run({"import-dav", "--address", faulty, "--calendars", root.string()}, "",
                 program_env(cluster_file_, "commit_unknown_result:0.3,commit_unknown_lost:0.2"));
  EXPECT_EQ(got.status, 1) << got.err;
  std::string expected = want.out;
  // The account's address is the one thing that may differ between the reports, and it is
  // exchanged before they are compared.
  expected.replace(expected.find(clean), clean.size(), faulty);
  EXPECT_EQ(got.out, expected);
  EXPECT_EQ(got.err, want.err);
  const auto report = nlohmann::json::parse(got.out);
  EXPECT_EQ(report["stored"], uids.size());
  EXPECT_EQ(report["failed"], 1);
  expect_stored(clean, root, uids);
  expect_stored(faulty, root, uids);
  // expect_stored accepts a larger token, as a repeated import has one. Here it must match
  // exactly: a batch that landed, reported failure and was applied again would have pushed it
  // higher.
  EXPECT_EQ(counter(Keyspace::dav_synctoken(tenant_of(faulty), faulty, "cal", "Big")), uids.size());
}

// Killed once some batches are stored, then run again: every object is there
// once with its bytes, the rerun having put each object once more.
TEST_F(DavBatches, KilledMidTreeThenRerunStoresEachObjectOnce) {
  const fs::path root = fs::path(dir_.path()) / "cal";
  const auto uids = fill(root, 3000);
  const std::string address = account("ida");
  // The sync token grows with each object stored, so it serves as a progress gauge that can be
  // read from outside while the import runs.
  const std::string token_key = Keyspace::dav_synctoken(tenant_of(address), address, "cal", "Big");
  {
    // Retried commits slow the run down enough to be killed in the middle.
    test_support::ChildOptions o;
    o.env = program_env(cluster_file_, "commit_unknown_result:0.3,commit_unknown_lost:0.2");
    o.capture_stdout = true;
    test_support::Child child(program(), {"import-dav", "--address", address, "--calendars", root.string()}, o);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits until at least 100 objects are committed, so the kill leaves some finished batches
    // behind.
    while (counter(token_key) < 100) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the import did not get going";
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    child.kill_now();
    // A status of 128 plus the signal number shows that the kill ended the import and that it had
    // not already exited by itself.
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
  }
  const uint64_t at_kill = counter(token_key);
  // Confirms that the import was cut off in the middle; with all objects stored there would be
  // nothing to complete.
  EXPECT_LT(at_kill, uids.size());
  auto r = run({"import-dav", "--address", address, "--calendars", root.string()});
  EXPECT_EQ(r.status, 1) << r.err;
  // The second run reports all objects as stored, including those already there from the first,
  // since it starts the tree from the beginning.
  EXPECT_EQ(nlohmann::json::parse(r.out)["stored"], uids.size());
  expect_stored(address, root, uids);
  EXPECT_EQ(counter(token_key), at_kill + uids.size());
}

// A collection that another writer removes between the check and the write
// is a failure, not a stored object.
struct VanishState {
  // The unwrapped database, so the removal goes around the wrapper and acts like a different
  // client.
  fdb::Database raw;
  std::string collection_key;
};
// Stands in for the other writer: whenever a transaction that wrote the collection's key has
// committed, that key is cleared again in a separate transaction.
class VanishingTx final : public test_support::ForwardingTransaction {
 public:
  VanishingTx(fdb::Transaction inner, std::shared_ptr<VanishState> s) : ForwardingTransaction(std::move(inner)), s_(std::move(s)) {}
  void set(std::string_view key, std::string_view value) override {
    // Stays true once the key has been written, whatever else the transaction sets afterwards.
    created_ = created_ || key == s_->collection_key;
    ForwardingTransaction::set(key, value);
  }
  void commit() override {
    // The real commit has to come first, since the key must exist before it can be removed. If the
    // commit throws, nothing is cleared.
    ForwardingTransaction::commit();
    if (created_) fdb::run(s_->raw, [&](fdb::Transaction& tx) { tx.clear(s_->collection_key); });
  }

 private:
  std::shared_ptr<VanishState> s_;
  bool created_ = false;
};

TEST_F(DavImport, ACollectionGoneBeforeTheWriteFailsTheObject) {
  const std::string address = account("fay");
  const std::string tenant = tenant_of(address);
  // The key must name the same tenant, account, kind and collection as the import below, or the
  // wrapper would not notice the creation.
  auto state = std::make_shared<VanishState>(VanishState{db_, Keyspace::dav_collection(tenant, address, "abook", "contacts")});
  fdb::Database wrapped{std::make_shared<test_support::WrappingDatabase<VanishingTx, VanishState>>(db_, state),
                        fdb::Backend::Embedded};
  // A store of its own on the wrapped database. The fixture's store_ stays on the plain one and is
  // used at the end to look at the result.
  store::Store store(wrapped);
  std::vector<dav::FoundObject> objects{{"contacts", "u1", "/src/a.vcf", vcard("u1", "U")}};
  auto report = dav::import_objects(store, {tenant, address}, DavKind::AddressBook, objects);
  ASSERT_EQ(report.objects.size(), 1u);
  EXPECT_FALSE(report.objects[0].stored);
  // The collection is created in one transaction and the object written in a later one, which must
  // notice that the collection is gone instead of leaving an object without one.
  EXPECT_EQ(report.objects[0].error, "collection vanished before the write");
  EXPECT_EQ(report.failed, 1u);
  EXPECT_EQ(report.stored, 0u);
  EXPECT_FALSE(store_->dav_get_object(tenant, address, DavKind::AddressBook, "contacts", "u1"));
}

}  // namespace
}  // namespace tolvin::migrate
