// The account export and its verification on a real embedded cell and a
// file:// object store: path components, the directory's refusals, and how
// every failed read, listing or race ends a run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <system_error>

#include "captured_file.hpp"
#include "forwarding_tx.hpp"
#include "temp_dir.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/backup/account_export.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"

namespace {

using namespace tolvin;
using store::DavKind;
using store::Keyspace;
using tolvin::testing::Captured;
namespace ax = tolvin::backup::account_export;
namespace fs = std::filesystem;

// Percent-decoding as a reader of an export would do it.
std::string decode_component(const std::string& c) {
  // The empty name has no characters to escape, so it gets a word of its own. It is looked for
  // before the loop, where "_empty" would decode to itself. A mailbox really called "_empty"
  // arrives as "%5Fempty" and takes the loop.
  if (c == "_empty") return "";
  std::string out;
  for (size_t i = 0; i < c.size(); ++i) {
    // The bound asks for two characters after the percent sign, so both hex digits exist. In
    // "100%25" the sign stands at 3, 5 < 6 holds, and 25 read as hex gives the percent sign back.
    // A sign nearer the end is copied as it stands, and digits that are not hex make stoi throw.
    if (c[i] == '%' && i + 2 < c.size()) {
      out += static_cast<char>(std::stoi(c.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += c[i];
    }
  }
  return out;
}

// Each row is checked in both directions: the name gives exactly this component, and the component
// decodes to the same name. A dot is escaped at the front but kept inside, so "a.b" stays while
// ".." becomes "%2E.". The row with a NUL passes its length, since a plain literal would end at
// "a".
TEST(ExportNames, SafeComponents) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"INBOX", "INBOX"},
      {"Sent Items", "Sent%20Items"},
      {".hidden", "%2Ehidden"},
      {"a.b", "a.b"},
      {"..", "%2E."},
      {"\xc3\x89t\xc3\xa9", "%C3%89t%C3%A9"},
      {"", "_empty"},
      {"_empty", "%5Fempty"},
      {"_empty_", "_empty_"},
      {"Archive/2024", "Archive%2F2024"},
      {"100%", "100%25"},
      {"x+y-z@w_v", "x+y-z@w_v"},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const auto& [name, want] : table) {
    EXPECT_EQ(ax::safe(name), want) << name;
    EXPECT_EQ(decode_component(ax::safe(name)), name) << name;
  }
  // The file active.sieve belongs to the script in force, so a script that is itself named
  // "active" has its first letter escaped (0x61 is 'a'). The match is on the exact case: "Active"
  // passes unchanged.
  EXPECT_EQ(ax::script_component("active"), "%61ctive");
  EXPECT_EQ(ax::script_component("Active"), "Active");
  EXPECT_EQ(ax::script_component("main rules"), "main%20rules");
}

// The generator has a fixed seed, so every run tries the same 3000 names of 0 to 7 bytes and a
// failure can be repeated. The alphabet can spell "_empty", dots, slashes, percent signs and a
// byte outside ASCII, which are the places where two names could meet in one component.
TEST(ExportNames, EveryComponentIsUsableAndDecodesToItsOneName) {
  std::mt19937 rng(29);
  std::map<std::string, std::string> owner;
  std::vector<std::string> names = {"", "_empty", "%5Fempty", ".", "..", "active"};
  for (int i = 0; i < 3000; ++i) {
    std::string n(rng() % 8, '\0');
    for (auto& ch : n) ch = static_cast<char>("_.e%mpty/a \xff\x01"[rng() % 12]);
    names.push_back(n);
  }
  for (const auto& n : names) {
    const std::string c = ax::safe(n);
    EXPECT_FALSE(c.empty() || c == "." || c == ".." || c.find('/') != std::string::npos) << n;
    // emplace leaves an existing entry alone and returns it, so on a known component it->second is
    // the earlier name. Short random names do repeat, and a repeat of the same name passes. Two
    // different names behind one component fail, because one file would then overwrite or block
    // the other.
    auto [it, fresh] = owner.emplace(c, n);
    EXPECT_TRUE(fresh || it->second == n) << "both " << core::quoted(it->second) << " and " << core::quoted(n);
    EXPECT_EQ(decode_component(c), n);
  }
}

