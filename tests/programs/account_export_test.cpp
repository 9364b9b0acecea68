// tolvin-account-export run as a program against an embedded cell and a real
// object store (s3rver, or a file:// store), its export read back by other
// tools: sha256sum over the manifest through jq, jq -S, python's json,
// email, icalendar and vobject.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "store/migration_marks.hpp"
#include "program_s3.hpp"
#include "tolvin/admin/group.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/admin/unicode.hpp"
#include "tolvin/core/jsonrec.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::test {
namespace {

namespace fs = std::filesystem;
using store::DavKind;
using store::Keyspace;
using Json = nlohmann::json;

const std::string kUsageTail =
    "\n"
    "\n"
    "usage: tolvin-account-export --address <addr> --out <dir> [--verify]\n"
    "\n"
    "  --address <addr>   account to export (alias or canonical)\n"
    "  --out <dir>        destination directory; must not already exist\n"
    "  --verify           re-read the store and check the manifest\n"
    "\n"
    "Exports mail, calendars, contacts, Sieve scripts and account\n"
    "metadata. Does NOT export credentials or recovery tokens.\n";

std::string usage(const std::string& reason) { return "tolvin-account-export: " + reason + kUsageTail; }

// A pass says what it did not verify.
const std::string kPass =
    "PASS      the export is complete and byte-exact (not verified: the manifest's counts, format, exportedAt and "
    "notIncluded; flags, internal dates, account.json, collection.json and Sieve scripts match the manifest but "
    "were not compared with the store)\n";

// One stored message of the seed.
struct Seeded {
  std::string mailbox;
  std::string dir;  // its directory below mail/
  uint64_t uid = 0;
  std::string subject;
  std::string body;
  std::vector<std::string> flags;
  int64_t date = 0;
};

struct SeededObject {
  std::string path;  // below the export directory
  std::string uid;   // the UID property (calendars) or FN (contacts) inside
};

std::string event(const std::string& uid, const std::string& summary, size_t pad = 0) {
  std::string desc;
  // Folded lines of padding, so that a large object stays valid iCalendar.
  for (size_t i = 0; i < pad / 60; ++i) desc += (i == 0 ? "DESCRIPTION:" : "\r\n ") + std::string(60, 'p');
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240102T100000Z\r\nSUMMARY:" + summary + "\r\n" +
         (desc.empty() ? "" : desc + "\r\n") + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

std::string card(const std::string& fn) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + fn + "\r\nN:" + fn + ";;;;\r\nEND:VCARD\r\n";
}

class ExportProgram : public ::testing::Test {
 protected:
  EmbeddedCell cell;
  fdb::Database db = cell.open();
  TempDir dir;
  store::BlobConfig blobs;
  std::unique_ptr<store::Store> st;
  admin::provision::ProvisionRegistry reg{db};
  std::string tenant = reg.create_tenant("acme", "plan", "cell-1").id;
  admin::provision::AccountRecord ann =
      reg.create_account_full(tenant, "ann", "x.example", "", "Ann Example", {"ann.alias@x.example"}, 1 << 30);
  std::vector<Seeded> messages;
  std::vector<SeededObject> objects;
  uint64_t mailboxes = 0, calendars = 0, books = 0, scripts = 0;

  void use_store(bool s3) {
    if (s3) {
      blobs = shared_s3().config(fresh_bucket("export"));
    } else {
      blobs = store::BlobConfig::dev();
      blobs.endpoint = "file://" + dir / "blobs";
    }
    store::BlobStore::connect(blobs).ensure_bucket();
    st = std::make_unique<store::Store>(db, store::BlobStore::connect(blobs));
    st->with_inline_max(4096);
  }
  void SetUp() override { use_store(true); }

