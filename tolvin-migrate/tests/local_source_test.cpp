// The on-disk sources against real files: Maildir++ trees and mbox files made
// by hand, by python's mailbox module and by formail, with python reading
// the same files as a second reader.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "child.hpp"
#include "migrate/expect.hpp"
#include "migrate/harness.hpp"
#include "mail_trees.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/migrate/local_source.hpp"
#include "tolvin/store/blob.hpp"

namespace tolvin::migrate {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Gives the hex form of the store's blob id for some bytes. The tests compare it with the digests
// python reports for its own reading and with the first 12 digits of mbox keys, so all three have
// to use the same hash.
std::string sha(std::string_view bytes) { return store::BlobId::for_bytes(bytes).hex(); }

void mkdirs(const fs::path& p) { fs::create_directories(p); }

// A folder in memory when the machine has one (/dev/shm): trees of many
// thousand directories cost seconds on a busy disk, and nothing here depends
// on the disk.
class ShmDir {
 public:
  // mkdtemp writes the chosen name over the six X characters, so the template has to be a mutable
  // string, and path_ is taken from it after the call. Without a writable /dev/shm the ordinary
  // temporary directory is used, which is slower but gives the same results.
  ShmDir() {
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : fs::temp_directory_path().string();
    std::string templ = base + "/tolvin-local-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  // The error_code overload keeps remove_all from throwing out of a destructor. A tree that cannot
  // be removed is left behind without failing the test.
  ~ShmDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};
// Parents are created as needed and directories that exist are accepted, so this can be called on
// a root and then on folders below it.
void make_maildir(const fs::path& p) {
  mkdirs(p / "cur");
  mkdirs(p / "new");
  mkdirs(p / "tmp");
}
// Sets access and modification time alike, and on a link itself rather than its target. ASSERT_EQ
// returns from this helper alone: on failure the test is marked failed but its body carries on.
void set_mtime(const fs::path& p, int64_t secs, long nsec = 0) {
  struct timespec t[2] = {{static_cast<time_t>(secs), nsec}, {static_cast<time_t>(secs), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
}

// ------------------------------------------------------------------ Maildir

TEST(MaildirSource, NestedLayoutIsRefusedByName) {
  // The verb stands in the sentence twice, so one folder reads "Sent is a maildir but is not
  // dot-prefixed" and several read "Sent, Trash are a maildir but are not dot-prefixed".
  auto text = [](const std::string& root, const std::string& names, const char* verb) {
    return "configuration: " + root +
           " looks like the NESTED-DIRECTORY maildir layout, which this importer deliberately does not read: " + names +
           " " + verb + " a maildir but " + verb +
           " not dot-prefixed. Only Maildir++ (flat, dot-prefixed folders such as .Sent and .Sent.2002) is supported, "
           "because the two layouts disagree about whether a plain subdirectory holding cur/ is a folder or a stray "
           "copy, and guessing gets one of them silently wrong. Convert the tree to Maildir++ first, or migrate over "
           "IMAP instead.";
  };
  struct Case {
    std::vector<std::string> nested;
    std::string names;
    const char* verb;
  };
  std::vector<std::string> twelve;
  // The names are made in falling order, F11 down to F00. The expected list F00 to F09 therefore
  // shows two things: the names are sorted before the cut, and the message stops at ten, so F10
  // and F11 are dropped.
  for (int i = 0; i < 12; ++i) twelve.push_back(fmt::format("F{:02}", 11 - i));
  const std::vector<Case> cases = {
      {{"Sent"}, "Sent", "is"},
      {{"Trash", "Sent"}, "Sent, Trash", "are"},
      {twelve, "F00, F01, F02, F03, F04, F05, F06, F07, F08, F09", "are"},
  };
  for (const Case& c : cases) {
    TempDir dir("tolvin-maildir");
    const std::string root = (dir.path() / "mail").string();
    make_maildir(root);
    for (const std::string& n : c.nested) make_maildir(fs::path(root) / n);
    // Neither a dot folder, nor a plain directory without new/, nor cur/ itself counts.
    make_maildir(fs::path(root) / ".Drafts");
    mkdirs(fs::path(root) / "Half" / "cur");
    MigrateError e = error_of([&] { MaildirSource::open(root); });
    EXPECT_EQ(e.kind(), MigrateError::Kind::Config);
    // The text of a MigrateError starts with a word for its kind: "configuration: " goes with
    // Kind::Config, and "source: " with Kind::Source in the tests further down.
    EXPECT_EQ(std::string(e.what()), text(root, c.names, c.verb));
  }
}

TEST(MaildirSource, OpenRefusesWhatIsNoMaildir) {
  TempDir dir("tolvin-maildir");
  const fs::path file = dir.path() / "file";
  write_file(file, "x");
  EXPECT_EQ(std::string(error_of([&] { MaildirSource::open(file.string()); }).what()),
            "configuration: maildir source " + file.string() + " is not a directory");
  const fs::path half = dir.path() / "half";
  // One of the two subdirectories is not enough: with cur/ present and new/ absent the path is
  // refused with the same words as a directory that has neither.
  mkdirs(half / "cur");
  EXPECT_EQ(std::string(error_of([&] { MaildirSource::open(half.string()); }).what()),
            "configuration: " + half.string() + " is not a maildir: it has no cur/ and new/ subdirectories");
  // cur/ and new/ that are links into another maildir do not make one.
  const fs::path other = dir.path() / "other";
  make_maildir(other);
  const fs::path linked = dir.path() / "linked";
  mkdirs(linked);
  fs::create_directory_symlink(other / "cur", linked / "cur");
  fs::create_directory_symlink(other / "new", linked / "new");
  EXPECT_EQ(std::string(error_of([&] { MaildirSource::open(linked.string()); }).what()),
            "configuration: " + linked.string() + " is not a maildir: it has no cur/ and new/ subdirectories");
  // The root itself may be reached through a link, as the operator named it.
  fs::create_directory_symlink(other, dir.path() / "alias");
  EXPECT_EQ(MaildirSource::open((dir.path() / "alias").string())->kind(), "maildir");
}

TEST(MaildirSource, FlagsFromInfoAndDatesFromNames) {
  TempDir dir("tolvin-maildir");
  const fs::path root = dir.path() / "mail";
  make_maildir(root);
  make_maildir(root / ".New");
  struct Case {
    std::string file;
    std::vector<std::string> flags;
    std::optional<int64_t> date;  // nothing: the file's time
  };
  // Flags come from the letters after ":2,", in the order of the letters, with repeats dropped (SS
  // gives one \Seen) and unknown letters such as a lowercase a ignored; info starting with "1,"
  // gives none. The date is the number at the front of the name, accepted from 1 to 4102444799,
  // with a plus sign allowed. Zero, 4102444800, a negative number, letters or a number too long
  // for the type fall back to the file's time.
  const std::vector<Case> cases = {
      {"978307200.M1P1.host:2,SRT", {"\\Seen", "\\Answered", "\\Deleted"}, 978307200},
      {"1000000001.x:2,SS", {"\\Seen"}, 1000000001},
      {"1000000002.x:2,a", {}, 1000000002},
      {"1000000003.x:2", {}, 1000000003},
      {"1000000004.x:1,S", {}, 1000000004},
      {"1000000005.x:2,TSDFPR", {"\\Deleted", "\\Seen", "\\Draft", "\\Flagged", "$Forwarded", "\\Answered"}, 1000000005},
      {"0.zero:2,S", {"\\Seen"}, std::nullopt},
      {"4102444800.late", {}, std::nullopt},
      {"4102444799", {}, 4102444799},
      {"+1100000000.plus", {}, 1100000000},
      {"-5.minus", {}, std::nullopt},
      {"letters.x", {}, std::nullopt},
      {"1.first", {}, 1},
      {"99999999999999999999.big", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    write_file(root / "cur" / c.file, "body of " + c.file);
    // All files get the same time, which no name in the table carries, so a date taken from the
    // wrong place shows. The 0.7 second fraction must vanish: 1234567890.7 is expected as
    // 1234567890.
    set_mtime(root / "cur" / c.file, 1234567890, 700000000);
  }
  write_file(root / ".New" / "new" / "978307200.M1P1.host:2,SRT", "in new/");
  // Before 1970 with a fraction: the seconds are cut towards zero.
  write_file(root / ".New" / "new" / "old", "old");
  // A time of -2 seconds plus 500000000 nanoseconds is -1.5 seconds. Cut towards zero that is the
  // -1 expected below, whereas the bare seconds field would give -2.
  set_mtime(root / ".New" / "new" / "old", -2, 500000000);

  auto src = MaildirSource::open(root.string());
  std::map<std::string, LocalMessage> by_key;
  // The map's pair copies the key before it takes over the moved message, so m.key is still intact
  // when it is read. emplace ignores a second entry with the same key, which the size check after
  // the loop would reveal.
  for (LocalMessage& m : src->messages("INBOX")) by_key.emplace(m.key, std::move(m));
  ASSERT_EQ(by_key.size(), cases.size());
  for (const Case& c : cases) {
    // The key is the file name without its info part, so a mail client that changes flags by
    // renaming leaves it the same. For a name with no colon, find gives npos and substr returns
    // the whole name.
    const std::string key = c.file.substr(0, c.file.find(':'));
    ASSERT_EQ(by_key.count(key), 1u) << key;
    const LocalMessage& m = by_key.at(key);
    EXPECT_EQ(m.flags, c.flags) << c.file;
    EXPECT_EQ(m.internal_date, c.date.value_or(1234567890)) << c.file;
    EXPECT_EQ(m.size, ("body of " + c.file).size());
    EXPECT_EQ(src->read(m), "body of " + c.file);
  }
  // The folder is asked for by its name without the leading dot that the directory .New has on
  // disk.
  auto fresh = src->messages("New");
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[0].key, "978307200.M1P1.host");
  EXPECT_TRUE(fresh[0].flags.empty());  // new/ carries no flags, whatever the name says
  EXPECT_EQ(fresh[1].key, "old");
  EXPECT_EQ(fresh[1].internal_date, -1);
}

TEST(MaildirSource, FoldersAndMessagesAreListedAsTheTreeHoldsThem) {
  TempDir dir("tolvin-maildir");
  const fs::path root = dir.path() / "mail";
  make_maildir(root);
  // There is no .Sent beside this folder. The listing expected below names Sent.2002 alone and
  // does not make up a parent for it.
  make_maildir(root / ".Sent.2002");
  make_maildir(root / ".Archive");
  mkdirs(root / ".Half" / "cur");  // no new/: no folder
  write_file(root / ".File", "x");
  make_maildir(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", root / ".Link");  // a link is no folder
  make_maildir(root / ".Borrowed");
  // remove takes away a directory only when it is empty, as cur/ still is here. Putting a link in
  // its place makes .Borrowed a real directory with a borrowed cur/, which drops the whole folder
  // from the listing.
  fs::remove(root / ".Borrowed" / "cur");
  fs::create_directory_symlink(dir.path() / "elsewhere" / "cur", root / ".Borrowed" / "cur");
  // This message can be reached through .Link, through .Borrowed and, further down, through the
  // link 2.link in the inbox. If any of those links were followed, an extra folder or message
  // would turn up in the counts.
  write_file(dir.path() / "elsewhere" / "cur" / "1.stolen:2,S", "someone else's mail");

  auto src = MaildirSource::open(root.string());
  std::vector<std::string> names;
  for (const LocalFolder& f : src->folders()) {
    names.push_back(f.name);
    EXPECT_EQ(f.delimiter, ".");
    EXPECT_TRUE(f.attributes.empty());
    EXPECT_EQ(f.as_list_item(), (ListItem{{}, f.name, "."}));
  }
  // INBOX, the root itself, comes first although Archive sorts before it; the other folders follow
  // in byte order.
  EXPECT_EQ(names, (std::vector<std::string>{"INBOX", "Archive", "Sent.2002"}));

  // Byte order of the unique names; links, dot files, bookkeeping files and
  // directories inside cur/ are passed over.
  write_file(root / "cur" / "999.a:2,S", "a");
  write_file(root / "new" / "1000.b", "bb");
  write_file(root / "cur" / ".hidden", "x");
  for (const char* b : {"maildirsize", "maildirfolder", "dovecot-uidlist", "dovecot-keywords", "courierimapuiddb",
                        "courierimapkeywords"})
    write_file(root / "cur" / b, "x");
  mkdirs(root / "cur" / "sub");
  fs::create_symlink(dir.path() / "elsewhere" / "cur" / "1.stolen:2,S", root / "cur" / "2.link:2,S");
  auto inbox = src->messages("INBOX");
  ASSERT_EQ(inbox.size(), 2u);
  EXPECT_EQ(inbox[0].key, "1000.b");
  EXPECT_EQ(inbox[1].key, "999.a");
  EXPECT_EQ(src->messages("Sent.2002").size(), 0u);

  // The same unique name in cur/ and new/ of one folder cannot be told apart.
  write_file(root / "new" / "999.a", "again");
  MigrateError dup = error_of([&] { src->messages("INBOX"); });
  EXPECT_EQ(dup.kind(), MigrateError::Kind::Source);
  EXPECT_EQ(std::string(dup.what()),
            "source: maildir folder INBOX has two messages with the unique name \"999.a\"; the maildir spec forbids "
            "this and a resume mark cannot tell them apart");
  // In two folders it is fine.
  write_file(root / ".Archive" / "cur" / "1000.b:2,", "b elsewhere");
  EXPECT_EQ(src->messages("Archive").size(), 1u);

  // These are refused for an empty part between dots, a dot at either end, a slash or backslash,
  // emptiness, and a NUL byte. The last one is built with an explicit length because a plain
  // literal would end at the NUL and become the acceptable name "a".
  for (const std::string& bad : std::vector<std::string>{"Sent..x", ".Sent", "Sent.", "a/b", "a\\b", "", std::string("a\0b", 3)}) {
    MigrateError e = error_of([&] { src->messages(bad); });
    EXPECT_EQ(e.kind(), MigrateError::Kind::Config);
    EXPECT_EQ(std::string(e.what()), "configuration: refusing unusable maildir folder name " + core::quoted(bad));
  }
}

TEST(MaildirSource, AFolderRemovedAfterTheListingListsNothing) {
  TempDir dir("tolvin-maildir");
  const fs::path root = dir.path() / "mail";
  make_maildir(root);
  make_maildir(root / ".Gone");
  write_file(root / ".Gone" / "cur" / "1.a:2,S", "a");
  auto src = MaildirSource::open(root.string());
  ASSERT_EQ(src->folders().size(), 2u);
  EXPECT_EQ(src->messages("Gone").size(), 1u);
  // The same source object is asked again after the removal, so messages() has to look at the tree
  // on each call and not at what an earlier listing found. A folder that is absent counts as
  // empty.
  fs::remove_all(root / ".Gone");
  EXPECT_TRUE(src->messages("Gone").empty());
  // A folder directory that cannot be read is still an error.
  write_file(root / ".File", "x");
  // The name File is well formed, so it passes the name check and fails when the regular file is
  // used as a directory. That makes the error a Source one; treating this failure like an absent
  // folder would report an unreadable folder as having no mail.
  EXPECT_EQ(error_of([&] { src->messages("File"); }).kind(), MigrateError::Kind::Source);
}

TEST(MaildirSource, ALinkPlantedAfterTheListingIsNotFollowed) {
  TempDir dir("tolvin-maildir");
  const fs::path root = dir.path() / "mail";
  make_maildir(root);
  make_maildir(root / ".Work");
  write_file(dir.path() / "secret", "not yours");
  write_file(root / ".Work" / "cur" / "1.a:2,S", "mine");
  write_file(root / ".Work" / "cur" / "2.b:2,S", "mine too");
  auto src = MaildirSource::open(root.string());
  // These entries are kept while the tree is changed underneath them. Each later read() starts
  // from a stored locator, so the link checks have to happen when the file is opened and cannot
  // rest on what the listing saw.
  auto listed = src->messages("Work");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(src->read(listed[0]), "mine");

  // The message file becomes a link to another file.
  fs::remove(root / ".Work" / "cur" / "1.a:2,S");
  fs::create_symlink(dir.path() / "secret", root / ".Work" / "cur" / "1.a:2,S");
  MigrateError e = error_of([&] { src->read(listed[0]); });
  EXPECT_EQ(e.kind(), MigrateError::Kind::Source);
  // The system's text for ELOOP, which is what open reports when it is told not to follow a link
  // and the last part of the path is one.
  EXPECT_EQ(std::string(e.what()),
            "source: reading " + *listed[0].locator.path + ": Too many levels of symbolic links");

  // The folder's cur/ becomes a link to a directory holding the same name.
  make_maildir(dir.path() / "other");
  // The planted file has the same name as the listed one, so following the link would succeed and
  // return the wrong bytes. An error here therefore proves that cur/ was checked, and not merely
  // that a file was missing.
  write_file(dir.path() / "other" / "cur" / "2.b:2,S", "not yours either");
  fs::rename(root / ".Work" / "cur", dir.path() / "moved");
  fs::create_directory_symlink(dir.path() / "other" / "cur", root / ".Work" / "cur");
  EXPECT_EQ(error_of([&] { src->read(listed[1]); }).kind(), MigrateError::Kind::Source);
  EXPECT_EQ(error_of([&] { src->messages("Work"); }).kind(), MigrateError::Kind::Source);

  // And the folder itself becomes a link.
  fs::rename(root / ".Work", dir.path() / "work-moved");
  // This moves the same trap one level up. The target is a complete maildir whose cur/ is a real
  // directory holding 2.b:2,S, so the folder directory is the sole link on the way and has to be
  // caught itself.
  fs::create_directory_symlink(dir.path() / "other", root / ".Work");
  EXPECT_EQ(error_of([&] { src->messages("Work"); }).kind(), MigrateError::Kind::Source);
  EXPECT_EQ(error_of([&] { src->read(listed[1]); }).kind(), MigrateError::Kind::Source);
}

TEST(MaildirSource, TenThousandFoldersAndNoMore) {
  ShmDir dir;
  const fs::path root = dir.path() / "mail";
  make_maildir(root);
  // No tmp/ is made, and the folders still count: cur/ and new/ are enough. The five-digit padding
  // makes byte order equal to number order, which is why F00000 and F09999 can be expected at
  // fixed places.
  for (int i = 0; i < 10000; ++i) {
    const fs::path f = root / fmt::format(".F{:05}", i);
    fs::create_directory(f);
    fs::create_directory(f / "cur");
    fs::create_directory(f / "new");
  }
  auto src = MaildirSource::open(root.string());
  auto folders = src->folders();
  // The limit of 10000 does not count the inbox: 10000 dot folders plus INBOX give 10001 entries
  // and pass. One more dot folder, .G, makes the listing fail as a whole instead of being cut
  // short.
  ASSERT_EQ(folders.size(), 10001u);
  EXPECT_EQ(folders.front().name, "INBOX");
  EXPECT_EQ(folders[1].name, "F00000");
  EXPECT_EQ(folders.back().name, "F09999");
  fs::create_directories(root / ".G" / "cur");
  fs::create_directories(root / ".G" / "new");
  MigrateError e = error_of([&] { src->folders(); });
  EXPECT_EQ(e.kind(), MigrateError::Kind::Source);
  EXPECT_EQ(std::string(e.what()), "source: maildir holds more than 10000 folders");
}

TEST(LocalSources, EachReadRefusesTheOtherKindOfLocator) {
  TempDir dir("tolvin-maildir");
  make_maildir(dir.path() / "mail");
  write_file(dir.path() / "mbox", "From a Mon Jan  1 00:00:00 2001\n\nhello\n");
  auto md = MaildirSource::open((dir.path() / "mail").string());
  auto mb = MboxSource::open((dir.path() / "mbox").string(), false, MboxVariant::Auto);
  EXPECT_EQ(md->kind(), "maildir");
  EXPECT_EQ(mb->kind(), "mbox");
  auto listed = mb->messages("INBOX");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(std::string(error_of([&] { md->read(listed[0]); }).what()), "configuration: maildir messages are whole files");
  // The copy differs from a readable mbox message in its locator kind alone, so the refusal below
  // must come from that field and not from a bad offset or length.
  LocalMessage file_message = listed[0];
  file_message.locator.kind = Locator::Kind::File;
  EXPECT_EQ(std::string(error_of([&] { mb->read(file_message); }).what()), "configuration: mbox messages are byte ranges");
}

TEST(MaildirSource, AgreesWithPythonsMailboxModule) {
  TempDir dir("tolvin-maildir");
  const fs::path root = dir.path() / "mail";
  nlohmann::json spec;
  // In a nested brace list, nlohmann::json turns a list of pairs that begin with a string into an
  // object, and other lists into arrays. The outer braces thus make an array of messages, and
  // folders with one message need that extra level too.
  spec["folders"]["INBOX"] = {
      {{"body", "From: a@example.org\nSubject: one\n\nfirst\n"}, {"flags", "S"}},
      {{"body", "From: b@example.org\nSubject: two\n\nsecond\r\nwith \xc3\xa9 8-bit\n"}, {"flags", "RSF"}},
      {{"body", "Subject: new\n\nnot seen yet\n"}, {"sub", "new"}},
  };
  spec["folders"]["Sent"] = {{{"body", "Subject: sent\n\nreplied\n"}, {"flags", "RS"}}};
  spec["folders"]["Archive.2002"] = {{{"body", "Subject: old\n\nkept\n"}, {"flags", "DT"}},
                                     {{"body", "Subject: old\n\nkept\n"}, {"flags", "P"}}};
  // The encoded folder name is expected back exactly as it stands in the tree, without decoding.
  // It sorts ahead of Archive.2002 because & is a lower byte than A.
  spec["folders"]["&AMk-t&AOk-"] = {{{"body", "Subject: summer\n\n\n"}}};
  write_file(dir.path() / "spec.json", spec.dump());
  mail_trees({"make-maildir", root.string(), (dir.path() / "spec.json").string()});
  auto theirs = json_lines(mail_trees({"read-maildir", root.string()}));
  // Three messages in INBOX, one in Sent, two in Archive.2002 and one in the encoded folder make
  // seven.
  ASSERT_EQ(theirs.size(), 7u);

  auto src = MaildirSource::open(root.string());
  std::vector<std::string> names;
  for (const LocalFolder& f : src->folders()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"INBOX", "&AMk-t&AOk-", "Archive.2002", "Sent"}));
  // One index runs through all folders, because python returns a single flat list. The match
  // therefore also covers the order of folders and of keys. ASSERT_LT stops before reading past
  // the end if this side lists more, and the check after the loops catches this side listing
  // fewer.
  size_t i = 0;
  for (const std::string& folder : names) {
    for (const LocalMessage& m : src->messages(folder)) {
      ASSERT_LT(i, theirs.size());
      const auto& t = theirs[i++];
      EXPECT_EQ(t["folder"], folder);
      EXPECT_EQ(t["key"], m.key);
      const std::string bytes = src->read(m);
      EXPECT_EQ(t["sha"], sha(bytes));
      EXPECT_EQ(t["size"], m.size);
      // The source keeps flags in the order of the letters in the file name, so a sorted copy is
      // compared; the message itself is left as listed.
      std::vector<std::string> flags = m.flags;
      std::sort(flags.begin(), flags.end());
      EXPECT_EQ(t["flags"].get<std::vector<std::string>>(), flags) << m.key;
      EXPECT_EQ(t["date"], *m.internal_date);
    }
  }
  EXPECT_EQ(i, theirs.size());
}

// ------------------------------------------------------------------ mbox

std::shared_ptr<MboxSource> mbox_file(const TempDir& dir, const std::string& content,
                                      MboxVariant variant = MboxVariant::Auto, bool allow = false,
                                      const std::string& name = "mbox") {
  // With the default name, a further call in the same directory overwrites the file that an
  // earlier source was opened on. Give another name when the earlier source is still to be read.
  write_file(dir.path() / name, content);
  return MboxSource::open((dir.path() / name).string(), allow, variant);
}

TEST(MboxSource, VariantNames) {
  EXPECT_EQ(mbox::parse_variant("auto"), MboxVariant::Auto);
  // Case and surrounding blanks or tabs do not matter, so " MboxRD\t" is read as mboxrd.
  EXPECT_EQ(mbox::parse_variant(" MboxRD\t"), MboxVariant::Mboxrd);
  EXPECT_EQ(mbox::parse_variant("mboxo"), MboxVariant::Mboxo);
  EXPECT_EQ(mbox::parse_variant("MBOXCL"), MboxVariant::Mboxcl);
  EXPECT_EQ(mbox::parse_variant("mboxcl2"), MboxVariant::Mboxcl2);
  // Unknown names give nothing instead of falling back to Auto, so the caller can tell a misspelt
  // variant from a request for automatic handling. The bare word mbox is among the unknown ones.
  for (const char* bad : {"", "mbox", "mboxcl3", "rd"}) EXPECT_EQ(mbox::parse_variant(bad), std::nullopt) << bad;
}

TEST(MboxSource, SplitsAtSeparatorsAfterBlankLines) {
  TempDir dir("tolvin-mbox");
  const std::string preamble = "text before any message\n\n";
  const std::string one = "Subject: one\n\nfirst\n";
  const std::string two = "Subject: two\r\n\r\nsecond\r\n";
  const std::string content = preamble + "From a Mon Jan  1 00:00:00 2001\n" + one + "\n" +
                              "From b Tue Jan  2 00:00:00 2001\r\n" + two + "\r\n";
  auto src = mbox_file(dir, content);
  auto folders = src->folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].name, "INBOX");
  EXPECT_EQ(folders[0].delimiter, std::nullopt);
  auto listed = src->messages("anything: a file source reads its file");
  ASSERT_EQ(listed.size(), 2u);
  // The separator line is 32 bytes with its newline and the preamble is 25, so the first message
  // starts at byte 57. Text before the first separator belongs to no message.
  EXPECT_EQ(listed[0].locator.offset, preamble.size() + 32);
  // The blank line in front of the next separator is not part of the message. If it were counted,
  // the length would be one byte more here, and two more for the second message with its CRLF line
  // ends.
  EXPECT_EQ(listed[0].locator.length, one.size());
  EXPECT_EQ(src->read(listed[0]), one);
  EXPECT_EQ(listed[1].locator.offset, content.find("Subject: two"));
  EXPECT_EQ(src->read(listed[1]), two);
  EXPECT_EQ(listed[1].size, two.size());
  // The date is taken from the separator line and read as UTC: 1 January 2001 is 978307200, and
  // the second separator is one day of 86400 seconds later.
  EXPECT_EQ(listed[0].internal_date, 978307200);
  EXPECT_EQ(listed[1].internal_date, 978307200 + 86400);
  // Listing again gives the same keys in the same order.
  auto again = src->messages("INBOX");
  EXPECT_EQ(again[0].key, listed[0].key);
  EXPECT_EQ(again[1].key, listed[1].key);