TEST(ExportNames, DigestAndClock) {
  EXPECT_EQ(ax::sha_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ax::sha_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const auto before = static_cast<uint64_t>(time(nullptr));
  // The clock is text holding decimal seconds. The lower bound holds because time() was read
  // first, and the upper one leaves two seconds for a tick or a slow run between the two reads.
  const uint64_t now = std::stoull(ax::chrono_now());
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 2);
}

class ExportDirTest : public ::testing::Test {
 protected:
  test_support::TempDir tmp;
};

TEST_F(ExportDirTest, TheDirectoryIsMadeExclusivelyWithMode0700) {
  // With the umask cleared, the mode found below is the one create() asked for. Under a umask of
  // 077 even a request for 0777 would show as 0700. The umask belongs to the whole process, so
  // both the normal path and the catch block put it back.
  const mode_t old = ::umask(0);
  const std::string path = tmp / "a/b/export/";
  // An optional lets the directory be made inside the try block and still live after it, without
  // needing a default constructor.
  std::optional<ax::ExportDir> dir;
  try {
    dir.emplace(ax::ExportDir::create(path));
  } catch (...) {
    ::umask(old);
    throw;
  }
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "a/b/export").c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits too, so an extra one of those would also
  // fail the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_directory(tmp / "a/b"));

  // The first path is a finished export directory, the second a parent that create() made on the
  // way. Missing parents are made and existing ones accepted, but the last component must be new,
  // and the caller can tell this refusal by EEXIST.
  for (const std::string& taken : {tmp / "a/b/export", tmp / "a"}) {
    try {
      ax::ExportDir::create(taken);
      ADD_FAILURE() << taken;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EEXIST) << taken;
    }
  }
  // A dangling link is an entry too: nothing is made at its target.
  ::symlink((tmp / "target").c_str(), (tmp / "link").c_str());
  EXPECT_THROW(ax::ExportDir::create(tmp / "link"), std::system_error);
  EXPECT_FALSE(fs::exists(tmp / "target"));
}

TEST_F(ExportDirTest, FilesAreNewAndNoLinkBelowIsFollowed) {
  auto dir = ax::ExportDir::create(tmp / "out");
  ax::FileIndex index;
  dir.write_file("mail/INBOX/1.eml", "one", index);
  dir.write_file("mail/INBOX/2.eml", "", index);
  dir.write_file("account.json", "{}", index);
  // write_file records each path with its byte count and digest, and the whole index is compared,
  // so an entry too many would fail as well. An empty file is still an entry, with 0 bytes and the
  // digest of the empty string.
  EXPECT_EQ(index, (ax::FileIndex{{"account.json", {2, ax::sha_hex("{}")}},
                                  {"mail/INBOX/1.eml", {3, ax::sha_hex("one")}},
                                  {"mail/INBOX/2.eml", {0, ax::sha_hex("")}}}));
  EXPECT_EQ(dir.read("mail/INBOX/1.eml"), "one");
  EXPECT_EQ(dir.digest("mail/INBOX/1.eml"), ax::sha_hex("one"));

  // A second write of a path fails and keeps the first content.
  try {
    dir.write_file("mail/INBOX/1.eml", "other", index);
    ADD_FAILURE();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EEXIST);
  }
  EXPECT_EQ(dir.read("mail/INBOX/1.eml"), "one");
  // The refused write leaves the index alone: it still says 3 bytes for "one", not 5 for "other".
  // An index changed before the write succeeded would describe content that is not on disk.
  EXPECT_EQ(index.at("mail/INBOX/1.eml").bytes, 3u);

  // Links planted where a directory or a file would go are not followed.
  fs::create_directories(tmp / "elsewhere");
  ::symlink((tmp / "elsewhere").c_str(), (tmp / "out/calendars").c_str());
  ::symlink((tmp / "elsewhere/victim").c_str(), (tmp / "out/mail/INBOX/3.eml").c_str());
  // Here the link is a directory in the middle of the path, in the next line it is the last
  // component and points at nothing. Both must be refused, and the empty "elsewhere" below proves
  // that nothing was made through either link.
  EXPECT_THROW(dir.write_file("calendars/c/x.ics", "x", index), std::system_error);
  EXPECT_THROW(dir.write_file("mail/INBOX/3.eml", "x", index), std::system_error);
  EXPECT_THROW(dir.read("mail/INBOX/3.eml"), std::system_error);
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
  EXPECT_FALSE(index.contains("mail/INBOX/3.eml"));
  // An empty component, a parent step, a dot step and an empty path are refused before they can
  // name a file outside the directory or a second spelling of one inside it.
  for (const char* bad : {"mail//x", "../x", "mail/./x", ""})
    EXPECT_THROW(dir.write_file(bad, "x", index), std::system_error) << bad;
}