  EnvChanges env() const {
    EnvChanges e = cell.env();
    add_s3_env(e, blobs);
    return e;
  }
  RunResult export_to(const std::string& out, const std::string& address = "ann@x.example",
                      std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--address", address, "--out", out};
    args.insert(args.end(), more.begin(), more.end());
    return run("tolvin-account-export", args, env());
  }
  RunResult verify(const std::string& out, const std::string& address = "ann@x.example") {
    return export_to(out, address, {"--verify"});
  }

  void add_message(const std::string& mailbox, const std::string& dir_name, const std::string& subject,
                   size_t body_bytes, std::vector<std::string> flags, int64_t date) {
    std::string body = "From: someone@else.example\r\nTo: ann@x.example\r\nSubject: " + subject +
                       "\r\nMessage-ID: <" + std::to_string(messages.size()) + "@else.example>\r\n\r\n";
    while (body.size() < body_bytes) body += "line of text " + std::to_string(body.size()) + "\r\n";
    store::AppendRequest r;
    r.flags = flags;
    r.internal_date = date;
    auto done = std::get<store::Appended>(st->append_message(tenant, ann.address, mailbox, body, r));
    messages.push_back({mailbox, dir_name, done.uid, subject, body, flags, date});
  }
  void put_object(DavKind kind, const std::string& collection, const std::string& dir_name, const std::string& uid,
                  const std::string& body, const std::string& inside) {
    st->dav_put_object(tenant, ann.address, kind, collection, uid, body, store::PutCondition::always());
    const std::string top = kind == DavKind::Calendar ? "calendars/" : "contacts/";
    objects.push_back({top + dir_name + "/" + uid + (kind == DavKind::Calendar ? ".ics" : ".vcf"), inside});
  }

  // Mail in four mailboxes (inline and object-store bodies), two calendars
  // (one object chunked), an address book, the single Sieve record and two
  // named scripts, a recovery record.
  void seed() {
    add_message("INBOX", "INBOX", "hello", 300, {}, 1700000000);
    add_message("INBOX", "INBOX", "big one", 150000, {"\\Seen", "\\Flagged"}, 1700000100);
    add_message("INBOX", "INBOX", "middle", 20000, {"$Label1"}, -86400);
    add_message("Sent Items", "Sent%20Items", "sent", 9000, {"\\Seen"}, 1600000000);
    add_message("Archive/2024", "Archive%2F2024", "archived", 500, {}, 1650000000);
    add_message("\xc3\x89preuve", "%C3%89preuve", "accents", 700, {}, 1650000001);
    mailboxes = 4;
    // The mail came in by a migration, whose marks are platform records.
    ASSERT_TRUE(tolvin::test::mark_as_migrated(*st, tenant, ann.address, "INBOX", messages.front().uid));
    st->dav_create_collection(tenant, ann.address, DavKind::Calendar, "work");
    st->dav_create_collection(tenant, ann.address, DavKind::Calendar, "home");
    st->dav_create_collection(tenant, ann.address, DavKind::AddressBook, "friends");
    calendars = 2;
    books = 1;
    put_object(DavKind::Calendar, "work", "work", "ev-1", event("ev-1", "Standup"), "ev-1");
    put_object(DavKind::Calendar, "work", "work", "ev-2", event("ev-2", "Review", 90000), "ev-2");
    put_object(DavKind::Calendar, "home", "home", "ev-3", event("ev-3", "Dinner"), "ev-3");
    put_object(DavKind::AddressBook, "friends", "friends", "c-1", card("Bob Friend"), "Bob Friend");
    put_object(DavKind::AddressBook, "friends", "friends", "c-2", card("Carol Friend"), "Carol Friend");
    reg.sieve_put_script(ann.address, "main", "require \"fileinto\";\r\nfileinto \"Archive/2024\";\r\n");
    reg.sieve_put_script(ann.address, "vacation", "keep;\r\n");
    ASSERT_TRUE(reg.sieve_set_active(ann.address, std::string("main")));
    scripts = 3;
    fdb::run(db, [&](fdb::Transaction& tx) {
      tx.set(Keyspace::prov_recovery(ann.id), R"({"address":"ann.private@else.example","verified":true})");
    });
  }

