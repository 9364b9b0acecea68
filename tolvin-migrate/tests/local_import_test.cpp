// import-local and verify-local as a program: Maildir++ trees and mbox files
// written by python's mailbox module, formail and by hand, imported into the
// embedded cell with s3rver behind its store, and read back through the
// store, python and dovecot (doveadm on a copy of the same tree).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "child.hpp"
#include "mail_trees.hpp"
#include "migration_fixture.hpp"
#include "tolvin/migrate/resume.hpp"
#include "runs.hpp"

// The copy, its verification and its resumption: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("LocalCrash.*");

namespace tolvin::migrate {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// TOLVIN_BIN_DIR must be set in the environment of the tests, since its value goes straight into a
// std::string.
std::string program() { return std::string(std::getenv("TOLVIN_BIN_DIR")) + "/tolvin-migrate"; }

// The hex form of the id under which the store keeps a body. The python helpers report their
// digests in the same form, so one string compares source, stored copy and object.
std::string sha(std::string_view bytes) { return store::BlobId::for_bytes(bytes).hex(); }

// Line ends at the tail are dropped first: "a\nb\n" gives "b", where a plain search for the last
// line end would give "". Text without a line end comes back whole.
std::string last_line(std::string t) {
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// The counters of one scrape of a metrics endpoint; nothing when it cannot
// be reached.
std::optional<std::map<std::string, uint64_t>> scrape(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // A refused connection is an ordinary answer here: the caller polls from the moment the child
  // starts, before its endpoint listens, and again after it may have gone.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // HTTP/1.0 without keep-alive lets the end of the connection mark the end of the reply, so the
  // read loop below needs no Content-Length.
  const std::string request = "GET /metrics HTTP/1.0\r\n\r\n";
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // A reply cut off before the blank line that ends its headers counts as unreachable, so the
  // caller simply asks again.
  const size_t body = text.find("\r\n\r\n");
  if (body == std::string::npos) return std::nullopt;
  std::map<std::string, uint64_t> out;
  // A last line without a line end is taken up to the end of the text; pos then lies past the size
  // and ends the loop.
  for (size_t pos = body + 4; pos < text.size();) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string::npos) lf = text.size();
    const std::string line = text.substr(pos, lf - pos);
    pos = lf + 1;
    const size_t sp = line.find(' ');
    if (line.empty() || line[0] == '#' || sp == std::string::npos) continue;
    // The name is all that stands before the first space. stoull reads the leading digits only, so
    // this fits whole counters, and it throws on a value that does not begin with a number.
    out[line.substr(0, sp)] = std::stoull(line.substr(sp + 1));
  }
  return out;
}

// A body of words (the classifier learns from words) of about size bytes.
std::string worded_body(size_t size, uint32_t seed) {
  static const char* words[] = {"invoice", "meeting", "offer", "winner", "project", "lunch", "prize", "report"};
  std::string s = fmt::format("From: sender{}@example.org\nSubject: note {}\n\n", seed, seed);
  // A step of 7 among 8 words walks backwards through the list, so seed 0 takes words 0, 7, 6, 5
  // and so on, and eight steps use all eight. Seeds 8 apart give the same words and differ in the
  // headers. A line holds nine words.
  for (uint32_t i = 0; s.size() < size; ++i) s += std::string(words[(seed + i * 7) % 8]) + (i % 9 == 8 ? "\n" : " ");
  // The loop stops at or past size, so this only cuts. The result is exactly size bytes, with the
  // last one turned into a line end; size must be at least 1, and above the length of the headers
  // for any words to remain.
  s.resize(size);
  s.back() = '\n';
  return s;
}

// Runs the real program in a child process against an embedded cell in the test's own directory,
// then compares three views of the same mail: the program's JSON report, the rows and objects read
// through the store, and what python or dovecot make of the source files. Tests that need other
// settings pass them to run(), which lays them over env().
class LocalImport : public MigrationTest {
 protected:
  // The cluster file must exist before a child starts, as env() hands its path to each of them. It
  // places the cell below dir_, so the cell belongs to one test.
  LocalImport() {
    cluster_file_ = dir_.path() + "/fdb.cluster";
    write_file(cluster_file_, "embedded:" + dir_.path() + "/cell");
  }

  test_support::EnvChanges env(const std::string& faults = "") const {
    test_support::EnvChanges e = program_env(cluster_file_, faults);
    // Given no value here, so that training is off unless a test asks for it; a test that trains
    // sets TOLVIN_SPAM through the extra argument of run().
    e["TOLVIN_SPAM"] = std::nullopt;
    e["NO_COLOR"] = "1";
    return e;
  }