// Reads of chosen keys fail for good, and a hook runs before chosen reads.
struct ReadFaults {
  // Returns true for a key whose read must fail. An empty function means no faults, which is how
  // the tests switch them off again.
  std::function<bool(std::string_view key)> fail;
  // Runs in get() before the fault check and before the real read, so a change it makes to the
  // cell can come between a listing and the read of a listed key. Range reads do not run it.
  std::function<void(std::string_view key)> before;
};

// A transaction that passes reads on to the real one unless the shared ReadFaults says otherwise.
// It holds the faults by shared pointer, so a test can change them after the database and the
// stores are built and the next read sees the change.
class FaultTx final : public test_support::ForwardingTransaction {
 public:
  FaultTx(fdb::Transaction inner, std::shared_ptr<ReadFaults> f) : ForwardingTransaction(std::move(inner)), f_(f) {}
  fdb::Future<std::optional<std::string>> get(std::string_view key, bool snapshot) override {
    if (f_->before) f_->before(key);
    // The error is thrown by the call itself, before there is a future to wait for.
    if (f_->fail && f_->fail(key)) throw fdb::Error(4100);
    return ForwardingTransaction::get(key, snapshot);
  }
  fdb::Future<fdb::RangeResult> get_range(const fdb::KeySelector& b, const fdb::KeySelector& e,
                                          const fdb::RangeOptions& o) override {
    // A range read is judged by its begin key alone. A prefix predicate therefore catches the
    // listing that starts at that prefix, whatever keys the range would have returned.
    if (f_->fail && f_->fail(b.key)) throw fdb::Error(4100);
    return ForwardingTransaction::get_range(b, e, o);
  }

 private:
  std::shared_ptr<ReadFaults> f_;
};

// Two ways lead into one cell. The export and its check read through st and reg, whose database
// injects the faults, while writer and reg_raw work on the raw database. Set-up is thus never hit
// by a fault, and a hook may write without calling itself again. The members are built in the
// order they are declared, and later ones use earlier ones, so the order must stay.
class AccountExport : public ::testing::Test {
 protected:
  test_support::TempDir tmp;
  fdb::Database raw = fdb::Database::open_embedded(tmp / "cell");
  std::shared_ptr<ReadFaults> faults = std::make_shared<ReadFaults>();
  fdb::Database db = test_support::wrapping<FaultTx>(raw, faults);
  store::Store st{db, store::BlobStore::connect(file_store())};
  store::Store writer{raw, store::BlobStore::connect(file_store())};
  admin::provision::ProvisionRegistry reg{db};
  admin::provision::ProvisionRegistry reg_raw{raw};
  std::string tenant = reg_raw.create_tenant("acme", "p", "c").id;
  admin::provision::AccountRecord ann =
      reg_raw.create_account_full(tenant, "ann", "x.test", "", "Ann", {"ann.alias@x.test"}, 5000);
  Captured out, err;