  std::map<std::string, std::string> rows() {
    std::map<std::string, std::string> out;
    store::scan_rows(db, std::string(1, '\0'), std::string(1, '\xFF'),
                     [&](const fdb::KeyValue& kv) { out.emplace(kv.key, kv.value); });
    return out;
  }
  std::string done_lines(const std::string& out) const {
    return "exporting ann@x.example\n"
           "  mail       " +
           std::to_string(messages.size()) + " messages in " + std::to_string(mailboxes) +
           " mailboxes\n"
           "  groupware  " +
           std::to_string(objects.size()) +
           " calendar and contact objects\n"
           "  filters    " +
           std::to_string(scripts) +
           " Sieve scripts\n"
           "\n"
           "done      ann@x.example -> " +
           out + "\nVerify it with:  tolvin-account-export --address ann@x.example --out " + out + " --verify\n";
  }
  std::string pass_lines() const {
    return "verified  " + std::to_string(messages.size() + objects.size()) +
           " items against the store\n" + kPass;
  }
};

// A byte of the file turned into another.
void flip_byte(const std::string& path) {
  std::string bytes = read_file(path);
  ASSERT_FALSE(bytes.empty()) << path;
  bytes[bytes.size() / 2] ^= 0x01;
  write_file(path, bytes);
}

// Every regular file below the directory, as relative paths.
std::set<std::string> files_below(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).string());
  return out;
}

RunResult shell(const std::string& script, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv{"sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::run_to_end(argv);
}

constexpr const char* kReader = R"PY(
import email, email.policy, json, os, sys
import icalendar, vobject
root = sys.argv[1]
def ordered(pairs):
    keys = [k for k, _ in pairs]
    if keys != sorted(keys) or len(set(keys)) != len(keys):
        raise SystemExit("members out of order: %r" % keys)
    return dict(pairs)
for dirpath, _, names in os.walk(root):
    for name in names:
        path = os.path.join(dirpath, name)
        rel = os.path.relpath(path, root)
        data = open(path, "rb").read()
        if name.endswith(".json"):
            json.loads(data.decode("utf-8"), object_pairs_hook=ordered)
            print("json", rel)
        elif name.endswith(".eml"):
            msg = email.message_from_bytes(data, policy=email.policy.default)
            print("eml", rel, msg["subject"])
        elif name.endswith(".ics"):
            cal = icalendar.Calendar.from_ical(data)
            print("ics", rel, [str(c["uid"]) for c in cal.walk("VEVENT")][0])
        elif name.endswith(".vcf"):
            print("vcf", rel, vobject.readOne(data.decode("utf-8")).fn.value)
)PY";

class ExportBothStores : public ExportProgram, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { use_store(GetParam()); }
};