  test_support::RunResult run(const std::vector<std::string>& args, const test_support::EnvChanges& extra = {},
                              const std::string& faults = "") const {
    test_support::RunOptions o;
    o.env = env(faults);
    // Laid on after env(), so an extra value wins over the fixture's own. The refusal test relies
    // on this to point the program at a cell and a store that do not exist.
    for (auto& [k, v] : extra) o.env[k] = v;
    std::vector<std::string> argv{program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_to_end(argv, o);
  }

  // A run that must produce a JSON report on standard output.
  Json report_of(const test_support::RunResult& r) const {
    // A failed parse marks the test as failed and shows standard error, but does not stop it. The
    // empty object lets the checks that follow read absent keys as null and fail one by one.
    try {
      return Json::parse(r.out);
    } catch (const std::exception&) {
      ADD_FAILURE() << "no report; status " << r.status << "\n" << r.err;
      return Json::object();
    }
  }

  // A Maildir++ tree written by python's mailbox.Maildir from a spec.
  void make_maildir(const fs::path& root, const nlohmann::json& spec) const {
    // The spec lies beside the tree and not in it: for a root ".../Maildir" it is
    // ".../Maildir.spec.json". Inside the root it would be part of what the import and dovecot
    // read.
    const fs::path file = root.string() + ".spec.json";
    write_file(file, spec.dump());
    mail_trees({"make-maildir", root.string(), file.string()});
  }

  // Python's reading of a tree: per folder, what the destination must hold.
  static std::map<std::string, std::vector<Expected>> python_maildir(const fs::path& root) {
    // The script prints one line per message, so a folder without messages has no key here.
    // Callers have to look with count() before at(), and take a missing folder to mean an empty
    // list.
    std::map<std::string, std::vector<Expected>> out;
    for (const auto& m : json_lines(mail_trees({"read-maildir", root.string()}))) {
      Expected e;
      e.sha = m["sha"];
      e.size = m["size"];
      for (const auto& f : m["flags"]) e.flags.insert(f.get<std::string>());
      e.date = m["date"];
      out[m["folder"]].push_back(std::move(e));
    }
    return out;
  }
  static std::vector<Expected> python_mbox(const fs::path& file) {
    // Keeps the order in which python reads the file. There is no folder to key by, because an
    // mbox file is one folder.
    std::vector<Expected> out;
    for (const auto& m : json_lines(mail_trees({"read-mbox", file.string()}))) {
      Expected e;
      e.sha = m["sha"];
      e.size = m["size"];
      for (const auto& f : m["flags"]) e.flags.insert(f.get<std::string>());
      e.date = m["date"];
      out.push_back(std::move(e));
    }
    return out;
  }

  // What dovecot reads from a copy of a tree (location "maildir:" or
  // "mbox:"): per mailbox, the flag sets of its messages.
  std::map<std::string, std::multiset<std::set<std::string>>> dovecot_view(const fs::path& tree,
                                                                          const std::string& kind) const {
    // Dovecot gets a copy because it may move files from new to cur and write files of its own,
    // which would change the source under test. The process id and the counter keep the copies of
    // several calls and several test processes apart.
    const fs::path home = server().dir() / "home";
    const fs::path copy = home / fmt::format("copy-{}-{}", ::getpid(), ++copies_);
    fs::copy(tree, copy, fs::copy_options::recursive);
    struct stat st {};
    EXPECT_EQ(::stat(home.c_str(), &st), 0);
    // The copy belongs to whoever runs the test, so it is given to the owner of dovecot's home.
    // lchown acts on a link itself and not on its target. The iterator does not yield the top
    // directory, which therefore gets its own call below.
    for (const auto& e : fs::recursive_directory_iterator(copy)) (void)!::lchown(e.path().c_str(), st.st_uid, st.st_gid);
    (void)!::lchown(copy.c_str(), st.st_uid, st.st_gid);
    std::string location = kind + ":" + copy.string();
    // A directory of mbox files has to name its INBOX file, which gives
    // "mbox:<copy>:INBOX=<copy>/INBOX:INDEX=MEMORY". Indexes in memory keep dovecot's index files
    // out of the copy.
    if (kind == "mbox") location += ":INBOX=" + (copy / "INBOX").string();
    location += ":INDEX=MEMORY";
    const std::string tab = server().doveadm(
        {"-o", "mail_location=" + location, "-f", "tab", "fetch", "-u", source_user(11).name, "mailbox flags", "ALL"});
    std::map<std::string, std::multiset<std::set<std::string>>> out;
    // When doveadm printed nothing, npos + 1 wraps around to 0 and the loop below does not run.
    size_t pos = tab.find('\n') + 1;  // the header line
    while (pos < tab.size()) {
      size_t lf = tab.find('\n', pos);
      if (lf == std::string::npos) lf = tab.size();
      const std::string line = tab.substr(pos, lf - pos);
      pos = lf + 1;
      const size_t t = line.find('\t');
      if (t == std::string::npos) continue;
      std::set<std::string> flags;
      std::string rest = line.substr(t + 1);
      for (size_t i = 0; i < rest.size();) {
        size_t sp = rest.find(' ', i);
        if (sp == std::string::npos) sp = rest.size();
        // \Recent tells of a session and not of the message, so it is left out of the comparison.
        // A message without flags still yields an empty set, which is inserted too: the size of
        // the multiset is the number of messages.
        if (sp > i && rest.compare(i, sp - i, "\\Recent") != 0) flags.insert(rest.substr(i, sp - i));
        i = sp + 1;
      }
      out[line.substr(0, t)].insert(flags);
    }
    // Mailboxes without messages, by name.
    const std::string list = server().doveadm({"-o", "mail_location=" + location, "mailbox", "list", "-u",
                                               source_user(11).name});
    for (size_t i = 0; i < list.size();) {
      size_t lf = list.find('\n', i);
      if (lf == std::string::npos) lf = list.size();
      // The bare index adds an empty entry for a mailbox that gave no message above and leaves a
      // filled one as it is.
      if (lf > i) out[list.substr(i, lf - i)];
      i = lf + 1;
    }
    return out;
  }

  // Dovecot lists every source folder (by its name there) and holds the same
  // flag sets in it as the destination mailbox the folder went to; it has
  // no IMAP flag for the maildir letter P, which is $Forwarded here.
  void expect_same_as_dovecot(const std::string& address, const fs::path& tree, const std::string& kind,
                              const std::map<std::string, std::string>& mailbox_of) const {
    // Checked in both directions: first each mapped folder must exist at dovecot with equal flag
    // sets, then each mailbox in which dovecot found messages must be in the map. Extra empty
    // mailboxes are let through. Only flags and their number are compared here, so bodies and
    // dates need expect_holds() beside it.
    const auto theirs = dovecot_view(tree, kind);
    for (const auto& [name, mailbox] : mailbox_of) {
      ASSERT_EQ(theirs.count(name), 1u) << name;
      std::multiset<std::set<std::string>> ours;
      for (const Stored& st : stored(address, mailbox)) {
        std::set<std::string> flags = st.flags;
        flags.erase("$Forwarded");
        ours.insert(flags);
      }
      EXPECT_EQ(ours, theirs.at(name)) << name;
    }
    for (const auto& [name, sets] : theirs) {
      if (!sets.empty()) {
        EXPECT_EQ(mailbox_of.count(name), 1u) << name;
      }
    }
  }

  // Every message of a folder stored exactly once under the job's marks:
  // marks = uids, counts, recount, quota and one reference per body.
  void expect_exactly_once(const std::string& dest, const std::string& folder, const std::string& mailbox,
                           const std::vector<Expected>& want) const {
    // Meant for an account that holds this one folder and nothing else, imported by the job
    // "default". The quota is compared with the bytes of this folder alone, and each body must
    // occur only once in the whole cell for its reference count to be 1.
    expect_holds(dest, mailbox, want);
    Coords c = coords(dest);
    auto marks = store_->list_append_tokens(c.tenant, c.account, resume::local_folder_prefix("default", folder));
    EXPECT_EQ(marks.size(), want.size());
    std::set<uint64_t> named, uids;
    // The number of marks and the set of uids they name are both compared. Two marks on one
    // message would pass the first check, but their uids would then be fewer than those stored.
    for (const auto& mk : marks) named.insert(mk.uid);
    for (const Stored& s : stored(dest, mailbox)) uids.insert(s.uid);
    EXPECT_EQ(named, uids);
    EXPECT_EQ(store_->message_count(c.tenant, c.account, mailbox), want.size());
    EXPECT_EQ(store_->recount(c.tenant, c.account, mailbox), want.size());
    uint64_t bytes = 0;
    for (const Expected& e : want) {
      bytes += e.size;
      auto id = store::BlobId::from_hex(e.sha);
      EXPECT_EQ(store_->blob_refcount(*id), 1u) << e.sha;
      // Only bodies over the inline limit have an object of their own; smaller ones are covered by
      // expect_holds() above. The object is read around the store and hashed again, so a count row
      // without the right bytes behind it is noticed.
      if (e.size > kInline) {
        auto object = object_behind(id->object_key());
        ASSERT_TRUE(object.has_value()) << e.sha;
        EXPECT_EQ(sha(*object), e.sha);
      }
    }
    EXPECT_EQ(store_->quota_used(c.tenant, c.account), bytes);
  }

  // An object's bytes read past the store with an independent client. A
  // request the test server left unanswered (no HTTP status at all, seen
  // under a loaded machine) is asked once more; any answer counts.
  std::optional<std::string> object_behind(const std::string& key) const {
    try {
      return backing_.read_behind(key);
    } catch (const std::runtime_error& e) {
      // The retry hangs on the exact text of the exception: if the fixture words it otherwise, the
      // error goes straight up. The second try is not guarded, so two unanswered requests in a row
      // fail the test. A missing object is an answer and is not asked for again.
      if (std::string(e.what()) != "independent GET answered 0") throw;
      return backing_.read_behind(key);
    }
  }
  std::string cluster_file_;
  // Mutable because dovecot_view() is const and still needs a new directory name for each copy.
  mutable int copies_ = 0;
};

// Bodies of every size class: inline, just over the inline limit (s3rver),
// 8-bit bytes and CR LF line ends.
nlohmann::json message_spec(const std::string& body, const std::string& flags, const std::string& sub = "cur") {
  // dump() throws on a string that is not valid UTF-8, so bodies with 8-bit bytes go through
  // latin1() first. The flags key is left out when there are none.
  nlohmann::json m{{"body", latin1(body)}, {"sub", sub}};
  if (!flags.empty()) m["flags"] = flags;
  return m;
}

TEST_F(LocalImport, MaildirTreeAgreesWithPythonAndDovecot) {
  const std::string dest = account("maia");
  const fs::path root = fs::path(dir_.path()) / "Maildir";
  nlohmann::json spec;
  spec["folders"]["INBOX"] = {message_spec(body_of_size(700, 1), "S"), message_spec(body_of_size(kInline + 300, 2), "RSF"),
                              message_spec(body_of_size(400, 3), "", "new")};
  spec["folders"]["Sent"] = {message_spec(body_of_size(500, 4), "RS")};
  spec["folders"]["Archive.2002"] = {message_spec(body_of_size(kInline * 3, 5), "DT"),
                                     message_spec(body_of_size(600, 6), "P")};
  // In modified UTF-7 the runs between "&" and "-" are base64 of UTF-16: "AMk" is U+00C9 and "AOk"
  // is U+00E9, so the folder must land as the UTF-8 name in mailbox_of, bytes C3 89, "t", C3 A9.
  spec["folders"]["&AMk-t&AOk-"] = {message_spec(body_of_size(300, 7), "F")};
  // An explicit empty array, so that the folder is made although no message mentions it; it must
  // reach the destination as an empty mailbox.
  spec["folders"]["Empty"] = nlohmann::json::array();
  make_maildir(root, spec);
  const auto theirs = python_maildir(root);
  // Folder names as they land: modified UTF-7 decoded, "." turned into "/".
  const std::map<std::string, std::string> mailbox_of = {
      {"INBOX", "INBOX"}, {"Sent", "Sent"}, {"Archive.2002", "Archive/2002"}, {"&AMk-t&AOk-", "\xC3\x89t\xC3\xA9"},
      {"Empty", "Empty"}};
  // Three in INBOX, one in Sent, two in Archive.2002 and one in the encoded folder make 7. The
  // fixed number guards the comparisons below, which would agree about nothing at all if python
  // had read no message.
  uint64_t total = 0;
  for (const auto& [folder, msgs] : theirs) total += msgs.size();
  ASSERT_EQ(total, 7u);

  auto r = run({"import-local", "--maildir", root.string(), "--address", dest, "--rate", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  Json j = report_of(r);
  EXPECT_EQ(j["verdict"], "pass") << r.err;
  // A local source fills the same report fields as a network one: the path stands as host and as
  // user, the port is 0, and the TLS field names the kind of tree.
  EXPECT_EQ(j["sourceHost"], root.string());
  EXPECT_EQ(j["sourcePort"], 0);
  EXPECT_EQ(j["sourceTls"], "maildir");
  EXPECT_EQ(j["migrated"], total);
  EXPECT_EQ(j["verified"], total);
  EXPECT_EQ(j["findings"].size(), 0u);
  ASSERT_EQ(j["accounts"].size(), 1u);
  EXPECT_EQ(j["accounts"][0]["sourceUser"], root.string());
  EXPECT_EQ(j["accounts"][0]["tenantId"], tenant_);
  EXPECT_NE(r.err.find("tolvin-migrate 0.1.0 job=default source=" + root.string() + ":0 (maildir)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  spam corpus: not requested. --train-spam would have taught the classifier from this "
                       "source's own junk filing and replied-to mail.\n"),
            std::string::npos);
  for (const auto& [folder, mailbox] : mailbox_of) {
    expect_holds(dest, mailbox, theirs.count(folder) ? theirs.at(folder) : std::vector<Expected>{});
  }
  // Dovecot reads the same names, counts and flags from the same files.
  // Dovecot decodes the folder names on disk as this import does.
  std::map<std::string, std::string> same;
  for (const auto& [folder, mailbox] : mailbox_of) same[mailbox] = mailbox;
  expect_same_as_dovecot(dest, root, "maildir", same);

  // A second run of the same job reads no body: its metrics endpoint says
  // so while its (paced) verification still runs.
  {
    const uint16_t port = free_port();
    test_support::ChildOptions o;
    o.env = env();
    o.capture_stdout = true;
    // At --rate 4 the seven messages are verified slowly enough for a poll every 10 ms to find the
    // endpoint alive. At --rate 0 the program could end before the first scrape.
    test_support::Child child(program(), {"import-local", "--maildir", root.string(), "--address", dest, "--rate", "4",
                                          "--metrics-addr", "127.0.0.1:" + std::to_string(port)},
                              o);
    std::optional<std::map<std::string, uint64_t>> seen;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = scrape(port);
      // This counter at 1 says that the copying of the one account is over, so the skip and import
      // counters read now are final. A counter that the scrape lacks reads as 0, which keeps the
      // loop going.
      if (m && (*m)["tolvin_migrate_accounts_migrated_total"] == 1) {
        seen = m;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // The output is read before waiting for the exit: a child that blocks on a full pipe would not
    // end. The report comes from the same run as the scrape, so both must tell of seven messages
    // skipped.
    const std::string out = child.output();
    EXPECT_EQ(child.wait_for(60s), 0) << out;
    ASSERT_TRUE(seen.has_value()) << "the import never finished while its endpoint was up";
    EXPECT_EQ((*seen)["tolvin_migrate_source_body_fetches_total"], 0u);
    EXPECT_EQ((*seen)["tolvin_migrate_messages_skipped_total"], total);
    EXPECT_EQ((*seen)["tolvin_migrate_messages_imported_total"], 0u);
    Json again = Json::parse(out);
    EXPECT_EQ(again["skippedExisting"], total);
    EXPECT_EQ(again["migrated"], 0);
    EXPECT_EQ(again["verdict"], "pass");
  }

  // Another job writes everything again.
  auto other = run({"import-local", "--maildir", root.string(), "--address", dest, "--rate", "0", "--job", "other"});
  EXPECT_EQ(other.status, 0) << other.err;
  Json j3 = report_of(other);
  // The marks that make a rerun skip belong to a job, so "other" finds none of its own and writes
  // all seven once more. The counts double: INBOX goes from 3 to 6, and Empty stays at 0.
  EXPECT_EQ(j3["migrated"], total);
  EXPECT_EQ(j3["job"], "other");
  Coords c = coords(dest);
  for (const auto& [folder, mailbox] : mailbox_of)
    EXPECT_EQ(store_->message_count(c.tenant, c.account, mailbox), 2 * (theirs.count(folder) ? theirs.at(folder).size() : 0))
        << mailbox;
}

// An mboxrd file: every line of /^>*From / gains one ">".
std::string mboxrd_escape(const std::string& message) {
  std::string out;
  for (size_t i = 0; i < message.size();) {
    size_t nl = message.find('\n', i);
    size_t end = nl == std::string::npos ? message.size() : nl + 1;
    std::string line = message.substr(i, end - i);
    // Looks past any quoting already there, so "From x" becomes ">From x" and ">From x" becomes
    // ">>From x". That is what lets a reader undo it by taking away one ">". A line made of
    // nothing but ">" without a line end gives npos and stays as it is.
    size_t q = line.find_first_not_of('>');
    if (q != std::string::npos && line.compare(q, 5, "From ") == 0) line = ">" + line;
    out += line;
    i = end;
  }
  return out;
}

TEST_F(LocalImport, MboxFilesAndDirectoriesAgreeWithPythonAndDovecot) {
  const fs::path base = dir_.path();
  nlohmann::json spec = nlohmann::json::array();
  const std::vector<std::pair<std::string, std::string>> messages = {
      {"From: a@example.org\nSubject: one\n\nfirst line\n", "RO"},
      {"Subject: two\n\nsecond\n\n\nwith blank lines\n", "RA"},
      {"Subject: three\n\n" + std::string(kInline + 100, 'x') + "\n", "F"},
      {"Subject: four\n\nthe \xc3\xa9 8-bit one\n", ""},
      {"Subject: five\n\ndeleted\n", "D"},
  };
  int64_t t = 1500000000;
  // Each date is a day and 61 seconds after the one before, the first being 1500086461. Day,
  // minute and second all move, so a date taken from the wrong message or cut to the day is
  // noticed.
  for (const auto& [body, flags] : messages)
    spec.push_back({{"body", latin1(body)}, {"flags", flags}, {"date", t += 86461}, {"sender", "sender@example.org"}});
  write_file(base / "spec.json", spec.dump());
  const fs::path boxes = base / "boxes";
  fs::create_directories(boxes);
  mail_trees({"make-mbox", (boxes / "INBOX").string(), (base / "spec.json").string()});
  {
    // formail splits python's file and writes every message back.
    test_support::RunOptions o;
    // The same mail goes through a second writer, so the directory holds one file laid out by
    // python and one by formail. Its name, "Sent Items", is there for the mapping to the Sent role
    // further down.
    o.stdin_data = read_file(boxes / "INBOX");
    auto f = test_support::run_to_end({"formail", "-s"}, o);
    ASSERT_EQ(f.status, 0) << f.err;
    write_file(boxes / "Sent Items", f.out);
  }
  const auto inbox = python_mbox(boxes / "INBOX");
  const auto sent = python_mbox(boxes / "Sent Items");
  // Both readings must find all five messages before they may serve as the expectation; a blank
  // line or a separator misread by the helper would otherwise pass as agreement.
  ASSERT_EQ(inbox.size(), messages.size());
  ASSERT_EQ(sent.size(), messages.size());

  // One file.
  const std::string a = account("mona");
  auto r = run({"import-local", "--mbox", (boxes / "INBOX").string(), "--address", a, "--rate", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  Json j = report_of(r);
  EXPECT_EQ(j["verdict"], "pass");
  EXPECT_EQ(j["sourceTls"], "mbox");
  EXPECT_EQ(j["migrated"], messages.size());
  expect_holds(a, "INBOX", inbox);

  // The directory: one folder per file, names as they are.
  const std::string b = account("nils");
  r = run({"import-local", "--mbox", boxes.string(), "--address", b, "--rate", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Five messages from each of the two files make 10. The account is a new one, so nothing is
  // skipped because of the run on the single file.
  EXPECT_EQ(report_of(r)["migrated"], 2 * messages.size());
  expect_holds(b, "INBOX", inbox);
  expect_holds(b, "Sent", sent);  // a folder named for its role lands in the role's mailbox
  expect_same_as_dovecot(b, boxes, "mbox", {{"INBOX", "INBOX"}, {"Sent Items", "Sent"}});

  // File names are UTF-8 as they stand: an "&" is no modified UTF-7.
  const fs::path amp = base / "amp";
  fs::create_directories(amp);
  // Read as modified UTF-7 these two names would go wrong in different ways: the "&A" of "Q&A" is
  // not closed by a "-", and the "&D-" of "R&D-2020" is closed but too short for one UTF-16 unit.
  // Both must come through letter for letter.
  fs::copy_file(boxes / "INBOX", amp / "Q&A");
  fs::copy_file(boxes / "INBOX", amp / "R&D-2020");
  const std::string amps = account("ole");
  r = run({"import-local", "--mbox", amp.string(), "--address", amps, "--rate", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(report_of(r)["accounts"][0]["skippedFolders"].empty());
  expect_holds(amps, "Q&A", inbox);
  expect_holds(amps, "R&D-2020", inbox);

  // Hand-made files: mboxrd with quoted From lines, and mboxcl2 with exact
  // Content-Length headers and a >From line that stays as it is.
  const std::vector<std::string> rd = {"Status: RO\nSubject: rd one\n\nFrom the start\n>From quoted once\n>>From twice\n",
                                       "Subject: rd two\n\nplain\n"};
  std::string rd_file;
  // Separator line, quoted message, blank line. The import must give back the text of rd itself,
  // so the separator, the blank line and the added ">" must all be gone from the stored body.
  for (const std::string& m : rd) rd_file += "From someone Mon Jan  1 00:00:00 2001\n" + mboxrd_escape(m) + "\n";
  write_file(base / "rd.mbox", rd_file);
  const std::vector<std::string> cl_bodies = {"body\n>From kept\n\nFrom inside, counted\n", "second\n"};
  std::vector<std::string> cl;
  std::string cl_file;
  for (const std::string& body : cl_bodies) {
    // Content-Length counts the body alone, without the headers and without the blank line that is
    // added after the message in the file.
    cl.push_back(fmt::format("Subject: cl\nContent-Length: {}\nX-Status: F\n\n{}", body.size(), body));
    cl_file += "From someone Tue Jan  2 00:00:00 2001\n" + cl.back() + "\n";
  }
  write_file(base / "cl2.mbox", cl_file);
  // One hand-written file with what it must yield: originals are the messages before quoting and
  // without separators, flags are those that all of its messages carry, and date is the one on its
  // separator lines.
  struct HandMade {
    std::string file, variant;
    std::vector<std::string> originals;
    std::set<std::string> flags;
    int64_t date;
  };
  // "From inside" after a blank line splits a scanning reader's message:
  // its body comes out shorter than declared, which refuses the file.
  const std::string c = account("cleo");
  auto refused = run({"import-local", "--mbox", (base / "cl2.mbox").string(), "--address", c, "--rate", "0",
                      "--mbox-variant", "mboxcl2"});
  EXPECT_EQ(refused.status, 1);
  Json rj = report_of(refused);
  EXPECT_EQ(rj["findings"][0]["kind"], "folder_not_migrated");
  // The declared body is 5 + 11 + 1 + 21 = 38 bytes, and the scan stops before the inner "From "
  // line, after 5 + 11 + 1 = 17. The other 38, the byte offset, is the length of the first
  // separator line: the place where the message begins.
  EXPECT_NE(rj["findings"][0]["detail"].get<std::string>().find("byte 38: the message declares Content-Length 38 but scanning for the next `From ` line gives a body of 17 bytes"),
            std::string::npos)
      << rj.dump();
  // The same file again without the line that divided the two readings. The >From line stays in
  // it, because mboxcl2 does not quote and the import must keep that ">" in the body.
  cl_file.clear();
  cl.clear();
  for (const std::string& body : {std::string("body\n>From kept\n"), std::string("second\n")}) {
    cl.push_back(fmt::format("Subject: cl\nContent-Length: {}\nX-Status: F\n\n{}", body.size(), body));
    cl_file += "From someone Tue Jan  2 00:00:00 2001\n" + cl.back() + "\n";
  }
  write_file(base / "cl2.mbox", cl_file);
  // 978307200 is 2001-01-01 00:00:00 UTC, the date of the separators in rd.mbox, and cl2.mbox is
  // one day later. The variant in capitals shows that its case does not matter.
  for (const HandMade& h : {HandMade{"rd.mbox", "mboxrd", rd, {}, 978307200},
                            HandMade{"cl2.mbox", "MBOXCL2", cl, {"\\Flagged"}, 978307200 + 86400}}) {
    // One account per variant, because a single mbox file lands in INBOX whatever it is called,
    // and the two sets of messages would otherwise mix.
    const std::string d = account("hand-" + h.variant);
    r = run({"import-local", "--mbox", (base / h.file).string(), "--address", d, "--rate", "0", "--mbox-variant",
             h.variant});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Expected> want;
    for (const std::string& m : h.originals) {
      std::set<std::string> flags = h.flags;
      // Only the first mboxrd message starts with a Status header, and its R gives \Seen. The
      // digest is taken over the whole original, so the status headers must still be in the stored
      // copy.
      if (m.rfind("Status: RO", 0) == 0) flags.insert("\\Seen");
      want.push_back({sha(m), m.size(), flags, h.date});
    }
    expect_holds(d, "INBOX", want);
  }
  // Without a variant the mboxrd file is refused: its >From lines read two ways.
  r = run({"import-local", "--mbox", (base / "rd.mbox").string(), "--address", c, "--rate", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(report_of(r)["findings"][0]["kind"], "folder_not_migrated");
}

TEST_F(LocalImport, RefusalsComeBeforeTheCellIsOpened) {
  // Neither the cell nor the store can be reached with these settings. A check that came after
  // opening them would end in another error than the one expected, so the texts below also prove
  // the order.
  test_support::EnvChanges down{{"FDB_CLUSTER_FILE", "/nonexistent/fdb.cluster"},
                                {"TOLVIN_S3_ENDPOINT", "http://127.0.0.1:1"}};
  const fs::path file = fs::path(dir_.path()) / "plain-file";
  write_file(file, "x");
  const std::string md = (fs::path(dir_.path()) / "md").string();
  // A tree with cur and new passes as a Maildir, so the cases that use md get as far as the checks
  // on training.
  fs::create_directories(md + "/cur");
  fs::create_directories(md + "/new");
  // env is laid over the unreachable settings for one case only, so a case can set TOLVIN_SPAM
  // without bringing the cell back.
  struct Case {
    std::vector<std::string> args;
    std::string text;
    test_support::EnvChanges env = {};
  };
  // The order of the checks shows in the arguments: /nowhere does not exist, yet the missing
  // --address is told first, and a bad variant is told before the missing /b. The texts stand as
  // printed, where a quote inside a message is escaped once and a quote inside a quoted value
  // twice.
  const std::vector<Case> cases = {
      {{"import-local", "--maildir", "/nowhere"}, "--address is required"},
      {{"verify-local", "--address", "a@x", "--maildir", "/a", "--mbox", "/b"},
       "pass --maildir OR --mbox, not both: they read the same bytes differently"},
      {{"import-local", "--address", "a@x"}, "one of --maildir or --mbox is required"},
      {{"import-local", "--address", "a@x", "--mbox", "/b", "--mbox-variant", "mboxrd\"2"},
       "unknown mbox variant \\\"mboxrd\\\\\\\"2\\\": auto|mboxo|mboxrd|mboxcl|mboxcl2"},
      {{"import-local", "--address", "a@x", "--maildir", file.string()},
       "Config(\"maildir source " + file.string() + " is not a directory\")"},
      {{"import-local", "--address", "a@x", "--mbox", "/nowhere/box"},
       "Config(\"mbox source /nowhere/box: No such file or directory\")"},
      {{"import-local", "--address", "a@x", "--mbox", "/nowhere/b\x1b[2Jx\xE2\x80\xAE"},
       "Config(\"mbox source /nowhere/b\\u{1b}[2Jx\\u{202e}: No such file or directory\")"},
      {{"import-local", "--address", "a@x", "--maildir", md, "--train-ham-from-sent"},
       "--train-ham-from-sent does nothing on its own; it widens --train-spam"},
      {{"import-local", "--address", "a@x", "--maildir", md, "--train-spam"},
       "--train-spam needs the classifier switched on in THIS process: set TOLVIN_SPAM=train (or on). It reads "
       "\\\"off\\\", so every training call would be declined and the run would report a corpus of nothing"},
      {{"import-local", "--address", "a@x", "--maildir", md, "--train-spam"},
       "--train-spam needs the classifier switched on in THIS process: set TOLVIN_SPAM=train (or on). It reads "
       "\\\"OFF\\\", so every training call would be declined and the run would report a corpus of nothing",
       {{"TOLVIN_SPAM", "OFF"}}},
  };
  for (const Case& c : cases) {
    test_support::EnvChanges e = down;
    for (auto& [k, v] : c.env) e[k] = v;
    auto r = run(c.args, e);
    EXPECT_EQ(r.status, 1) << c.text;
    // A migration error shows its debug form; a refusal is quoted.
    const std::string want = c.text.starts_with("Config(") ? "Error: " + c.text : "Error: \"" + c.text + "\"";
    // Only the last line is compared, so notes printed ahead of the error do no harm. Standard
    // output must stay empty, since a caller takes what stands there for a report.
    EXPECT_EQ(last_line(r.err), want) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // An option standing last has no value: the command line is refused.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"import-local", "--maildir", "/nowhere", "--address"},
        std::vector<std::string>{"import-local", "--address", "a@x", "--mbox", file.string(), "--mbox-variant"}}) {
    auto r = run(args, down);
    // Status 2 is for a command line that cannot be read, while the refusals above end with 1.
    // Here the message is the first line of standard error, and args.back() is the option that
    // stands without its value.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), args.back() + " needs a value");
    EXPECT_EQ(r.out, "");
  }
  // Past the refusals the cell is opened, and its failure is the error: an
  // unknown variant is not looked at with --maildir, and "observe" trains.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"import-local", "--address", "a@x", "--maildir", md, "--mbox-variant", "bogus"},
        std::vector<std::string>{"verify-local", "--address", "a@x", "--maildir", md, "--train-spam"}}) {
    // Only the cluster file is out of reach now, and the error must name it: that shows that the
    // checks on the arguments were passed and that the program went on to the cell.
    auto r = run(args, {{"FDB_CLUSTER_FILE", "/nonexistent/fdb.cluster"}, {"TOLVIN_SPAM", "observe"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(last_line(r.err).find("/nonexistent/fdb.cluster"), std::string::npos) << r.err;
  }
}

TEST_F(LocalImport, AnAddressWithoutAnAccountStillReports) {
  const fs::path root = fs::path(dir_.path()) / "md";
  fs::create_directories(root / "cur");
  fs::create_directories(root / "new");
  write_file(root / "cur" / "1500000000.a:2,S", "Subject: a\n\nx\n");
  auto r = run({"import-local", "--maildir", root.string(), "--address", "ghost@dest.example", "--rate", "0"});
  EXPECT_EQ(r.status, 1);
  Json j = report_of(r);
  // A missing destination is an error of one account and not of the whole run: the report still
  // comes out on standard output, names the cause in that account and counts it as one
  // discrepancy.
  EXPECT_EQ(j["verdict"], "fail");
  EXPECT_EQ(j["accounts"][0]["error"], "configuration: destination account does not exist: ghost@dest.example");
  EXPECT_EQ(j["accounts"][0]["tenantId"], "");
  EXPECT_EQ(j["discrepancyCount"], 1);
  EXPECT_EQ(j["verifiedBy"], "re-read of both source and destination");
  EXPECT_NE(r.err.find(" [ERROR: configuration: destination account does not exist: ghost@dest.example]"),
            std::string::npos)
      << r.err;

  // A report or findings file that cannot be written says why before the
  // run starts, and nothing is imported or written.
  const std::string nowhere = dir_.path() + "/no/such/dir/out.json";
  // The account is missing here as well, but standard error must be the single line about the
  // file. The output paths are thus tried before the account is looked up and before the banner is
  // printed.
  for (const char* option : {"--report", "--findings"}) {
    r = run({"import-local", "--maildir", root.string(), "--address", "ghost@dest.example", "--rate", "0", option,
             nowhere});
    EXPECT_EQ(r.status, 1) << option;
    EXPECT_EQ(r.err, "Error: \"cannot write " + std::string(option) + " " + nowhere + ": No such file or directory\"\n")
        << option;
    EXPECT_EQ(r.out, "") << option;
  }
}

TEST_F(LocalImport, ReportFilesReplaceALinkAndNeverWriteThroughIt) {
  const std::string dest = account("lena");
  const fs::path root = fs::path(dir_.path()) / "md";
  fs::create_directories(root / "cur");
  fs::create_directories(root / "new");
  // A folder name that would turn a terminal's text around, in the report.
  fs::create_directories(root / ".Evil\u202etxt.exe" / "cur");
  fs::create_directories(root / ".Evil\u202etxt.exe" / "new");
  write_file(root / "cur" / "1500000000.a:2,S", "Subject: a\n\nx\n");
  const fs::path victim = fs::path(dir_.path()) / "victim";
  write_file(victim, "must stay as it is");
  const fs::path report = fs::path(dir_.path()) / "report.json", findings = fs::path(dir_.path()) / "findings.jsonl";
  // Both links lead to the same file. Writing through either would change its text, and replacing
  // the links leaves it alone, with plain files in their place.
  fs::create_symlink(victim, report);
  fs::create_symlink(victim, findings);
  auto r = run({"import-local", "--maildir", root.string(), "--address", dest, "--rate", "0", "--report",
                report.string(), "--findings", findings.string()});
  // Status 2 would mean a refused command line, and then the checks below would look at links that
  // nobody touched. Whether the odd folder name makes the run pass or fail does not matter here.
  ASSERT_NE(r.status, 2) << r.err;
  EXPECT_EQ(read_file(victim), "must stay as it is");
  EXPECT_FALSE(fs::is_symlink(report));
  EXPECT_FALSE(fs::is_symlink(findings));
  const std::string text = read_file(report);
  EXPECT_TRUE(Json::accept(text)) << text;
  // JSON keeps the character, escaped: no raw U+202E reaches a terminal.
  EXPECT_NE(text.find("Evil\\u202etxt.exe"), std::string::npos) << text;
  EXPECT_EQ(text.find("\u202e"), std::string::npos);
  EXPECT_FALSE(fs::exists(report.string() + ".tmp"));
}

TEST_F(LocalImport, RepairAndVerificationFindExactlyWhatChanged) {
  const std::string dest = account("rhea");
  const fs::path root = fs::path(dir_.path()) / "md";
  fs::create_directories(root / "cur");
  fs::create_directories(root / "new");
  // Messages a to d get 200, 201 and 202 bytes and one size over the inline limit, each from a
  // seed of its own. The expectations below tell them apart by digest and by size.
  const std::vector<std::string> names = {"1500000001.a", "1500000002.b", "1500000003.c", "1500000004.d"};
  for (size_t i = 0; i < names.size(); ++i)
    write_file(root / "cur" / (names[i] + ":2,S"), body_of_size(i == 3 ? kInline + 50 : 200 + i, 40 + i));
  auto r = run({"import-local", "--maildir", root.string(), "--address", dest, "--rate", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  Coords c = coords(dest);
  auto before = stored(dest, "INBOX");
  ASSERT_EQ(before.size(), 4u);
  // Finds the message that the mark of a source file points at. The key is the file name without
  // its ":2," part, so a change of flags does not lose the mark.
  auto target = [&](const std::string& key) {
    return store_->append_token_target(c.tenant, c.account, resume::local_token("default", "INBOX", key));
  };

  // The source's a is rewritten, b gains a flag, and c is expunged at the
  // destination.
  const std::string replaced = body_of_size(333, 99);
  // The name stays and only the bytes change, so the mark still matches and nothing but a
  // comparison of the bodies can tell.
  write_file(root / "cur" / (names[0] + ":2,S"), replaced);
  fs::rename(root / "cur" / (names[1] + ":2,S"), root / "cur" / (names[1] + ":2,FS"));
  auto c_mark = target(names[2]);
  ASSERT_TRUE(c_mark.has_value());
  // The purge takes the message and leaves its mark behind, and the rest of the test is about that
  // state.
  ASSERT_TRUE(store_->purge(c.tenant, c.account, "INBOX", c_mark->uid));

  const std::string findings = dir_.path() + "/findings.jsonl";
  // verify-local verifies in spite of --no-verify: the verdict below is "fail" with findings,
  // where an import with this option reports "unverified".
  auto v = run({"verify-local", "--maildir", root.string(), "--address", dest, "--rate", "0", "--no-verify",
                "--findings", findings});
  EXPECT_EQ(v.status, 1) << v.err;
  Json j = report_of(v);
  EXPECT_EQ(j["verdict"], "fail");
  std::multiset<std::string> kinds;
  // emplace keeps the first finding of a kind and ignores later ones; the multiset beside it
  // checks that there is just one of each.
  std::map<std::string, Json> by_kind;  // the first of each kind
  for (const auto& f : j["findings"]) {
    kinds.insert(f["kind"].get<std::string>());
    by_kind.emplace(f["kind"], f);
  }
  // The expunged copy is one finding: its missing flags and date are not
  // told again.
  EXPECT_EQ(kinds, (std::multiset<std::string>{"body_checksum_mismatch", "flags_mismatch", "marked_but_missing",
                                               "message_count_mismatch"}));
  EXPECT_EQ(by_kind["body_checksum_mismatch"]["expected"], sha(replaced));
  EXPECT_EQ(by_kind["body_checksum_mismatch"]["actual"], before[0].sha);
  EXPECT_EQ(by_kind["body_checksum_mismatch"]["detail"],
            fmt::format("source message {} is 333 bytes, destination 200 bytes", names[0]));
  EXPECT_EQ(by_kind["flags_mismatch"]["destUid"], before[1].uid);
  EXPECT_EQ(by_kind["flags_mismatch"]["expected"], "\\Flagged \\Seen");
  EXPECT_EQ(by_kind["flags_mismatch"]["actual"], "\\Seen");
  EXPECT_EQ(by_kind["marked_but_missing"]["destUid"], c_mark->uid);
  EXPECT_EQ(by_kind["marked_but_missing"]["detail"], "source message " + names[2]);
  EXPECT_EQ(by_kind["message_count_mismatch"]["expected"], "4");
  // Only d counts as a match: a has another body, b other flags, and c is gone. So 1 of 4 is
  // reported, although the mailbox still holds a, b and d.
  EXPECT_EQ(by_kind["message_count_mismatch"]["actual"], "1");
  EXPECT_EQ(by_kind["message_count_mismatch"]["detail"], "destination mailbox holds 3 messages in total");
  EXPECT_EQ(j["accounts"][0]["folders"][0]["verified"], 1);
  EXPECT_EQ(j["accounts"][0]["sourceMessages"], 4);
  // The file must equal the report's list byte for byte, one finding per line in the same order.
  // This works because Json is the ordered kind, which keeps the keys as the program wrote them
  // when they are dumped again.
  EXPECT_EQ(read_file(findings), [&] {
    std::string lines;
    for (const auto& f : j["findings"]) lines += f.dump() + "\n";
    return lines;
  }());
  EXPECT_EQ(v.err.find("spam corpus: not requested"), std::string::npos);

  // A dry run of the repair says what it would clear and clears nothing.
  auto dry = run({"import-local", "--maildir", root.string(), "--address", dest, "--rate", "0", "--repair",
                  "--dry-run"});
  EXPECT_EQ(dry.status, 1);
  EXPECT_EQ(report_of(dry)["verdict"], "unverified");
  EXPECT_NE(dry.err.find("repair (dry run): mark points at a message that is gone; it would be cleared"),
            std::string::npos)
      << dry.err;
  EXPECT_NE(dry.err.find(resume::local_token("default", "INBOX", names[2])), std::string::npos);
  // The mark still names the old uid, so the dry run has neither cleared nor replaced it.
  EXPECT_EQ(target(names[2])->uid, c_mark->uid);
  EXPECT_EQ(stored(dest, "INBOX").size(), 3u);

  // Without --repair the expunged copy stays counted as present.
  auto plain = run({"import-local", "--maildir", root.string(), "--address", dest, "--rate", "0", "--no-verify"});
  // Without --repair the marks alone decide: all four files have one, so nothing is imported,
  // although one copy is gone and one source body has changed.
  EXPECT_EQ(report_of(plain)["migrated"], 0);
  EXPECT_EQ(report_of(plain)["skippedExisting"], 4);

  // The repair writes it again with a new uid.
  auto fixed = run({"import-local", "--maildir", root.string(), "--address", dest, "--rate", "0", "--repair",
                    "--no-verify"});
  EXPECT_NE(fixed.err.find("repair: mark points at a message that is gone; clearing"), std::string::npos)
      << fixed.err;
  // The repair covers marks whose message is gone and nothing else. The rewritten a and the new
  // flag on b are still skipped, which makes the 3.
  EXPECT_EQ(report_of(fixed)["migrated"], 1);
  EXPECT_EQ(report_of(fixed)["skippedExisting"], 3);
  auto again = target(names[2]);
  ASSERT_TRUE(again.has_value());
  // IMAP forbids giving a uid out twice in a mailbox, so the new copy must lie above the highest
  // one used, and not return to the uid that was purged.
  EXPECT_GT(again->uid, before.back().uid);
  auto copy = store_->fetch(c.tenant, c.account, "INBOX", again->uid);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(sha(*copy), before[2].sha);
}

TEST_F(LocalImport, FiveHundredAndOneFindingsAreCutInTheReportOnly) {
  const std::string dest = account("fay");
  std::string file;
  // Each message has a body of 120 letters and so lies over the limit of 100 bytes set below,
  // which makes exactly one finding per message.
  for (int i = 0; i < 501; ++i)
    file += fmt::format("From x Mon Jan  1 00:00:00 2001\nSubject: {}\n\n{}\n\n", i, std::string(120, 'a' + i % 26));
  const fs::path box = fs::path(dir_.path()) / "big.mbox";
  write_file(box, file);
  const std::string findings = dir_.path() + "/findings.jsonl";
  auto r = run({"import-local", "--mbox", box.string(), "--address", dest, "--max-message-bytes", "100", "--no-verify",
                "--findings", findings, "--rate", "0"});
  EXPECT_EQ(r.status, 1);
  const std::string lines = read_file(findings);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 501);
  Json j = report_of(r);
  // The report stops at 500 findings, while discrepancyCount and the findings file keep all 501.
  // The difference is the "1 more" on standard error.
  EXPECT_EQ(j["findings"].size(), 500u);
  EXPECT_EQ(j["findingsTruncated"], true);
  EXPECT_EQ(j["discrepancyCount"], 501);
  EXPECT_EQ(j["verdict"], "unverified");
  EXPECT_EQ(j["findings"][0]["kind"], "source_message_too_large");
  EXPECT_EQ(j["findings"][0]["actual"], "100");
  EXPECT_NE(r.err.find("    ... 1 more; the COMPLETE list is in " + findings + "\n"), std::string::npos);
}

// A tree whose filing trains the classifier: Junk is spam, answered and
// archived mail is ham, Drafts, Sent (without the widening) and the plain
// inbox train nothing.
struct TrainingTree {
  // The maildir letters are kept as text, so one tree can be written as file names and also turned
  // into IMAP flags for the dovecot copy.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> folders;  // folder -> (body, maildir letters)
};

// Ham comes from two answered messages in INBOX and one in Archive, 3 in all, and Sent adds a
// fourth only when the widening is on. The draft is answered as well, to show that its folder
// outweighs the flag. All seeds differ, so no two bodies are the same.
TrainingTree training_tree(int junk) {
  TrainingTree t;
  for (int i = 0; i < junk; ++i) t.folders["Junk"].push_back({worded_body(300, 1000 + i), i % 2 ? "S" : ""});
  t.folders["INBOX"] = {{worded_body(400, 1), "RS"}, {worded_body(400, 2), "S"}, {worded_body(400, 3), "R"}};
  t.folders["Archive"] = {{worded_body(500, 4), "S"}};
  t.folders["Sent"] = {{worded_body(300, 6), "S"}};
  t.folders["Drafts"] = {{worded_body(300, 7), "RD"}};
  return t;
}

void write_training_maildir(const fs::path& root, const TrainingTree& t) {
  for (const auto& [folder, msgs] : t.folders) {
    // In Maildir++ the root itself is the INBOX, and every other folder is a directory below it
    // with a dot before its name.
    const fs::path dir = folder == "INBOX" ? root : root / ("." + folder);
    fs::create_directories(dir / "cur");
    fs::create_directories(dir / "new");
    for (size_t i = 0; i < msgs.size(); ++i)
      write_file(dir / "cur" / fmt::format("{}.{}:2,{}", 1500000000 + i, i, msgs[i].second), msgs[i].first);
  }
}

TEST_F(LocalImport, TrainingFromTheFilingCapsEachClass) {
  const std::string dest = account("tess");
  const fs::path root = fs::path(dir_.path()) / "md";
  // One junk message more than the default cap of 500: 501 are considered, 500 trained and 1
  // capped. The 3 ham are far below their own cap, so none of them is lost.
  write_training_maildir(root, training_tree(501));
  auto r = run({"import-local", "--maildir", root.string(), "--address", dest, "--rate", "0", "--train-spam",
                "--no-verify"},
               {{"TOLVIN_SPAM", "train"}});
  EXPECT_EQ(r.status, 1) << r.err;  // unverified
  Json tr = report_of(r)["training"];
  EXPECT_EQ(tr["spam"], 500);
  EXPECT_EQ(tr["spamConsidered"], 501);
  EXPECT_EQ(tr["capped"], 1);
  EXPECT_EQ(tr["ham"], 3);
  EXPECT_EQ(tr["hamConsidered"], 3);
  EXPECT_EQ(tr["already"], 0);
  EXPECT_EQ(tr["declined"], 0);
  // An ordered Json object compares its keys in sequence, so the kinds must be written here in the
  // order in which the report lists them.
  EXPECT_EQ(tr["byEvidence"], (Json{{"answered", 2}, {"archived", 1}, {"junk_folder", 500}}));
  EXPECT_NE(r.err.find("  spam corpus: trained 500 spam / 3 ham (answered=2, archived=1, junk_folder=500), 1 over the "
                       "per-account cap of 500\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("spam corpus: not requested"), std::string::npos);
}

TEST_F(LocalImport, TrainingTalliesEqualThoseOfTheImapCopy) {
  const TrainingTree t = training_tree(5);
  const fs::path root = fs::path(dir_.path()) / "md";
  write_training_maildir(root, t);
  // The same mail in dovecot, its folders named by their special use.
  const MailUser& user = source_user(10);
  for (const auto& [folder, msgs] : t.folders) {
    std::vector<Message> put_in;
    for (const auto& [body, letters] : msgs) {
      std::vector<std::string> flags;
      // Covers just the letters that training_tree() uses. A new letter there needs a line here,
      // or the two sources would no longer carry the same flags.
      for (char ch : letters) {
        if (ch == 'S') flags.push_back("\\Seen");
        if (ch == 'R') flags.push_back("\\Answered");
        if (ch == 'D') flags.push_back("\\Draft");
      }
      std::string crlf;
      // Mail travels over IMAP with CR LF line ends, while the maildir files have bare LF. The
      // stored bodies therefore differ between the two accounts, which is why only the training
      // block of the reports is compared.
      for (char ch : body) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
      put_in.push_back({flags, imap_date(1500000000), crlf});
    }
    server().append(user, folder, put_in);
  }
  const std::vector<std::string> training{"--train-spam", "--train-max-per-class", "4", "--train-ham-from-sent"};
  std::vector<std::string> local{"import-local", "--maildir", root.string(), "--address", account("tim"), "--rate", "0"};
  local.insert(local.end(), training.begin(), training.end());
  auto a = run(local, {{"TOLVIN_SPAM", "on"}});
  EXPECT_EQ(a.status, 0) << a.err;

  std::vector<std::string> imap{"run", "--source-host", "127.0.0.1", "--source-port", std::to_string(server().imap_port()),
                                "--no-tls", "--allow-plaintext", "--rate", "0", "--account", user.name + ":" + account("tom")};
  imap.insert(imap.end(), training.begin(), training.end());
  // Built by hand because run() has no way to pass standard input, from which the program reads
  // the source password.
  test_support::RunOptions o;
  o.env = env();
  o.env["TOLVIN_SPAM"] = "on";
  o.stdin_data = user.password + "\n";
  std::vector<std::string> argv{program()};
  argv.insert(argv.end(), imap.begin(), imap.end());
  auto b = test_support::run_to_end(argv, o);
  EXPECT_EQ(b.status, 0) << b.err;

  // Folders come in another order over IMAP; the caps bite only in Junk,
  // where every verdict has the same evidence.
  Json la = report_of(a)["training"], lb = report_of(b)["training"];
  EXPECT_EQ(la, lb);
  EXPECT_EQ(la["spam"], 4);
  EXPECT_EQ(la["spamConsidered"], 5);
  EXPECT_EQ(la["capped"], 1);
  // Answered twice in INBOX, one archived, one sent; the answered draft trains nothing.
  EXPECT_EQ(la["ham"], 4);
  EXPECT_EQ(la["byEvidence"], (Json{{"answered", 2}, {"archived", 1}, {"junk_folder", 4}, {"sent_folder", 1}}));
}

// The filter near the top of the file picks these tests by the name of this fixture for a second
// run under faults; a test that is moved to another fixture or renamed drops out of it.
class LocalCrash : public LocalImport {
 protected:
  // A Maildir++ INBOX of n messages, a third of them over the inline limit.
  std::vector<Expected> fill(const fs::path& root, int n) const {
    fs::create_directories(root / "cur");
    fs::create_directories(root / "new");
    std::vector<Expected> want;
    for (int i = 0; i < n; ++i) {
      // The first message is one byte over the inline limit, the smallest size that needs an
      // object. Sizes and seeds vary with i so that no two bodies are equal, since
      // expect_exactly_once() wants one reference per body.
      const size_t size = i % 3 == 0 ? kInline + 1 + static_cast<size_t>(i) * 7 : 300 + static_cast<size_t>(i) * 5;
      const std::string body = body_of_size(size, static_cast<uint32_t>(7000 + i));
      const int64_t date = 1400000000 + i * 61;
      write_file(root / "cur" / fmt::format("{}.m{}:2,{}", date, i, i % 2 ? "S" : ""), body);
      // Must mirror the file name written just above: the date is its leading number, and odd
      // messages carry the letter S. Message 3, for example, has kInline + 22 bytes, is seen and
      // is dated 1400000183.
      want.push_back({sha(body), body.size(), i % 2 ? std::set<std::string>{"\\Seen"} : std::set<std::string>{}, date});
    }
    return want;
  }
};

TEST_F(LocalCrash, KilledMidFolderThenRerunStoresEachMessageOnce) {
  const std::string dest = account("kira");
  const fs::path root = fs::path(dir_.path()) / "md";
  auto want = fill(root, 120);
  Coords c = coords(dest);
  {
    // Paced at 60 a second the import takes two seconds: killed once a
    // quarter of the folder is stored.
    test_support::ChildOptions o;
    o.env = env();
    o.capture_stdout = true;
    test_support::Child child(program(), {"import-local", "--maildir", root.string(), "--address", dest, "--rate", "60"},
                              o);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Polls the store from outside, as the child reports nothing before its end. A quarter of 120
    // is reached after about half a second, which leaves some 1.5 seconds in which the kill still
    // lands in the middle of the folder.
    while (store_->list_uids(c.tenant, c.account, "INBOX").size() < 30) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the import did not get going";
      std::this_thread::sleep_for(5ms);
    }
    child.kill_now();
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
  }
  // Counted only after wait() has returned, when the child can commit nothing more. An earlier
  // count could be too low, and the sums of the second run would not fit.
  const size_t at_kill = store_->list_uids(c.tenant, c.account, "INBOX").size();
  EXPECT_GE(at_kill, 30u);
  EXPECT_LT(at_kill, want.size());
  auto r = run({"import-local", "--maildir", root.string(), "--address", dest, "--rate", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  Json j = report_of(r);
  // Imported and skipped must add up to 120 exactly: a message stored without its mark would be
  // imported twice, and a mark without its message would be skipped and missing.
  EXPECT_EQ(j["migrated"], want.size() - at_kill);
  EXPECT_EQ(j["skippedExisting"], at_kill);
  expect_exactly_once(dest, "INBOX", "INBOX", want);
}

TEST_F(LocalCrash, LostCommitsStoreEachMessageOnce) {
  // One mbox file of 80 messages, a third of them over the inline limit.
  const std::string dest = account("lena");
  std::string file;
  std::vector<Expected> want;
  for (int i = 0; i < 80; ++i) {
    const size_t size = i % 3 == 0 ? kInline + 1 + static_cast<size_t>(i) * 7 : 300 + static_cast<size_t>(i) * 5;
    const std::string body = body_of_size(size, static_cast<uint32_t>(9000 + i)) + "\n";
    // The body ends with a line end of its own, and the blank line after it belongs to the file
    // format. The expected digest covers the first and not the second.
    file += "From x Mon Jan  1 00:00:00 2001\n" + body + "\n";
    want.push_back({sha(body), body.size(), {}, 978307200});
  }
  const fs::path box = fs::path(dir_.path()) / "box";
  write_file(box, file);
  // With this FoundationDB error the client cannot know whether its commit took effect. A plain
  // retry could store the message a second time, which the marks, counts and references compared
  // below would show.
  const std::string faults = "commit_unknown_result:0.05";
  auto r = run({"import-local", "--mbox", box.string(), "--address", dest, "--rate", "0"}, {}, faults);
  EXPECT_EQ(r.status, 0) << r.err;
  expect_exactly_once(dest, "INBOX", "INBOX", want);
  // The second run has the same faults and must change nothing: all 80 are skipped by their marks,
  // and the full comparison is made again to show that no count or reference has moved.
  r = run({"import-local", "--mbox", box.string(), "--address", dest, "--rate", "0"}, {}, faults);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(report_of(r)["migrated"], 0);
  EXPECT_EQ(report_of(r)["skippedExisting"], want.size());
  expect_exactly_once(dest, "INBOX", "INBOX", want);
}

}  // namespace
}  // namespace tolvin::migrate