  // Neither an empty file nor text without a separator is an error; both list no messages. The
  // separate names keep these files apart from the one made above.
  EXPECT_TRUE(mbox_file(dir, "", MboxVariant::Auto, false, "empty")->messages("INBOX").empty());
  EXPECT_TRUE(mbox_file(dir, "only text\n", MboxVariant::Auto, false, "text")->messages("INBOX").empty());
}

// The files of the admission table: each holds exactly one kind of line that
// reads two ways.
struct Ambiguous {
  std::string name;
  std::string content;
  std::string finding;  // its text in a refusal
};

std::vector<Ambiguous> ambiguous_files() {
  const std::string head = "From a Mon Jan  1 00:00:00 2001\n";
  std::vector<Ambiguous> out;
  {
    std::string c = head + "Subject: x\n\nbody\n>From here\n";
    out.push_back({"kind 0", c,
                   fmt::format("byte {}: a line beginning `>From `. Under mboxo, mboxrd and mboxcl that `>` is an escape "
                               "and the message said `From ` (mboxrd also takes one `>` off `>>From `, which mboxo and "
                               "mboxcl keep); under mboxcl2 nothing is escaped and the message said `>From `. The file "
                               "does not say which tool wrote it, so re-run naming the variant (mboxrd is the usual "
                               "answer for qmail and getmail)",
                               c.find(">From"))});
  }
  {
    std::string c = head + "Subject: x\n\nbody\nFrom here on\n";
    out.push_back({"kind 1", c,
                   fmt::format("byte {}: a line beginning `From ` that is not preceded by a blank line. It is either an "
                               "unescaped line of a message body (splitting there would truncate that message) or a "
                               "separator after a message that lost its trailing blank line (not splitting there would "
                               "merge two messages). Nothing in the file distinguishes them",
                               c.find("From here"))});
  }
  auto body_of = [&](size_t scanned) {
    // scanned counts the blank line that ends the message.
    std::string b(scanned - 2, 'b');
    for (size_t i = 70; i < b.size(); i += 71) b[i] = '\n';
    return b + "\n";
  };
  // Content-Length is 100 in both files, and the scanned sizes are three bytes over and three
  // bytes under. That is one byte past the difference of two that is tolerated, as the test after
  // the admission table shows.
  for (auto [name, scanned] : {std::pair<const char*, size_t>{"kind 2", 103}, {"short", 97}}) {
    std::string c = head + "Content-Length: 100\nSubject: x\n\n" + body_of(scanned) + "\nFrom b Mon Jan  1 00:00:00 2001\n\nx\n";
    // The reported position is the start of the message, byte 32 just after the separator, and not
    // the place of the Content-Length header or of the body.
    out.push_back({name, c,
                   fmt::format("byte {}: the message declares Content-Length 100 but scanning for the next `From ` line "
                               "gives a body of {} bytes. A length-honouring reader and a scanning reader would produce "
                               "different messages from this file",
                               head.size(), scanned)});
  }
  return out;
}

TEST(MboxSource, AdmissionTable) {
  // Which files each variant and switch refuse (the rest are listed).
  const std::map<std::pair<MboxVariant, bool>, std::set<std::string>> refused = {
      {{MboxVariant::Auto, false}, {"kind 0", "kind 1", "kind 2", "short"}},
      {{MboxVariant::Mboxo, false}, {"kind 1", "kind 2"}},
      {{MboxVariant::Mboxrd, false}, {"kind 1", "kind 2"}},
      {{MboxVariant::Mboxcl, false}, {"kind 1", "kind 2", "short"}},
      {{MboxVariant::Mboxcl2, false}, {"kind 1", "kind 2", "short"}},
      {{MboxVariant::Auto, true}, {"kind 0", "kind 2", "short"}},
      {{MboxVariant::Mboxo, true}, {"kind 2"}},
      {{MboxVariant::Mboxrd, true}, {"kind 2"}},
      {{MboxVariant::Mboxcl, true}, {"kind 2", "short"}},
      {{MboxVariant::Mboxcl2, true}, {"kind 2", "short"}},
  };
  TempDir dir("tolvin-mbox");
  for (const Ambiguous& a : ambiguous_files()) {
    const fs::path file = dir.path() / "f";
    write_file(file, a.content);
    for (const auto& [setting, kinds] : refused) {
      // In the table's key the variant comes first and the switch second, the reverse of the order
      // that open() takes them in.
      auto src = MboxSource::open(file.string(), setting.second, setting.first);
      const std::string label = a.name + " variant " + std::to_string(static_cast<int>(setting.first)) +
                                (setting.second ? " allowing" : "");
      if (kinds.count(a.name) != 0) {
        MigrateError e = error_of([&] { src->messages("INBOX"); });
        EXPECT_EQ(e.kind(), MigrateError::Kind::Config) << label;
        EXPECT_EQ(std::string(e.what()),
                  "configuration: " + file.string() +
                      ": this mbox cannot be split without guessing, and a wrong split silently corrupts messages, so "
                      "it is refused. 1 problem(s) found; first 1: " + a.finding)
            << label;
      } else {
        EXPECT_FALSE(src->messages("INBOX").empty()) << label;
      }
    }
  }
  // A From line without a blank line before it stays inside its message.
  auto src = mbox_file(dir, ambiguous_files()[1].content, MboxVariant::Mboxrd, true);
  auto listed = src->messages("INBOX");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(src->read(listed[0]), "Subject: x\n\nbody\nFrom here on\n");
}

TEST(MboxSource, ContentLengthToleratesTheSeparatorOnly) {
  TempDir dir("tolvin-mbox");
  const std::string head = "From a Mon Jan  1 00:00:00 2001\nContent-Length: 100\n\n";
  // The scanned size counts both newlines after the x characters. For 102 there are 100
  // characters, so the declared 100 leaves out the line end and the blank line. Sizes from 98 to
  // 102 lie within two bytes of 100 and pass at both edges; 103 is refused under all five
  // settings.
  auto with_body = [&](size_t scanned) { return head + std::string(scanned - 2, 'x') + "\n\nFrom b Mon Jan  1 00:00:00 2001\n\ny\n"; };
  for (auto v : {MboxVariant::Auto, MboxVariant::Mboxo, MboxVariant::Mboxrd, MboxVariant::Mboxcl, MboxVariant::Mboxcl2}) {
    EXPECT_EQ(mbox_file(dir, with_body(102), v)->messages("INBOX").size(), 2u);
    EXPECT_EQ(mbox_file(dir, with_body(98), v)->messages("INBOX").size(), 2u);
    EXPECT_EQ(error_of([&] { mbox_file(dir, with_body(103), v)->messages("INBOX"); }).kind(), MigrateError::Kind::Config);
  }
  // A later Content-Length line replaces an earlier one; one that does not
  // read as a number clears it.
  const std::string twice = "From a Mon Jan  1 00:00:00 2001\nContent-Length: 5\ncontent-LENGTH:  +40 \n\n" +
                            std::string(39, 'x') + "\n\nFrom b Mon Jan  1 00:00:00 2001\n\ny\n";
  EXPECT_EQ(mbox_file(dir, twice, MboxVariant::Mboxcl2)->messages("INBOX").size(), 2u);
  // The body is again 41 bytes, so had the 5 survived the unreadable second value, the file would
  // be refused. With the length cleared, nothing is left to compare and scanning alone decides.
  const std::string cleared = "From a Mon Jan  1 00:00:00 2001\nContent-Length: 5\nContent-Length: five\n\n" +
                              std::string(39, 'x') + "\n\nFrom b Mon Jan  1 00:00:00 2001\n\ny\n";
  EXPECT_EQ(mbox_file(dir, cleared, MboxVariant::Mboxcl2)->messages("INBOX").size(), 2u);
  // A body line of the mboxcl2 kind that a scan takes for a separator.
  const std::string split = "From a Mon Jan  1 00:00:00 2001\nContent-Length: 40\n\nquoted below:\n\nFrom me, unescaped\n"
                            "more of the same body\n";
  EXPECT_EQ(error_of([&] { mbox_file(dir, split, MboxVariant::Mboxcl2)->messages("INBOX"); }).kind(),
            MigrateError::Kind::Config);
  EXPECT_EQ(mbox_file(dir, split, MboxVariant::Mboxrd)->messages("INBOX").size(), 2u);
}

TEST(MboxSource, StaleContentLengthsTakeNoPlaceOfARefusingFinding) {
  // A file converted from CRLF keeps lengths counted with CRs: every body is
  // short. Under mboxrd that refuses nothing, and must not crowd out the
  // unescaped From line that follows them.
  TempDir dir("tolvin-mbox");
  std::string c;
  // Each body scans as 7 bytes, "short" and two newlines, against 40 declared. The thousand of
  // them are exactly as many as the limit on recorded findings, so the From line added next would
  // be the one left out if they were recorded.
  for (int i = 0; i < 1000; ++i) c += "From a Mon Jan  1 00:00:00 2001\nContent-Length: 40\n\nshort\n\n";
  // The position of the unescaped line: everything before the last message plus its separator, the
  // blank line and "body", which is 32 + 1 + 5 bytes.
  const size_t at = c.size() + std::string("From a Mon Jan  1 00:00:00 2001\n\nbody\n").size();
  c += "From a Mon Jan  1 00:00:00 2001\n\nbody\nFrom here on\n";
  const std::string kind1 = fmt::format("byte {}: a line beginning `From ` that is not preceded by a blank line", at);
  for (auto v : {MboxVariant::Mboxo, MboxVariant::Mboxrd}) {
    const std::string what = error_of([&] { mbox_file(dir, c, v)->messages("INBOX"); }).what();
    EXPECT_NE(what.find("1 problem(s) found; first 1: " + kind1), std::string::npos) << what;
    // Allowing the unescaped line leaves it inside its message, so the total is the thousand short
    // messages and the last one, not 1002.
    EXPECT_EQ(mbox_file(dir, c, v, true)->messages("INBOX").size(), 1001u);
  }
  // Where short bodies do refuse, they are the first thousand findings.
  const std::string what = error_of([&] { mbox_file(dir, c, MboxVariant::Mboxcl)->messages("INBOX"); }).what();
  EXPECT_NE(what.find("1000 problem(s) found; first 5: byte "), std::string::npos) << what;
  EXPECT_EQ(what.find(kind1), std::string::npos);

  // A declared length at the top of the range is far longer than any body,
  // never shorter.
  const std::string huge = "From a Mon Jan  1 00:00:00 2001\nContent-Length: 18446744073709551615\n\nbody\n";
  const std::string almost = "From a Mon Jan  1 00:00:00 2001\nContent-Length: 18446744073709551614\n\nbody\n";
  for (const std::string& f : {huge, almost}) {
    EXPECT_EQ(mbox_file(dir, f, MboxVariant::Mboxo)->messages("INBOX").size(), 1u);
    const std::string refused = error_of([&] { mbox_file(dir, f, MboxVariant::Mboxcl2)->messages("INBOX"); }).what();
    EXPECT_NE(refused.find("1 problem(s) found"), std::string::npos) << refused;
    // The last digit is left off because the two declared values differ in it alone, so one search
    // text fits both.
    EXPECT_NE(refused.find("declares Content-Length 1844674407370955161"), std::string::npos) << refused;
  }
}

TEST(MboxSource, UnescapingByVariant) {
  // The lines cover one, two and three > signs, a >From with no space after it, and a From set in
  // by a space; the last two stay untouched in every variant. mboxo and mboxcl take the > off
  // >From alone, mboxrd takes one off any number of them, and mboxcl2 takes none. The text also
  // ends without a newline, so the last line has to be handled at the end of the input.
  const std::string body = "Subject: x\r\n\r\n>From one\r\n>>From two\n>From\n From three\n>>>From four";
  struct Case {
    MboxVariant variant;
    std::string want;
  };
  const std::vector<Case> cases = {
      {MboxVariant::Mboxcl2, body},
      {MboxVariant::Mboxo, "Subject: x\r\n\r\nFrom one\r\n>>From two\n>From\n From three\n>>>From four"},
      {MboxVariant::Mboxcl, "Subject: x\r\n\r\nFrom one\r\n>>From two\n>From\n From three\n>>>From four"},
      {MboxVariant::Mboxrd, "Subject: x\r\n\r\nFrom one\r\n>From two\n>From\n From three\n>>From four"},
      {MboxVariant::Auto, "Subject: x\r\n\r\nFrom one\r\n>From two\n>From\n From three\n>>From four"},
  };
  TempDir dir("tolvin-mbox");
  for (const Case& c : cases) {
    EXPECT_EQ(mbox::unescape_body(body, c.variant), c.want);
    auto src = mbox_file(dir, "From a Mon Jan  1 00:00:00 2001\n" + body + "\n", c.variant, false);
    if (c.variant == MboxVariant::Auto) continue;  // refused: it holds >From lines
    auto listed = src->messages("INBOX");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(src->read(listed[0]), c.want + "\n");
    // The listed size is that of the unescaped message, which is what read() returns, and not the
    // length of the range in the file. Under mboxrd three > signs go, so the two differ by three
    // bytes.
    EXPECT_EQ(listed[0].size, c.want.size() + 1);
  }
}

TEST(MboxSource, KeysHashTheContentAndCountRepeats) {
  TempDir dir("tolvin-mbox");
  const std::string m = "Subject: same\n\nsame body\n";
  auto src = mbox_file(dir, "From a Mon Jan  1 00:00:00 2001\n" + m + "\nFrom b Mon Jan  1 00:00:00 2001\nSubject: other\n\n"
                            "x\n\nFrom c Mon Jan  1 00:00:00 2001\n" + m);
  auto listed = src->messages("INBOX");
  ASSERT_EQ(listed.size(), 3u);
  // A key is the first 12 hex digits of the content hash, a dash, and how many equal messages came
  // earlier in the file. The third message equals the first and gets -1, although its separator
  // names another sender and no blank line follows it: neither is part of the content.
  const std::string digits = sha(m).substr(0, 12);
  EXPECT_EQ(listed[0].key, digits + "-0");
  EXPECT_EQ(listed[1].key, sha("Subject: other\n\nx\n").substr(0, 12) + "-0");
  EXPECT_EQ(listed[2].key, digits + "-1");
}

TEST(MboxSource, FlagsFromStatusHeaders) {
  struct Case {
    std::string headers;
    std::vector<std::string> flags;
  };
  // Status R gives \Seen and O gives nothing; X-Status A, F, T and D give \Answered, \Flagged,
  // \Draft and \Deleted. T and D mean the opposite of what they mean in a maildir file name.
  // Header names ignore case but letters do not, flags keep the order in which they are met, and
  // an indented continuation line is not taken for a header.
  const std::vector<Case> cases = {
      {"Status: RO\nx-status: AF\n", {"\\Seen", "\\Answered", "\\Flagged"}},
      {"status: r\n", {}},
      {"X-Status: TDA\nStatus: R\n", {"\\Draft", "\\Deleted", "\\Answered", "\\Seen"}},
      {"Status: RR\nX-STATUS: FF\n", {"\\Seen", "\\Flagged"}},
      {"Subject: x\n Status: R\n", {}},
      {"Status:\nX-Status:\n", {}},
      {"Statusx: R\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(mbox::flags_from_headers(c.headers + "\nbody\n"), c.flags) << c.headers;
  // After the first blank line nothing counts.
  EXPECT_TRUE(mbox::flags_from_headers("Subject: x\r\n\r\nStatus: R\n").empty());
}

TEST(MboxSource, PostmarkDatesAgreeWithPythonsDatetime) {
  // No expected values are kept here; python works them out from the same lines when the test
  // runs. The list leans on edges: days that a month does not have, fields just out of range,
  // missing parts, and years of three and five digits.
  const std::vector<std::string> lines = {
      "From someone Mon Jan  1 00:00:00 2001",
      "From x Sat Feb 31 12:00:00 2001",
      "From x Tue dec 31 23:59:60 1999",
      "From x Wed Jul +4 01:02 2024",
      "From x Wed Jul 4 01:02:03 2024 +0200",
      "From x Wed Jul 4 1:2:3 2024",
      "From x Wed Jux 4 01:02:03 2024",
      "From sender-alone",
      "From x Wed Jul 4 01:02:03 999",
      "From x Wed Jul 4 01:02:03 10000",
      "From x Wed Jul 0 01:02:03 2024",
      "From x Wed Jul 32 01:02:03 2024",
      "From x Wed Jul 4 24:00:00 2024",
      "From x Wed Jul 4 01:60:00 2024",
      "From x Wed Jul 4 01:02:61 2024",
      "From x Wed Jul 4 01:02:03:04 2024",
      "From x Wed Jul 4 01 2024",
      "From x Wed Jul 4 01:02:03",
      "From x Thu Jan  1 00:00:00 1970",
      "From x Fri Dec 31 23:59:59 1000",
      "From x Thu Feb 29 00:00:00 2024",
      "From  Mon Jan  1 00:00:00 2001",
  };
  TempDir dir("tolvin-mbox");
  std::string file;
  for (const std::string& l : lines) file += l + "\n";
  write_file(dir.path() / "lines", file);
  const std::string out = mail_trees({"postmark-dates", (dir.path() / "lines").string()});
  std::vector<std::string> theirs;
  for (size_t i = 0; i < out.size();) {
    size_t nl = out.find('\n', i);
    theirs.push_back(out.substr(i, nl - i));
    i = nl + 1;
  }
  ASSERT_EQ(theirs.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    auto mine = mbox::internaldate_from_postmark(lines[i]);
    EXPECT_EQ(mine ? std::to_string(*mine) : "none", theirs[i]) << lines[i];
  }
  // The loop above would also pass if both sides found no date in this line, so one result is
  // pinned to a number that does not come from python.
  EXPECT_EQ(mbox::internaldate_from_postmark("From someone Mon Jan  1 00:00:00 2001"), 978307200);
}

TEST(MboxSource, DirectoriesListTheirFiles) {
  TempDir dir("tolvin-mbox");
  const fs::path d = dir.path() / "boxes";
  mkdirs(d / "subdir");
  // In a directory source each regular file is a folder under its own file name. The subdirectory,
  // the dot file, the dovecot index and the link are left out of the listing.
  write_file(d / "INBOX", "From a Mon Jan  1 00:00:00 2001\n\nin\n");
  // There is no blank line between the separator and the text, so the message starts right after
  // the separator and reads back as "out".
  write_file(d / "Sent Items", "From a Mon Jan  1 00:00:00 2001\nout\n");
  write_file(d / ".hidden", "From a Mon Jan  1 00:00:00 2001\n\nx\n");
  write_file(d / "dovecot.index", "x");
  write_file(dir.path() / "outside", "From a Mon Jan  1 00:00:00 2001\n\nnot here\n");
  fs::create_symlink(dir.path() / "outside", d / "Link");
  auto src = MboxSource::open(d.string(), false, MboxVariant::Auto);
  std::vector<std::string> names;
  for (const LocalFolder& f : src->folders()) {
    names.push_back(f.name);
    EXPECT_EQ(f.delimiter, std::nullopt);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"INBOX", "Sent Items"}));
  auto sent = src->messages("Sent Items");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(src->read(sent[0]), "out\n");
  for (const std::string& bad : std::vector<std::string>{"..", ".", "", "a/b", "a\\b"}) {
    MigrateError e = error_of([&] { src->messages(bad); });
    EXPECT_EQ(std::string(e.what()), "configuration: refusing unusable mbox folder name " + core::quoted(bad));
  }
  // A file reached through a link is not opened.
  EXPECT_EQ(error_of([&] { src->messages("Link"); }).kind(), MigrateError::Kind::Source);
  // A missing mbox file is an error, unlike a maildir folder that has gone, which lists as empty.
  // Callers cannot treat the two sources alike here.
  MigrateError missing = error_of([&] { src->messages("Gone"); });
  EXPECT_EQ(std::string(missing.what()),
            "source: opening " + (d / "Gone").string() + ": No such file or directory");
  EXPECT_EQ(std::string(error_of([&] { MboxSource::open((dir.path() / "nothing").string(), false, MboxVariant::Auto); })
                            .what()),
            "configuration: mbox source " + (dir.path() / "nothing").string() + ": No such file or directory");
}

TEST(MboxSource, ARefusalNamesAtMostFiveOfAThousandFindings) {
  TempDir dir("tolvin-mbox");
  std::string c = "From a Mon Jan  1 00:00:00 2001\n\n";
  std::vector<size_t> offsets;
  // One finding more than is recorded: the message says 1000, not 1001. The lines are 11 bytes
  // each and start at byte 33, so the fifth is at 77 and the sixth, the first one not named, is at
  // 88.
  for (int i = 0; i < 1001; ++i) {
    offsets.push_back(c.size());
    c += ">From line\n";
  }
  const fs::path file = dir.path() / "mbox";
  write_file(file, c);
  auto src = MboxSource::open(file.string(), false, MboxVariant::Auto);
  const std::string what = error_of([&] { src->messages("INBOX"); }).what();
  // The path has to begin directly after the prefix, so the position found equals the prefix's
  // length.
  EXPECT_EQ(what.find(file.string() + ": this mbox cannot be split without guessing"), std::string("configuration: ").size());
  EXPECT_NE(what.find("1000 problem(s) found; first 5: byte " + std::to_string(offsets[0]) + ": a line beginning"),
            std::string::npos);
  EXPECT_NE(what.find("; byte " + std::to_string(offsets[4]) + ": "), std::string::npos);
  EXPECT_EQ(what.find("byte " + std::to_string(offsets[5]) + ":"), std::string::npos);
}

TEST(MboxSource, AMessageOverTheSizeLimitIsRefused) {
  TempDir dir("tolvin-mbox");
  const fs::path file = dir.path() / "big";
  const std::string head = "From a Mon Jan  1 00:00:00 2001\n";
  write_file(file, head);
  // A sparse file: one line of zero bytes, one byte over the limit.
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(head.size() + mbox::kMaxMessageBytes + 1)), 0);
  auto src = MboxSource::open(file.string(), false, MboxVariant::Auto);
  EXPECT_EQ(std::string(error_of([&] { src->messages("INBOX"); }).what()),
            "configuration: " + file.string() + ": the message at byte 32 is 268435457 bytes, over the 268435456-byte "
            "limit. A single message that large is almost always a mis-split — a `From ` separator that was never "
            "recognised — so it is refused rather than imported as one enormous message");
}