TEST_P(ExportBothStores, ExportThroughAnAliasIsCompleteAndReadableByOtherTools) {
  seed();
  const auto before = rows();
  const std::string out = dir / "parents/made/export";
  const uint64_t t0 = static_cast<uint64_t>(time(nullptr));
  RunResult r = export_to(out, "  ANN.Alias@X.Example\t");
  const uint64_t t1 = static_cast<uint64_t>(time(nullptr));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, done_lines(out));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(rows(), before);  // the cell is only read
  struct stat sb {};
  ASSERT_EQ(::stat(out.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0700u);

  const Json manifest = Json::parse(read_file(out + "/manifest.json"));
  EXPECT_EQ(manifest["format"], "quenlark-account-export/1");
  EXPECT_EQ(manifest["subject"], "ann@x.example");
  EXPECT_EQ(manifest["notIncluded"],
            Json::array({"password hash and recovery tokens (credentials, not subject data)",
                         "the message-acceptance ledger (platform records, no account reference)"}));
  EXPECT_EQ(manifest["counts"], (Json{{"calendars_collections", calendars},
                                      {"contacts_collections", books},
                                      {"dav_objects", objects.size()},
                                      {"mailboxes", mailboxes},
                                      {"messages", messages.size()},
                                      {"sieve_scripts", scripts}}));
  const std::string at = manifest["exportedAt"].get<std::string>();
  EXPECT_GE(std::stoull(at), t0);
  EXPECT_LE(std::stoull(at), t1);

  // The manifest lists every other file, each with its size.
  std::set<std::string> listed;
  for (const auto& [rel, entry] : manifest["files"].items()) {
    listed.insert(rel);
    EXPECT_EQ(entry["bytes"].get<uint64_t>(), fs::file_size(out + "/" + rel)) << rel;
  }
  std::set<std::string> present = files_below(out);
  present.erase("manifest.json");
  EXPECT_EQ(listed, present);
  // sha256sum checks the digests, from a list jq builds out of the manifest.
  RunResult sums = shell(
      "cd \"$1\" && jq -r '.files | to_entries[] | \"\\(.value.sha256)  \\(.key)\"' manifest.json | "
      "sha256sum --strict -c -",
      {out});
  EXPECT_EQ(sums.status, 0) << sums.out << sums.err;
  EXPECT_EQ(static_cast<size_t>(std::count(sums.out.begin(), sums.out.end(), '\n')), listed.size()) << sums.out;
  EXPECT_EQ(sums.out.find("FAILED"), std::string::npos) << sums.out;

  // Every JSON file is already in jq's sorted two-space form.
  for (const auto& rel : files_below(out)) {
    if (!rel.ends_with(".json")) continue;
    RunResult sorted = test_support::run_to_end({"jq", "-S", ".", out + "/" + rel});
    ASSERT_EQ(sorted.status, 0) << rel << sorted.err;
    EXPECT_EQ(sorted.out, read_file(out + "/" + rel) + "\n") << rel;
  }

  // python reads each file as what it is.
  RunResult py = test_support::run_to_end({"/usr/bin/python3", "-c", kReader, out});
  ASSERT_EQ(py.status, 0) << py.err;
  std::set<std::string> want_lines;
  for (const auto& rel : files_below(out))
    if (rel.ends_with(".json")) want_lines.insert("json " + rel);
  for (const auto& m : messages)
    want_lines.insert("eml mail/" + m.dir + "/" + std::to_string(m.uid) + ".eml " + m.subject);
  for (const auto& o : objects) want_lines.insert((o.path.ends_with(".ics") ? "ics " : "vcf ") + o.path + " " + o.uid);
  std::set<std::string> got_lines;
  std::istringstream lines(py.out);
  for (std::string line; std::getline(lines, line);) got_lines.insert(line);
  EXPECT_EQ(got_lines, want_lines);

  // Bodies as the store returns them; index entries as stored.
  std::map<std::string, std::vector<const Seeded*>> by_mailbox;
  for (const auto& m : messages) {
    const std::string rel = "mail/" + m.dir + "/" + std::to_string(m.uid) + ".eml";
    EXPECT_EQ(read_file(out + "/" + rel), *st->fetch(tenant, ann.address, m.mailbox, m.uid)) << rel;
    by_mailbox[m.mailbox].push_back(&m);
  }
  for (const auto& [mailbox, list] : by_mailbox) {
    const Json index = Json::parse(read_file(out + "/mail/" + list.front()->dir + "/index.json"));
    EXPECT_EQ(index["mailbox"], mailbox);
    Json want = Json::array();
    for (const Seeded* m : list)
      want.push_back({{"bytes", m->body.size()},
                      {"file", std::to_string(m->uid) + ".eml"},
                      {"flags", m->flags},
                      {"internaldate", m->date},
                      {"sha256", store::BlobId::for_bytes(m->body).hex()},
                      {"uid", m->uid}});
    EXPECT_EQ(index["messages"], want) << mailbox;
  }
  for (const auto& o : objects) {
    const std::string top = o.path.substr(0, o.path.find('/'));
    const std::string col = o.path.substr(top.size() + 1, o.path.rfind('/') - top.size() - 1);
    const std::string uid = o.path.substr(o.path.rfind('/') + 1, o.path.rfind('.') - o.path.rfind('/') - 1);
    auto stored = st->dav_get_object(tenant, ann.address, top == "calendars" ? DavKind::Calendar : DavKind::AddressBook,
                                     col, uid);
    ASSERT_TRUE(stored) << o.path;
    EXPECT_EQ(read_file(out + "/" + o.path), stored->bytes) << o.path;
  }
  EXPECT_EQ(Json::parse(read_file(out + "/calendars/work/collection.json")),
            (Json{{"collection", "work"},
                  {"components", Json::array({"VEVENT", "VTODO", "VJOURNAL"})},
                  {"displayName", "work"},
                  {"objects", 2}}));
  EXPECT_EQ(read_file(out + "/sieve/active.sieve"), *reg.sieve_get_script(ann.address, "main"));
  EXPECT_EQ(read_file(out + "/sieve/main.sieve"), *reg.sieve_get_script(ann.address, "main"));
  EXPECT_EQ(read_file(out + "/sieve/vacation.sieve"), "keep;\r\n");
  EXPECT_EQ(Json::parse(read_file(out + "/account.json")),
            (Json{{"address", "ann@x.example"},
                  {"aliases", Json::array({"ann.alias@x.example"})},
                  {"createdAt", ann.created_at},
                  {"displayName", "Ann Example"},
                  {"domain", "x.example"},
                  {"note",
                   "Credentials and recovery tokens are deliberately not exported. A password hash tells you "
                   "nothing you do not already know and would make this file worth stealing."},
                  {"quotaBytes", 1 << 30},
                  {"recoveryAddress", "ann.private@else.example"},
                  {"recoveryVerified", true},
                  {"status", "Active"}}));

  // The migration's marks are not the subject's data: no file holds them.
  for (const auto& rel : files_below(out))
    for (const std::string& mark : tolvin::test::migration_marks())
      EXPECT_EQ(read_file(out + "/" + rel).find(mark.substr(0, 20)), std::string::npos) << rel;

  RunResult v = verify(out);
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, pass_lines());
  EXPECT_EQ(v.err, "");
  EXPECT_EQ(rows(), before);
}

