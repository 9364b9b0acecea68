// Findings, tallies, the run's totals and verdict, the training verdicts and
// the cell's settings read from the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "migrate/harness.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/migrate/cell.hpp"
#include "tolvin/migrate/report.hpp"
#include "tolvin/migrate/training.hpp"
#include "tolvin/programs/migrate_main.hpp"

namespace tolvin::migrate {
namespace {

// The program's own command line, read as the program reads it.
using programs::migrate_main::command_line;
using programs::migrate_main::training_options;

// The arguments begin with the subcommand; there is no program name in front.
core::Options parsed(const std::vector<std::string>& args) { return command_line().parse(args); }

using testing::EnvGuard;

// Three findings with fewer and fewer parts set, to show which parts of the line drop out when
// unset and which stay.
TEST(FindingLine, EveryPartInOrder) {
  // With only expected filled in, the line still prints the pair and leaves "actual=" empty; the
  // bare finding below, with neither set, prints no pair.
  Finding f = Finding::make(Discrepancy::FlagsMismatch, "a@x.co", "INBOX").dest("INBOX", 12);
  f.source_uid = 7;
  f.source_uidvalidity = 99;
  f.expected = "\\Seen";
  EXPECT_EQ(f.line(), "flags_mismatch a@x.co src=INBOX#7 dst=INBOX#12 expected=\\Seen actual=");

  // A destination without a UID prints the folder name with no "#", and the detail comes last, in
  // parentheses.
  Finding u = Finding::make(Discrepancy::UidValidityChanged, "a@x.co", "Work").dest("Work", std::nullopt);
  u.expected = "41";
  u.actual = "42";
  u.detail = "rebuilt";
  EXPECT_EQ(u.line(), "uidvalidity_changed a@x.co src=Work dst=Work expected=41 actual=42 (rebuilt)");
  // The line and the JSON spell this kind differently, uidvalidity_changed against
  // uid_validity_changed, so a search for one form does not find the other.
  EXPECT_EQ(json_name(u.kind), "uid_validity_changed");

  Finding bare = Finding::make(Discrepancy::FolderNotMigrated, "a@x.co", "F");
  EXPECT_EQ(bare.line(), "folder_not_migrated a@x.co src=F");
  EXPECT_FALSE(bare.source_uid || bare.source_uidvalidity || bare.dest_uid);
}

// The report is filled step by step, and each line() call shows which pieces appear once their
// counts are no longer zero.
TEST(TrainingLine, PiecesInOrder) {
  TrainingReport t;
  EXPECT_TRUE(t.empty());
  t.spam_considered = 4;
  EXPECT_TRUE(t.empty());  // considered counts do not count
  EXPECT_EQ(t.line(500), "trained 0 spam / 0 ham");
  // The cap in the text is the argument of line(), not part of the report: the same 5 capped
  // messages read "cap of 500" here and "cap of 10" below.
  t.capped = 5;
  EXPECT_EQ(t.line(500), "trained 0 spam / 0 ham, 5 over the per-account cap of 500");
  t.spam = 3;
  t.ham = 12;
  // Given out of name order on purpose, since the line must list the evidence sorted by name. The
  // counts 8 + 4 + 3 match the 15 trained messages, 3 spam and 12 ham.
  t.by_evidence = {{"sent_folder", 8}, {"answered", 4}, {"junk_folder", 3}};
  t.already = 2;
  t.declined = 1;
  t.declined_reason = "the classifier is off";
  EXPECT_EQ(t.line(10),
            "trained 3 spam / 12 ham (answered=4, junk_folder=3, sent_folder=8), 2 already known, "
            "5 over the per-account cap of 10, 1 DECLINED (the classifier is off)");
}

TEST(ReportRate, ShortestFormsInTheJsonAndTheSummary) {
  struct Case {
    double rate;
    std::string json, summary;
  };
  // The two forms part ways at the extremes. The JSON keeps ".0" on whole numbers and turns to an
  // exponent at 1e16 and 1e-7, while the summary writes plain digits throughout: 1e-25 becomes
  // "0.", 24 zeros and a 1.
  for (const Case& c : std::vector<Case>{
           {20, "20.0", "20"},
           {2.5, "2.5", "2.5"},
           {0, "0.0", "0"},
           {123456.789, "123456.789", "123456.789"},
           {0.00001, "0.00001", "0.00001"},
           {1e-7, "1e-7", "0.0000001"},
           {1.0 / 30000, "0.000033333333333333335", "0.000033333333333333335"},
           {1e15, "1000000000000000.0", "1000000000000000"},
           {1e16, "1e16", "10000000000000000"},
           {1.5e20, "1.5e20", "150000000000000000000"},
           {1e-25, "1e-25", "0." + std::string(24, '0') + "1"},
       }) {
    MigrationReport r;
    r.throttle.rate_per_sec = c.rate;
    const std::string json = to_json(r);
    // The line break, the indent and the trailing comma pin the whole member, so a longer number
    // that merely begins with the expected digits does not match.
    EXPECT_NE(json.find("\n    \"ratePerSec\": " + c.json + ",\n"), std::string::npos) << c.json << "\n" << json;
    // Exact comparison of doubles is intended: the shortest form must still read back as the very
    // same value, and 1.0 / 30000 would show a lost digit.
    EXPECT_EQ(nlohmann::json::parse(json)["throttle"]["ratePerSec"].get<double>(), c.rate) << c.json;
    EXPECT_NE(r.human_summary().find("  throttle: " + c.summary + " msg/s global,"), std::string::npos) << c.summary;
    EXPECT_EQ(std::stod(c.summary), c.rate) << c.summary;
  }
  MigrationReport r;
  // JSON has no infinity, so the member becomes null and the document still parses.
  r.throttle.rate_per_sec = std::numeric_limits<double>::infinity();
  EXPECT_NE(to_json(r).find("\"ratePerSec\": null,"), std::string::npos);
  // A job name holding the member's text is still the job's.
  r.job = "\"ratePerSec\": null";
  // The rate is still infinite here, so the real null member and its lookalike inside the job name
  // occur together; the name must come back unchanged.
  EXPECT_EQ(nlohmann::json::parse(to_json(r))["job"], r.job);
}

// One report is finalized again and again with small changes between, so each verdict depends on
// the state left by the steps before it.
TEST(Finalize, TotalsDiscrepanciesAndVerdict) {
  MigrationReport r;
  // An empty report passes when the argument is true; the same report with false ends "unverified"
  // rather than "fail".
  r.finalize(true);
  EXPECT_EQ(r.verdict, "pass");
  EXPECT_EQ(r.discrepancy_count, 0u);
  r.finalize(false);
  EXPECT_EQ(r.verdict, "unverified");

  AccountReport a;
  // The account adds up: 6 migrated and 4 skipped make the 10 source messages, and 10 are
  // verified. Two such accounts therefore pass, with totals of 20 and 12.
  a.source_messages = 10;
  a.verified = 10;
  a.migrated = 6;
  a.skipped_existing = 4;
  a.bytes = 1000;
  a.training.spam = 1;
  a.training.by_evidence["junk_folder"] = 1;
  a.training.declined_reason = "first";
  // A copy that differs in its declined reason alone. Counts are summed over the accounts, but the
  // total keeps the first reason.
  AccountReport b = a;
  b.training.declined_reason = "second";
  r.accounts = {a, b};
  r.finalize(true);
  EXPECT_EQ(r.source_messages, 20u);
  EXPECT_EQ(r.migrated, 12u);
  EXPECT_EQ(r.bytes, 2000u);
  EXPECT_EQ(r.training.spam, 2u);
  EXPECT_EQ(r.training.by_evidence.at("junk_folder"), 2u);
  EXPECT_EQ(r.training.declined_reason, "first");
  EXPECT_EQ(r.verdict, "pass");
  r.finalize(true);  // again: totals are recomputed, not added
  EXPECT_EQ(r.source_messages, 20u);
  EXPECT_EQ(r.training.spam, 2u);

  // An unverified message fails the run even without a discrepancy.
  r.accounts[1].verified = 9;
  // 19 of 20 messages are verified now.
  r.finalize(true);
  EXPECT_EQ(r.verdict, "fail");
  EXPECT_FALSE(r.findings_truncated);

  // An account error counts as one discrepancy with no finding behind it.
  r.accounts[1].verified = 10;
  // The verified count was put back to 10 first, so the error alone turns the verdict to "fail".
  r.accounts[1].error = "source: connect failed";
  r.finalize(true);
  EXPECT_EQ(r.discrepancy_count, 1u);
  EXPECT_TRUE(r.findings_truncated);
  EXPECT_EQ(r.verdict, "fail");
}

// Shows which signal wins when folder role, flags and options disagree, and when a message gives
// no training verdict.
TEST(TrainingVerdict, Table) {
  using store::SpamClass;
  TrainingOptions o;
  // Differs from the defaults in one option, so the two Sent rows, alike in role and flags, show
  // its effect alone.
  TrainingOptions sent = o;
  sent.ham_from_sent = true;
  struct Case {
    FolderRole role;
    std::vector<std::string> flags;
    const TrainingOptions* options;
    std::optional<training::Verdict> want;
  };
  // A junk keyword wins over the folder, even in Trash, but opposite keywords cancel out. One
  // leading "$" may precede a keyword, so "$$junk" is no match. \Answered means ham in Inbox and
  // Archive, in any letter case, yet in Junk it cancels the folder's spam verdict, as \Draft does.
  const std::vector<Case> cases = {
      {FolderRole::Inbox, {"$Junk"}, &o, training::Verdict{SpamClass::Spam, "junk_keyword"}},
      {FolderRole::Inbox, {"$Junk", "NotJunk"}, &o, std::nullopt},
      {FolderRole::Inbox, {"$$junk"}, &o, std::nullopt},
      {FolderRole::Inbox, {"$"}, &o, std::nullopt},
      {FolderRole::Inbox, {"nonjunk"}, &o, training::Verdict{SpamClass::Ham, "notjunk_keyword"}},
      {FolderRole::Junk, {"\\Answered"}, &o, std::nullopt},
      {FolderRole::Archive, {"\\answered"}, &o, training::Verdict{SpamClass::Ham, "answered"}},
      {FolderRole::Inbox, {"\\Answered"}, &o, training::Verdict{SpamClass::Ham, "answered"}},
      {FolderRole::Sent, {}, &o, std::nullopt},
      {FolderRole::Sent, {}, &sent, training::Verdict{SpamClass::Ham, "sent_folder"}},
      {FolderRole::Junk, {"\\Draft"}, &o, std::nullopt},
      {FolderRole::Trash, {"$Junk"}, &o, training::Verdict{SpamClass::Spam, "junk_keyword"}},
      {FolderRole::Trash, {}, &o, std::nullopt},
      {FolderRole::Drafts, {"\\Answered"}, &o, std::nullopt},
      {FolderRole::Junk, {}, &o, training::Verdict{SpamClass::Spam, "junk_folder"}},
      {FolderRole::Archive, {}, &o, training::Verdict{SpamClass::Ham, "archived"}},
      {FolderRole::Other, {"\\Seen"}, &o, std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(training::verdict(cases[i].role, cases[i].flags, *cases[i].options), cases[i].want) << i;
}

TEST(TrainingOptionsReader, RefusalsAndCap) {
  {
    // The variable is unset for this block; the braces end the guard before the next block sets
    // its own value.
    EnvGuard spam("TOLVIN_SPAM", std::nullopt);
    try {
      training_options(parsed({"run", "--train-spam"}));
      // Reached only when the call above did not throw, so a missing refusal fails the test.
      ADD_FAILURE() << "not refused";
    } catch (const tolvin::Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "--train-spam needs the classifier switched on in THIS process: set TOLVIN_SPAM=train (or on). It "
                "reads \"off\", so every training call would be declined and the run would report a corpus of "
                "nothing");
    }
    try {
      training_options(parsed({"run", "--train-ham-from-sent"}));
      ADD_FAILURE() << "not refused";
    } catch (const tolvin::Error& e) {
      EXPECT_EQ(std::string(e.what()), "--train-ham-from-sent does nothing on its own; it widens --train-spam");
    }
    // With no training flag the classifier being off is no obstacle, and the options equal the
    // defaults.
    EXPECT_EQ(training_options(parsed({"run"})), TrainingOptions{});
  }
  {
    // An unrecognised value is refused like an unset one. The message quotes it as it was given,
    // with the leading space kept and the tab shown as a backslash and a t.
    EnvGuard spam("TOLVIN_SPAM", " nope\t");
    try {
      training_options(parsed({"run", "--train-spam"}));
      ADD_FAILURE() << "not refused";
    } catch (const tolvin::Error& e) {
      EXPECT_NE(std::string(e.what()).find("It reads \" nope\\t\","), std::string::npos) << e.what();
    }
  }
  // "observe" is accepted too, although the refusal text names just train and on.
  EnvGuard spam("TOLVIN_SPAM", "observe");
  TrainingOptions o = training_options(parsed({"run", "--train-spam", "--train-ham-from-sent", "--train-max-per-class", "7"}));
  EXPECT_TRUE(o.train_spam && o.ham_from_sent);
  EXPECT_EQ(o.max_per_class, 7u);
}

// Blanks and letter case do not matter. An unknown word such as "yes" gives Off without an error,
// as a null pointer does.
TEST(CellSettings, SpamMode) {
  EXPECT_EQ(spam_mode_setting(" On "), store::SpamMode::Enforce);
  EXPECT_EQ(spam_mode_setting("TRAIN"), store::SpamMode::Observe);
  EXPECT_EQ(spam_mode_setting("yes"), store::SpamMode::Off);
  EXPECT_EQ(spam_mode_setting(nullptr), store::SpamMode::Off);
}

}  // namespace
}  // namespace tolvin::migrate
