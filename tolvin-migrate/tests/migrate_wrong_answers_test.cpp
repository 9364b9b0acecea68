// tolvin-migrate run as a program against a scripted IMAP server whose
// answers cannot be right: a body shorter than the size it announced, a
// listing that leaves out a message its EXAMINE counts, a new UIDVALIDITY on
// every EXAMINE. Nothing wrong is stored, each wrong answer is a finding,
// and a source that only renumbers passes with nothing copied twice.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "migrate/peer.hpp"
#include "program_fixture.hpp"

namespace tolvin::migrate {
namespace {

using namespace testing;

// One message as the scripted server answers for it. The last two members have defaults, so a test
// spells out only the fault it wants: {2, "", 44} is an empty body announced as 44 bytes, and a
// trailing false hides the message.
struct Held {
  uint64_t uid;
  std::string body;
  std::optional<uint64_t> announced;  // RFC822.SIZE when it is not the body's length
  bool listed = true;                 // whether UID FETCH lists it
};

// One INBOX, served to as many connections as the program opens. Each
// EXAMINE takes its UIDVALIDITY from uidvalidity(n), n counting EXAMINEs.
struct Mailbox {
  // The position here gives the IMAP sequence number, counted from 1. Tests declare the Mailbox
  // before the peer whose handler refers to it, so it outlives that handler.
  std::vector<Held> messages;
  std::function<uint64_t(size_t)> uidvalidity = [](size_t) { return uint64_t{7}; };
  size_t examines = 0;
  size_t body_fetches = 0;
};

// Expands a UID set in the order written, keeping repeats: "2,5:7" becomes 2, 5, 6, 7. Each bound
// must be a number, since std::stoull throws on "*", and a range whose first bound is the higher
// yields nothing.
std::vector<uint64_t> uids_of(std::string_view set) {
  std::vector<uint64_t> out;
  size_t at = 0;
  while (at < set.size()) {
    size_t comma = set.find(',', at);
    std::string_view part = set.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    size_t colon = part.find(':');
    const uint64_t lo = std::stoull(std::string(part.substr(0, colon)));
    const uint64_t hi = colon == std::string_view::npos ? lo : std::stoull(std::string(part.substr(colon + 1)));
    for (uint64_t u = lo; u <= hi; ++u) out.push_back(u);
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return out;
}

// Answers one connection until the client hangs up or logs out. The state that must outlast a
// connection, such as the EXAMINE count, lives in box, so a later connection carries on from it.
void serve(PeerConn& p, Mailbox& box) {
  p.serve_login();
  // Derived from the UID alone, so the listing and the body fetch agree on it, and so do later
  // runs: UID 3 is always 00:00:03.
  auto date = [](uint64_t uid) { return fmt::format("01-Jan-2021 00:00:{:02} +0000", uid % 60); };
  // Used for RFC822.SIZE in both kinds of FETCH answer, so a wrong size is announced consistently.
  auto size_of = [](const Held& m) { return m.announced.value_or(m.body.size()); };
  for (;;) {
    auto line = p.line();
    if (!line) return;
    const std::string tag = line->substr(0, line->find(' '));
    const std::string rest = line->substr(tag.size() + 1);
    if (rest.starts_with("LIST")) {
      p.send("* LIST (\\HasNoChildren) \"/\" INBOX\r\n");
      p.ok(tag);
    } else if (rest.starts_with("EXAMINE")) {
      // EXISTS counts hidden messages too, which is what makes a listing fall short of it. UIDNEXT
      // is one past the highest UID, or 1 for an empty mailbox.
      uint64_t top = 0;
      for (const Held& m : box.messages) top = std::max(top, m.uid);
      p.send(fmt::format("* {} EXISTS\r\n* OK [UIDVALIDITY {}] v\r\n* OK [UIDNEXT {}] n\r\n", box.messages.size(),
                         box.uidvalidity(box.examines++), top + 1));
      p.ok(tag, "[READ-ONLY] done");
    } else if (rest.starts_with("UID FETCH") && rest.find("BODY.PEEK[]") != std::string::npos) {
      // "UID FETCH " is 10 characters long, so the set runs from there to the next space: "UID
      // FETCH 1,3 (..." gives "1,3".
      const std::string set = rest.substr(10, rest.find(' ', 10) - 10);
      // Counts commands, not messages: a fetch of three bodies in one set adds one.
      ++box.body_fetches;
      for (uint64_t uid : uids_of(set))
        for (size_t seq = 1; seq <= box.messages.size(); ++seq) {
          const Held& m = box.messages[seq - 1];
          if (m.uid != uid || !m.listed) continue;
          // The literal's length is the body's real length even when RFC822.SIZE is not. The reply
          // therefore stays well formed, and the client sees a wrong size rather than a broken
          // stream: UID 2 of the first test sends 44 and {0}.
          p.send(fmt::format("* {} FETCH (UID {} FLAGS (\\Seen) INTERNALDATE \"{}\" RFC822.SIZE {} BODY[] {{{}}}\r\n{})\r\n",
                             seq, uid, date(uid), size_of(m), m.body.size(), m.body));
        }
      p.ok(tag);
    } else if (rest.starts_with("UID FETCH")) {
      // Takes a single range of numbers, not a comma list. Without a colon, find gives npos, and
      // npos + 1 wraps to 0, so both bounds become the same UID.
      const std::string range = rest.substr(10, rest.find(' ', 10) - 10);
      const uint64_t lo = std::stoull(range.substr(0, range.find(':')));
      const uint64_t hi = std::stoull(range.substr(range.find(':') + 1));
      size_t seq = 0;
      for (const Held& m : box.messages) {
        // Advanced before the filter, so a hidden message still uses up its number: with UID 2
        // left out, UID 3 is listed as sequence 3.
        ++seq;
        if (m.uid < lo || m.uid > hi || !m.listed) continue;
        p.send(fmt::format("* {} FETCH (UID {} FLAGS (\\Seen) INTERNALDATE \"{}\" RFC822.SIZE {})\r\n", seq, m.uid,
                           date(m.uid), size_of(m)));
      }
      p.ok(tag);
    } else if (rest.starts_with("LOGOUT")) {
      p.send("* BYE bye\r\n");
      p.ok(tag);
      return;
    } else {
      // Any other command succeeds without data, so the client can send extras the script has no
      // answer for.
      p.ok(tag);
    }
  }
}

class WrongAnswers : public Program {
 protected:
  struct Outcome {
    int status = 0;
    std::string err;
    nlohmann::json report;
    std::vector<nlohmann::json> findings;
  };
  Outcome run_against(const ScriptedPeer& peer, const std::string& dest) {
    const std::string report = dir_.path() + "/report.json", findings = dir_.path() + "/findings.jsonl";
    auto r = run({"run", "--source-host", "127.0.0.1", "--source-port", std::to_string(peer.port()), "--no-tls",
                  "--allow-plaintext", "--rate", "0", "--max-retries", "1", "--account", "peeruser:" + dest,
                  "--report", report, "--findings", findings},
                 "peer-password\n");
    Outcome o;
    o.status = r.status;
    o.err = r.err;
    o.report = nlohmann::json::parse(read_file(report));
    std::istringstream in(read_file(findings));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) o.findings.push_back(nlohmann::json::parse(line));
    return o;
  }
  // Asks the store directly, so the tests need not rely on the program's own counts.
  size_t held(const std::string& dest) const {
    Coords c = coords(dest);
    return store_->list_uids(c.tenant, c.account, "INBOX").size();
  }
};

TEST_F(WrongAnswers, ABodyOfAnotherLengthThanAnnouncedIsReadAgainAndNeverStored) {
  const std::string dest = account("short");
  Mailbox box;
  box.messages = {{1, body_of_size(300, 1), {}}, {2, "", 44}, {3, body_of_size(310, 3), {}}};
  ScriptedPeer peer([&](PeerConn& p, size_t) { serve(p, box); }, 2);
  Outcome o = run_against(peer, dest);
  EXPECT_EQ(peer.finish(), "");
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.report["verdict"], "fail");
  ASSERT_EQ(o.findings.size(), 2u) << o.err;
  EXPECT_EQ(o.findings[0]["kind"], "unreadable_at_source");
  EXPECT_EQ(o.findings[0]["sourceUid"], 2);
  EXPECT_EQ(o.findings[0]["expected"], "44");
  EXPECT_EQ(o.findings[0]["actual"], "0");
  EXPECT_EQ(o.findings[1]["kind"], "message_count_mismatch");
  EXPECT_EQ(o.report["discrepancyCount"], 2);
  EXPECT_EQ(o.report["migrated"], 2);
  EXPECT_NE(o.err.find("the source sent a body of another length than it announced, also when read again; not "
                       "taken"),
            std::string::npos)
      << o.err;
  // The copy and the verification each read it twice; the empty body was
  // never stored.
  EXPECT_EQ(box.body_fetches, 4u);
  // The bad message does not hold back its neighbours: UIDs 1 and 3 are stored.
  EXPECT_EQ(held(dest), 2u);
}

TEST_F(WrongAnswers, AListingShortOfExistsIsAFindingWithBothCounts) {
  const std::string dest = account("hidden");
  Mailbox box;
  box.messages = {{1, body_of_size(300, 11), {}}, {2, body_of_size(320, 12), {}, false}, {3, body_of_size(340, 13), {}}};
  ScriptedPeer peer([&](PeerConn& p, size_t) { serve(p, box); }, 2);
  Outcome o = run_against(peer, dest);
  EXPECT_EQ(peer.finish(), "");
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.report["verdict"], "fail");
  ASSERT_EQ(o.findings.size(), 1u) << o.err;
  EXPECT_EQ(o.findings[0]["kind"], "source_count_mismatch");
  EXPECT_EQ(o.findings[0]["sourceFolder"], "INBOX");
  EXPECT_EQ(o.findings[0]["expected"], "3");
  EXPECT_EQ(o.findings[0]["actual"], "2");
  EXPECT_NE(o.err.find("the source counts 3 messages in \"INBOX\" (EXISTS) but lists 2 UIDs"), std::string::npos)
      << o.err;
  EXPECT_EQ(held(dest), 2u);
}