INSTANTIATE_TEST_SUITE_P(Stores, ExportBothStores, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "S3" : "FileStore"; });

TEST_F(ExportProgram, EveryChangeToAnExportOrTheStoreHasItsOwnDiscrepancy) {
  seed();
  const std::string out = dir / "export";
  ASSERT_EQ(export_to(out).status, 0);
  const uint64_t all = messages.size() + objects.size();
  const Seeded& first = messages[0];
  const Seeded& second = messages[1];
  const std::string first_rel = "mail/INBOX/" + std::to_string(first.uid) + ".eml";
  const std::string second_rel = "mail/INBOX/" + std::to_string(second.uid) + ".eml";
  struct Case {
    std::string name;
    std::function<void(const std::string&)> edit;
    std::string discrepancy;
    uint64_t items;
  };
  const std::vector<Case> cases = {
      {"edited eml",
       [&](const std::string& d) { write_file(d + "/" + first_rel, first.body + "x"); },
       first_rel + " on disk does not match its manifest checksum", all},
      {"deleted eml", [&](const std::string& d) { fs::remove(d + "/" + first_rel); },
       first_rel + " on disk does not match its manifest checksum", all},
      {"edited manifest checksum",
       [&](const std::string& d) {
         Json m = Json::parse(read_file(d + "/manifest.json"));
         m["files"][second_rel]["sha256"] = std::string(64, '0');
         write_file(d + "/manifest.json", m.dump(2));
         // The file on disk is then not compared.
         write_file(d + "/" + second_rel, "changed too");
       },
       "INBOX:" + std::to_string(second.uid) + " manifest checksum disagrees with the store", all},
      {"edited ics",
       [&](const std::string& d) { write_file(d + "/calendars/work/ev-1.ics", event("ev-1", "Moved")); },
       "calendars/work/ev-1 differs from the store", all - 1},
      {"deleted vcf", [&](const std::string& d) { fs::remove(d + "/contacts/friends/c-2.vcf"); },
       "contacts/friends/c-2 differs from the store", all - 1},
      // Every other listed file is held to its digest.
      {"flipped byte in a mailbox index",
       [&](const std::string& d) { flip_byte(d + "/mail/INBOX/index.json"); },
       "mail/INBOX/index.json on disk does not match its manifest checksum", all},
      {"deleted mailbox index", [&](const std::string& d) { fs::remove(d + "/mail/INBOX/index.json"); },
       "mail/INBOX/index.json on disk does not match its manifest checksum", all},
      {"flipped byte in account.json", [&](const std::string& d) { flip_byte(d + "/account.json"); },
       "account.json on disk does not match its manifest checksum", all},
      {"deleted account.json", [&](const std::string& d) { fs::remove(d + "/account.json"); },
       "account.json on disk does not match its manifest checksum", all},
      {"edited collection.json",
       [&](const std::string& d) { flip_byte(d + "/calendars/work/collection.json"); },
       "calendars/work/collection.json on disk does not match its manifest checksum", all},
      {"deleted Sieve script", [&](const std::string& d) { fs::remove(d + "/sieve/vacation.sieve"); },
       "sieve/vacation.sieve on disk does not match its manifest checksum", all},
      {"changed Sieve script", [&](const std::string& d) { write_file(d + "/sieve/main.sieve", "discard;\r\n"); },
       "sieve/main.sieve on disk does not match its manifest checksum", all},
      {"an ics whose manifest checksum alone was edited",
       [&](const std::string& d) {
         Json m = Json::parse(read_file(d + "/manifest.json"));
         m["files"]["calendars/work/ev-1.ics"]["sha256"] = std::string(64, '0');
         write_file(d + "/manifest.json", m.dump(2));
       },
       "calendars/work/ev-1.ics on disk does not match its manifest checksum", all},
      {"a listed file that is not there",
       [&](const std::string& d) {
         Json m = Json::parse(read_file(d + "/manifest.json"));
         m["files"]["sieve/extra.sieve"] = {{"bytes", 0}, {"sha256", store::BlobId::for_bytes("").hex()}};
         write_file(d + "/manifest.json", m.dump(2));
       },
       "sieve/extra.sieve on disk does not match its manifest checksum", all},
      {"a listed path outside the export",
       [&](const std::string& d) {
         Json m = Json::parse(read_file(d + "/manifest.json"));
         m["files"]["../export/account.json"] = m["files"]["account.json"];
         write_file(d + "/manifest.json", m.dump(2));
       },
       "../export/account.json on disk does not match its manifest checksum", all},
      // And nothing else is there.
      {"an extra file", [&](const std::string& d) { write_file(d + "/notes.txt", "mine"); },
       "notes.txt is in the export and NOT in the manifest", all},
      {"an extra message in a new folder",
       [&](const std::string& d) {
         fs::create_directories(d + "/mail/Extra");
         write_file(d + "/mail/Extra/1.eml", first.body);
       },
       "mail/Extra/1.eml is in the export and NOT in the manifest", all},
      {"a link back to the export", [&](const std::string& d) { fs::create_directory_symlink(d, d + "/mail/loop"); },
       "mail/loop is in the export and NOT in the manifest", all},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string copy = dir / ("copy" + std::to_string(n++));
    fs::copy(out, copy, fs::copy_options::recursive);
    c.edit(copy);
    RunResult v = verify(copy);
    EXPECT_EQ(v.status, 1) << c.name;
    EXPECT_EQ(v.out, "verified  " + std::to_string(c.items) + " items against the store\n") << c.name;
    EXPECT_EQ(v.err, "FAIL      1 discrepancies:\n  " + c.discrepancy + "\n") << c.name;
  }

  // An export whose parts were moved to another volume and linked back is
  // still the export.
  const std::string linked = dir / "linked";
  const std::string moved = dir / "moved";
  fs::copy(out, linked, fs::copy_options::recursive);
  fs::create_directories(moved);
  fs::rename(linked + "/mail", moved + "/mail");
  fs::create_directory_symlink(moved + "/mail", linked + "/mail");
  fs::rename(linked + "/manifest.json", moved + "/manifest.json");
  fs::create_symlink(moved + "/manifest.json", linked + "/manifest.json");
  RunResult v = verify(linked);
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, pass_lines());

  // Mail delivered after the export.
  add_message("INBOX", "INBOX", "late", 200, {}, 1700000200);
  RunResult late = verify(out);
  EXPECT_EQ(late.status, 1);
  EXPECT_EQ(late.out, "verified  " + std::to_string(all) + " items against the store\n");
  EXPECT_EQ(late.err, "FAIL      1 discrepancies:\n  INBOX:" + std::to_string(messages.back().uid) +
                          " is in the store and NOT in the export\n");

  // 120 of them: the count, then exactly the first 50.
  for (int i = 0; i < 119; ++i) add_message("Sent Items", "Sent%20Items", "more", 100, {}, 1700000300);
  RunResult many = verify(out);
  EXPECT_EQ(many.status, 1);
  std::vector<std::string> lines;
  std::istringstream in(many.err);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 51u) << many.err;
  EXPECT_EQ(lines[0], "FAIL      120 discrepancies:");
  EXPECT_EQ(lines[1], "  INBOX:" + std::to_string(messages[messages.size() - 120].uid) +
                          " is in the store and NOT in the export");
  for (size_t i = 2; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], "  Sent Items:" + std::to_string(messages[messages.size() - 121 + i].uid) +
                            " is in the store and NOT in the export");
}