TEST(MboxSource, FiveMillionMessagesAndNoMore) {
  ShmDir dir;
  const fs::path file = dir.path() / "many";
  {
    std::ofstream f(file, std::ios::binary);
    // An empty separator line and a blank line, 7 bytes in all, form the smallest message used
    // here. The blank line is needed so that the next From line counts as a separator.
    const std::string one = "From \n\n";
    std::string chunk;
    for (int i = 0; i < 100000; ++i) chunk += one;
    // Fifty chunks of 100000 make the five million. The enclosing block closes the stream, so all
    // of it is written out before the file is scanned.
    for (int i = 0; i < 50; ++i) f << chunk;
  }
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The scan is called directly so that its records and findings can be looked at. The descriptor
  // stays with the caller, which closes it afterwards.
  mbox::Scan scan = mbox::scan_fd(fd, MboxVariant::Auto);
  ::close(fd);
  EXPECT_EQ(scan.records.size(), 5000000u);
  EXPECT_TRUE(scan.findings.empty());
  // The last message's separator starts at 7 * 4999999, and 6 bytes further on, after "From " and
  // its newline, its content begins.
  EXPECT_EQ(scan.records.back().offset, 7u * 4999999 + 6);
  {
    std::ofstream f(file, std::ios::binary | std::ios::app);
    // The file ends in a blank line, so this one line starts message 5000001 and takes the count
    // past the limit. The result is an error, not a list cut at five million.
    f << "From \n";
  }
  auto src = MboxSource::open(file.string(), false, MboxVariant::Auto);
  MigrateError e = error_of([&] { src->messages("INBOX"); });
  EXPECT_EQ(e.kind(), MigrateError::Kind::Source);
  EXPECT_EQ(std::string(e.what()), "source: mbox holds more than 5000000 messages");
}