TEST_F(WrongAnswers, ANewUidvalidityOnEveryExamineStillPassesAndCopiesNothingTwice) {
  const std::string dest = account("renumbered");
  Mailbox box;
  // n is the count before the increment, so the first EXAMINE gets 1000 and the next 1001. The
  // count runs on into the second round, which never sees an earlier value again.
  box.uidvalidity = [](size_t n) { return uint64_t{1000} + n; };
  for (uint64_t uid = 1; uid <= 4; ++uid) box.messages.push_back({uid, body_of_size(280 + uid, 20 + uid), {}});
  ScriptedPeer peer([&](PeerConn& p, size_t) { serve(p, box); }, 4);
  for (int round = 0; round < 2; ++round) {
    Outcome o = run_against(peer, dest);
    EXPECT_EQ(o.status, 0) << round << o.err;
    EXPECT_EQ(o.report["verdict"], "pass") << round;
    EXPECT_EQ(o.report["verified"], 4) << round;
    EXPECT_EQ(o.report["discrepancyCount"], 0) << round;
    EXPECT_EQ(o.report["migrated"], round == 0 ? 4 : 0) << round;
    for (const auto& f : o.findings) EXPECT_EQ(f["kind"], "uid_validity_changed") << f.dump();
    // Even the first round must report a change, although nothing was copied before it.
    EXPECT_FALSE(o.findings.empty()) << round;
  }
  // Called only after the loop, because both rounds talk to the same peer.
  EXPECT_EQ(peer.finish(), "");
  EXPECT_EQ(held(dest), 4u);
}

}  // namespace
}  // namespace tolvin::migrate