TEST_F(ExportProgram, RefusalsPrintTheUsageAndOpenNothing) {
  // A cluster file whose embedded cell would be made by any open.
  TempDir elsewhere;
  write_file(elsewhere / "fdb.cluster", "embedded:never\n");
  EnvChanges e = env();
  e["FDB_CLUSTER_FILE"] = elsewhere / "fdb.cluster";
  e["TOLVIN_DATA_DIR"] = elsewhere / "data";
  fs::create_directories(dir / "empty");
  write_file(dir / "file", "x");
  ::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str());
  const std::string exists = "--out already exists; refusing to write into it (an export must not be merged with "
                             "anything else)";
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{"--out", dir / "new"}, "--address is required"},
      {{"--out", dir / "new", "--address"}, "--address is required"},
      {{"--address", " \t ", "--out", dir / "new"}, "--address must be an email address"},
      {{"--address", "ann.x.example", "--out", dir / "new"}, "--address must be an email address"},
      {{"--address", "ann@x.example"}, "--out is required"},
      {{"--address", "ann@x.example", "--out"}, "--out is required"},
      {{"--address", "ann@x.example", "--out", dir / "new", "--verfy"}, "unknown option \"--verfy\""},
      {{"--address", "ann@x.example", "--out", dir / "empty"}, exists},
      {{"--address", "ann@x.example", "--out", dir / "file"}, exists},
      {{"--address", "ann@x.example", "--out", dir / "dangling"}, exists},
      {{"--verify", "--address", "ann@x.example", "--out", dir / "empty"},
       "--verify needs an export directory with a manifest.json"},
  };
  for (const auto& c : cases) {
    RunResult r = run("tolvin-account-export", c.args, e);
    EXPECT_EQ(r.status, 2) << c.reason;
    EXPECT_EQ(r.err, usage(c.reason));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(elsewhere / "never"));
  EXPECT_FALSE(fs::exists(elsewhere / "data"));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_FALSE(fs::exists(dir / "new"));
  EXPECT_TRUE(fs::is_empty(dir / "empty"));
  EXPECT_EQ(read_file(dir / "file"), "x");

  // A path that cannot be checked counts as free; making it then fails.
  const std::string below = dir / "file/below";
  RunResult r = export_to(below);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "exporting ann@x.example\n");
  EXPECT_EQ(r.err, "cannot create " + below + ": Not a directory\n");
  EXPECT_EQ(read_file(dir / "file"), "x");
}