TEST(MboxSource, AgreesWithPythonsMailboxModuleAndFormail) {
  TempDir dir("tolvin-mbox");
  nlohmann::json spec = nlohmann::json::array();
  // The second message holds several blank lines in a row, which must not split it: a blank line
  // ends a message only when a separator follows. The last message has the same text as the first
  // but another status.
  const std::vector<std::pair<std::string, std::string>> messages = {
      {"From: a@example.org\nSubject: one\n\nfirst line\n", "RO"},
      {"Subject: two\n\nsecond\n\n\nwith blank lines\n", "RA"},
      {"Subject: three\n\nthe \xc3\xa9 8-bit one\n", "F"},
      {"Subject: four\n\nnot read\n", ""},
      {"Subject: one\n\nfirst line\n", "D"},
  };
  int64_t t = 1500000000;
  // The step is one day and 61 seconds, so the day, minute and second change from message to
  // message. t is raised before it is stored, so the first date is 1500086461.
  for (const auto& [body, flags] : messages) spec.push_back({{"body", body}, {"flags", flags}, {"date", t += 86461}, {"sender", "sender@example.org"}});
  write_file(dir.path() / "spec.json", spec.dump());
  const fs::path made = dir.path() / "python.mbox";
  mail_trees({"make-mbox", made.string(), (dir.path() / "spec.json").string()});

  // formail rewrites the same mbox (splitting it and writing each message back).
  const fs::path reformed = dir.path() / "formail.mbox";
  {
    test_support::RunOptions o;
    // formail gets the mailbox on its standard input, and what it prints becomes the second file.
    // The test thus needs the formail program to be installed; a failed run stops it with the
    // program's error text.
    o.stdin_data = read_file(made);
    auto r = test_support::run_to_end({"formail", "-s"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    write_file(reformed, r.out);
  }
  for (const fs::path& file : {made, reformed}) {
    auto theirs = json_lines(mail_trees({"read-mbox", file.string()}));
    ASSERT_EQ(theirs.size(), messages.size()) << file;
    // Auto refuses a file with any doubtful line, so listing these without an error also shows
    // that neither writer's output holds one.
    auto src = MboxSource::open(file.string(), false, MboxVariant::Auto);
    auto listed = src->messages("INBOX");
    ASSERT_EQ(listed.size(), theirs.size()) << file;
    for (size_t i = 0; i < listed.size(); ++i) {
      const std::string bytes = src->read(listed[i]);
      EXPECT_EQ(theirs[i]["sha"], sha(bytes)) << file << " " << i;
      EXPECT_EQ(theirs[i]["size"], listed[i].size);
      std::vector<std::string> flags = listed[i].flags;
      std::sort(flags.begin(), flags.end());
      EXPECT_EQ(theirs[i]["flags"].get<std::vector<std::string>>(), flags) << i;
      EXPECT_EQ(theirs[i]["date"], *listed[i].internal_date) << i;
    }
    // Messages 0 and 4 differ only in their status headers.
    EXPECT_NE(listed[0].key.substr(0, 12), listed[4].key.substr(0, 12));
  }
}

}  // namespace
}  // namespace tolvin::migrate