  store::BlobConfig file_store() {
    store::BlobConfig c = store::BlobConfig::dev();
    // The slash binds tighter than the plus, so the path is joined first and the scheme is put in
    // front of it.
    c.endpoint = "file://" + tmp / "blobs";
    return c;
  }
  void SetUp() override {
    store::BlobStore::connect(file_store()).ensure_bucket();
    // The seed has one body of more than 500 bytes, over this limit, and other bodies well under
    // it, so the export meets both sizes. Reader and writer are given the same limit.
    st.with_inline_max(100);
    writer.with_inline_max(100);
  }
  uint64_t append(const std::string& mailbox, const std::string& body, std::vector<std::string> flags = {}) {
    store::AppendRequest r;
    r.flags = std::move(flags);
    r.internal_date = 1700000000;
    // std::get throws when the append had any other outcome, so a failed set-up ends the test
    // instead of handing back a made-up uid.
    return std::get<store::Appended>(writer.append_message(tenant, ann.address, mailbox, body, r)).uid;
  }
  // The counts here are relied on further down: three messages in two mailboxes and three DAV
  // objects in two collections make the 6 items of a full verification. Changing them means
  // changing the expected numbers there. Of the two scripts, "main" is active and the other is
  // named "active" on purpose to compete for the same file name.
  void seed() {
    append("INBOX", "Subject: one\r\n\r\nsmall");
    append("INBOX", "Subject: two\r\n\r\n" + std::string(500, 'b'), {"\\Seen"});
    append("Sent", "Subject: three\r\n\r\nsent");
    writer.dav_create_collection(tenant, ann.address, DavKind::Calendar, "work");
    writer.dav_put_object(tenant, ann.address, DavKind::Calendar, "work", "a", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n",
                          store::PutCondition::always());
    writer.dav_put_object(tenant, ann.address, DavKind::Calendar, "work", "b", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n",
                          store::PutCondition::always());
    writer.dav_create_collection(tenant, ann.address, DavKind::AddressBook, "people");
    writer.dav_put_object(tenant, ann.address, DavKind::AddressBook, "people", "c", "BEGIN:VCARD\r\nEND:VCARD\r\n",
                          store::PutCondition::always());
    reg_raw.sieve_put_script(ann.address, "main", "keep;");
    reg_raw.sieve_put_script(ann.address, "active", "discard;");
    reg_raw.sieve_set_active(ann.address, std::string("main"));
  }
  ax::RunContext ctx(uint64_t limit = ax::kMailboxLimit) { return {st, reg, ann, out.file(), err.file(), limit}; }
  std::string path() const { return tmp / "export"; }
  // The manifest is the mark of a complete export, so each stopped run is checked for its absence.
  bool has_manifest() const { return fs::exists(path() + "/manifest.json"); }
};

TEST_F(AccountExport, NamedScriptActiveAndTheSingleRecordKeepTheirOwnFiles) {
  seed();
  ASSERT_EQ(ax::export_account(ctx(), path()), 0) << err.text();
  auto dir = ax::ExportDir::open_existing(path());
  // active.sieve carries the text of "main", the script in force, while the script named "active"
  // keeps its own "discard;" under the escaped name. The count of 3 below is therefore the two
  // named scripts plus the active one.
  EXPECT_EQ(dir.read("sieve/active.sieve"), "keep;");
  EXPECT_EQ(dir.read("sieve/%61ctive.sieve"), "discard;");
  EXPECT_EQ(dir.read("sieve/main.sieve"), "keep;");
  auto manifest = nlohmann::json::parse(dir.read("manifest.json"));
  EXPECT_EQ(manifest["counts"]["sieve_scripts"], 3);
  EXPECT_TRUE(manifest["files"].contains("sieve/%61ctive.sieve"));
  EXPECT_EQ(err.text(), "");
}

TEST_F(AccountExport, AnEmptyMailboxAndAnEmptyCollectionAreDescribed) {
  const uint64_t uid = append("Drafts", "Subject: gone\r\n\r\nx");
  ASSERT_TRUE(writer.purge(tenant, ann.address, "Drafts", uid));
  // Purging the last message leaves the mailbox name in the listing. This is asserted first,
  // because without it the export would have no empty mailbox to describe.
  ASSERT_EQ(st.mailbox_names(tenant, ann.address, 10), std::vector<std::string>{"Drafts"});
  writer.dav_create_collection(tenant, ann.address, DavKind::Calendar, "empty cal");
  ASSERT_EQ(ax::export_account(ctx(), path()), 0) << err.text();
  auto dir = ax::ExportDir::open_existing(path());
  EXPECT_EQ(dir.read("mail/Drafts/index.json"), "{\n  \"mailbox\": \"Drafts\",\n  \"messages\": []\n}");
  EXPECT_EQ(dir.read("calendars/empty%20cal/collection.json"),
            "{\n  \"collection\": \"empty cal\",\n  \"components\": [\n    \"VEVENT\",\n    \"VTODO\",\n"
            "    \"VJOURNAL\"\n  ],\n  \"displayName\": \"empty cal\",\n  \"objects\": 0\n}");
  EXPECT_NE(out.text().find("  mail       0 messages in 1 mailboxes\n"), std::string::npos) << out.text();
}