TEST_F(ExportProgram, AddressesThatNameNoAccountAndExportsOfAnother) {
  admin::group::GroupRecord g;
  g.entity = "group";
  g.id = "g-1";
  g.tenant_id = tenant;
  g.address = "team@x.example";
  g.domain = "x.example";
  g.owner = ann.address;
  fdb::run(db, [&](fdb::Transaction& tx) { tx.set(Keyspace::prov_addr(g.address), json::write(g)); });
  for (const std::string address : {"Nobody@X.example", "team@x.example"}) {
    RunResult r = export_to(dir / "x", address);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "no such account: " + admin::unicode::lower(address) + "\n");
    EXPECT_FALSE(fs::exists(dir / "x"));
  }

  reg.create_account_full(tenant, "bob", "x.example", "", "", {}, 0);
  seed();
  ASSERT_EQ(export_to(dir / "ann").status, 0);
  RunResult other = verify(dir / "ann", "bob@x.example");
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.out, "");
  EXPECT_EQ(other.err, "this export is for Some(String(\"ann@x.example\")), not bob@x.example\n");

  // A subject nested far too deep is no manifest, and no crash.
  Json m = Json::parse(read_file(dir / "ann/manifest.json"));
  write_file(dir / "ann/manifest.json",
             "{\"subject\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
  RunResult deep = verify(dir / "ann");
  EXPECT_EQ(deep.status, 1);
  EXPECT_EQ(deep.err, "cannot read manifest.json\n");
  m["subject"] = Json::array({Json::array({"x"})});
  write_file(dir / "ann/manifest.json", m.dump(2));
  deep = verify(dir / "ann");
  EXPECT_EQ(deep.err, "this export is for Some(Array [Array [String(\"x\")]]), not ann@x.example\n");
}