// Every failed read stops the export, with its message and without a manifest.
TEST_F(AccountExport, FailedReadsStopTheExport) {
  seed();
  // This one key is read twice during an export, first for the body and then for the internal
  // date. The table tells the two failures apart by the number of the read.
  const std::string inbox2 = Keyspace::message(tenant, ann.address, "INBOX", 2);
  struct Case {
    std::string name;
    std::function<bool(std::string_view)> fail;
    std::string message;
  };
  // Counts the reads of one key and fails the n-th alone; other keys do not move the count,
  // because the comparison comes first. The counter sits behind a shared pointer since
  // std::function copies the lambda, and the copy in the table and the one in faults must count
  // together.
  auto nth_read = [](std::string key, int n) {
    auto seen = std::make_shared<int>(0);
    return [key, n, seen](std::string_view k) { return k == key && ++*seen == n; };
  };
  auto starts = [](std::string prefix) { return [prefix](std::string_view k) { return k.starts_with(prefix); }; };
  const std::string fdb_text = "fdb: " + std::string(fdb::Error(4100).what());
  const std::vector<Case> cases = {
      {"mailbox list", starts(Keyspace::account_mbox_prefix(tenant, ann.address)), "cannot list mailboxes: "},
      {"uid list", starts(Keyspace::message_uid_prefix(tenant, ann.address, "Sent")), "cannot list Sent: "},
      {"body", nth_read(inbox2, 1), "cannot read INBOX:2: "},
      {"flags", nth_read(Keyspace::message_flags(tenant, ann.address, "INBOX", 2), 1),
       "cannot read the flags of INBOX:2: "},
      {"internal date", nth_read(inbox2, 2), "cannot read the internal date of INBOX:2: "},
      {"collections", starts(Keyspace::dav_collection_prefix(tenant, ann.address, "cal")), "cannot list calendars: "},
      {"object list", starts(Keyspace::dav_object_prefix(tenant, ann.address, "abook", "people")),
       "cannot list contacts/people: "},
      {"object", nth_read(Keyspace::dav_object(tenant, ann.address, "cal", "work", "b"), 1),
       "cannot read calendars/work/b: "},
      {"sieve record", nth_read(Keyspace::prov_sieve(ann.address), 1), "cannot read the Sieve record: "},
      {"script list", starts(Keyspace::prov_sieve_script_prefix(ann.address)), "cannot list the Sieve scripts: "},
      {"one script", nth_read(Keyspace::prov_sieve_script(ann.address, "main"), 1),
       "cannot read the Sieve script main: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    faults->fail = c.fail;
    Captured o, e;
    ax::RunContext run{st, reg, ann, o.file(), e.file(), ax::kMailboxLimit};
    // Each case needs a directory of its own: a stopped run leaves its directory behind, and
    // create() refuses one that exists.
    const std::string where = tmp / ("fail" + std::to_string(n++));
    EXPECT_EQ(ax::export_account(run, where), 1) << c.name;
    // The message must begin with the words for the failed step, and the store's own error text
    // must follow somewhere after it. An operator then sees both what was being read and why it
    // failed.
    EXPECT_EQ(e.text().substr(0, c.message.size()), c.message) << c.name << ": " << e.text();
    EXPECT_NE(e.text().find(fdb_text), std::string::npos) << c.name << ": " << e.text();
    EXPECT_FALSE(fs::exists(where + "/manifest.json")) << c.name;
    EXPECT_EQ(o.text().find("done"), std::string::npos) << c.name;
  }
  // The same account without faults exports completely.
  faults->fail = nullptr;
  EXPECT_EQ(ax::export_account(ctx(), path()), 0) << err.text();
}

TEST_F(AccountExport, AnUnreadableRecoveryRecordIsShownAsNone) {
  // Written past the registry, straight into the cell, as text that does not parse as JSON. Unlike
  // the failed reads above, this does not stop the export: it still returns 0 and shows both
  // recovery fields as null.
  fdb::run(raw, [&](fdb::Transaction& tx) { tx.set(Keyspace::prov_recovery(ann.id), "{broken"); });
  ASSERT_EQ(ax::export_account(ctx(), path()), 0) << err.text();
  auto account = nlohmann::json::parse(ax::ExportDir::open_existing(path()).read("account.json"));
  EXPECT_TRUE(account["recoveryAddress"].is_null());
  EXPECT_TRUE(account["recoveryVerified"].is_null());
}

TEST_F(AccountExport, MoreMailboxesThanTheLimitAreRefusedNotCut) {
  seed();
  append("Trash", "Subject: t\r\n\r\nx");
  // INBOX, Sent and Trash make three mailboxes against a limit of 2. The limit itself is allowed,
  // as the export with 3 below shows.
  EXPECT_EQ(ax::export_account(ctx(2), path()), 1);
  EXPECT_EQ(err.text(), "the account has more than 2 mailboxes; refusing to claim a complete export\n");
  EXPECT_FALSE(has_manifest());

  // Exported whole, then checked with the smaller limit: it fails on it.
  const std::string whole = tmp / "whole";
  ASSERT_EQ(ax::export_account(ctx(3), whole), 0);
  Captured o, e;
  EXPECT_EQ(ax::verify_export({st, reg, ann, o.file(), e.file(), 2}, whole), 1);
  EXPECT_EQ(e.text(),
            "FAIL      1 discrepancies:\n  the account has more than 2 mailboxes; refusing to claim a complete "
            "export\n");
}

TEST_F(AccountExport, RacesWithTheServiceStopTheExport) {
  seed();
  // The second INBOX message is expunged while the first is exported.
  faults->before = [&, done = false](std::string_view key) mutable {
    // By the time the flags of message 1 are read, uid 2 is already on the list to export, so its
    // purge leaves a listed message without a body. The done flag keeps the hook to one purge, and
    // the writer uses the raw database, so the purge does not set off the hook.
    if (!done && key == Keyspace::message_flags(tenant, ann.address, "INBOX", 1)) {
      done = true;
      ASSERT_TRUE(writer.purge(tenant, ann.address, "INBOX", 2));
    }
  };
  EXPECT_EQ(ax::export_account(ctx(), path()), 1);
  EXPECT_EQ(err.text(), "message INBOX:2 has no body; refusing to claim a complete export\n");
  EXPECT_TRUE(fs::exists(path() + "/mail/INBOX/1.eml"));
  EXPECT_FALSE(has_manifest());

  // A calendar object removed between the listing and its read.
  faults->before = [&, done = false](std::string_view key) mutable {
    // The same race for a calendar: the read of object a removes object b, which has been listed
    // but not yet read.
    if (!done && key == Keyspace::dav_object(tenant, ann.address, "cal", "work", "a")) {
      done = true;
      fdb::run(raw, [&](fdb::Transaction& tx) { tx.clear(Keyspace::dav_object(tenant, ann.address, "cal", "work", "b")); });
    }
  };
  Captured o, e;
  // Message 2 is gone from the listing by now, so this run gets through the mail and reaches the
  // calendars. It needs a new directory because the first run left its own behind.
  EXPECT_EQ(ax::export_account({st, reg, ann, o.file(), e.file(), ax::kMailboxLimit}, tmp / "second"), 1);
  EXPECT_EQ(e.text(), "calendars/work/b vanished mid-export; refusing to claim a complete export\n");
  EXPECT_FALSE(fs::exists(tmp / "second/manifest.json"));
}

// Each listing the check cannot make is a discrepancy of its own.
TEST_F(AccountExport, VerificationFailsOnEveryListingItCannotMake) {
  seed();
  ASSERT_EQ(ax::export_account(ctx(), path()), 0) << err.text();
  auto starts = [](std::string prefix) { return [prefix](std::string_view k) { return k.starts_with(prefix); }; };
  struct Case {
    std::function<bool(std::string_view)> fail;
    std::string discrepancy;
    uint64_t items;
  };
  // The last number is what remains of the 6 seeded items when one listing fails: without the
  // mailbox list the 3 DAV objects, without INBOX 6 - 2 = 4, without the address books 6 - 1 = 5,
  // without the calendar "work" 6 - 2 = 4.
  const std::vector<Case> cases = {
      {starts(Keyspace::account_mbox_prefix(tenant, ann.address)), "cannot list mailboxes: ", 3},
      {starts(Keyspace::message_uid_prefix(tenant, ann.address, "INBOX")), "cannot list INBOX: ", 4},
      {starts(Keyspace::dav_collection_prefix(tenant, ann.address, "abook")), "cannot list contacts: ", 5},
      {starts(Keyspace::dav_object_prefix(tenant, ann.address, "cal", "work")), "cannot list calendars/work: ", 4},
  };
  for (const auto& c : cases) {
    faults->fail = c.fail;
    Captured o, e;
    EXPECT_EQ(ax::verify_export({st, reg, ann, o.file(), e.file(), ax::kMailboxLimit}, path()), 1) << c.discrepancy;
    EXPECT_EQ(o.text(), "verified  " + std::to_string(c.items) + " items against the store\n") << c.discrepancy;
    // The count of 1 matters as much as the text: exported files of the part that could not be
    // listed are not reported as further discrepancies.
    const std::string head = "FAIL      1 discrepancies:\n  " + c.discrepancy;
    EXPECT_EQ(e.text().substr(0, head.size()), head) << e.text();
  }
  faults->fail = nullptr;
  Captured o, e;
  EXPECT_EQ(ax::verify_export({st, reg, ann, o.file(), e.file(), ax::kMailboxLimit}, path()), 0) << e.text();
  EXPECT_EQ(o.text(),
            "verified  6 items against the store\nPASS      the export is complete and byte-exact (not verified: the "
            "manifest's counts, format, exportedAt and notIncluded; flags, internal dates, account.json, "
            "collection.json and Sieve scripts match the manifest but were not compared with the store)\n");
}

TEST_F(AccountExport, TheSubjectMustBeTheCanonicalAddress) {
  auto dir = ax::ExportDir::create(path());
  struct Case {
    std::string manifest;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {R"({"subject":"Ann@x.test","files":{}})", R"(Some(String("Ann@x.test")))"},
      {R"({"files":{}})", "None"},
      {R"([1])", "None"},
      {R"({"subject":null})", "Some(Null)"},
      {R"({"subject":[1,true,"a\"b",-2,1.5]})", R"(Some(Array [Number(1), Bool(true), String("a\"b"), Number(-2), Number(1.5)]))"},
      {R"({"subject":{"k":{},"j":[]}})", R"(Some(Object {"j": Array [], "k": Object {}}))"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string sub = "m" + std::to_string(n++);
    ax::FileIndex unused;
    // Each manifest gets a subdirectory, which is then verified as if it were an export of its
    // own. The index is required by write_file and not looked at here.
    dir.write_file(sub + "/manifest.json", c.manifest, unused);
    Captured o, e;
    EXPECT_EQ(ax::verify_export({st, reg, ann, o.file(), e.file(), ax::kMailboxLimit}, path() + "/" + sub), 1);
    EXPECT_EQ(e.text(), "this export is for " + c.shown + ", not ann@x.test\n");
    // Nothing on standard output means the refusal came before any item was counted as verified.
    EXPECT_EQ(o.text(), "");
  }
  ax::FileIndex unused;
  // Here the subject is right, so the check goes on to the file index and refuses an array where
  // an object is needed. The second manifest is cut off in the middle and does not parse at all.
  dir.write_file("nofiles/manifest.json", R"({"subject":"ann@x.test","files":[]})", unused);
  dir.write_file("notjson/manifest.json", R"({"subject":)", unused);
  Captured o, e;
  EXPECT_EQ(ax::verify_export({st, reg, ann, o.file(), e.file(), ax::kMailboxLimit}, path() + "/nofiles"), 1);
  EXPECT_EQ(ax::verify_export({st, reg, ann, o.file(), e.file(), ax::kMailboxLimit}, path() + "/notjson"), 1);
  // Both runs write to the same capture, so their messages appear in the order of the calls.
  EXPECT_EQ(e.text(), "manifest has no file index\ncannot read manifest.json\n");
}

}  // namespace