// A listener that accepts and never answers: an object-store request to it
// hangs until the test ends it.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Whether a connection came within the limit.
  bool accepted_within(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }

 private:
  int fd_ = -1, conn_ = -1;
  int port_ = 0;
};

TEST_F(ExportProgram, AnExportKilledMidwayLeavesNoManifestAndIsRefusedByVerify) {
  // Inline bodies first, then one the object store must give.
  add_message("A", "A", "first", 200, {}, 1700000000);
  add_message("A", "A", "second", 300, {}, 1700000001);
  add_message("B", "B", "from the object store", 50000, {}, 1700000002);
  SilentServer silent;
  EnvChanges e = env();
  e["TOLVIN_S3_ENDPOINT"] = silent.endpoint();
  const std::string out = dir / "killed";
  test_support::ChildOptions o;
  o.env = e;
  test_support::Child child(program_path("tolvin-account-export"), {"--address", "ann@x.example", "--out", out}, o);
  ASSERT_TRUE(silent.accepted_within(std::chrono::seconds(60)));
  child.kill_now();
  EXPECT_EQ(child.wait(), 128 + SIGKILL);
  EXPECT_EQ(files_below(out), (std::set<std::string>{"mail/A/1.eml", "mail/A/2.eml", "mail/A/index.json"}));

  RunResult v = verify(out);
  EXPECT_EQ(v.status, 2);
  EXPECT_EQ(v.err, usage("--verify needs an export directory with a manifest.json"));
}

}  // namespace
}  // namespace tolvin::test
