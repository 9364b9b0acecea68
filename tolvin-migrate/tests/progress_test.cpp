// The progress lines of a run, driven by a clock the test moves: when they
// come, what they count and what they estimate.
#include <gtest/gtest.h>

#include "tolvin/core/log.hpp"
#include "tolvin/migrate/progress.hpp"

namespace tolvin::migrate {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

class Progress : public ::testing::Test {
 protected:
  Time now_ = Time{} + 1000s;
  RunProgress::Clock clock() {
    return [this] { return now_; };
  }
  static std::string field(const log::Event& e, const char* name) {
    const std::string* v = e.value_of(name);
    return v ? *v : "<none>";
  }
};

TEST_F(Progress, LinesComeAtMostEveryTenSecondsAndAtEachFolderEnd) {
  log::Capture events;
  RunProgress run(1, true, false, false, clock());
  AccountProgress& a = run.account(0, "anna@x.example");
  a.planned({{"INBOX", 300}, {"Sent", 100}});
  auto started = events.with_message("account started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(field(started[0], "account"), "anna@x.example");
  EXPECT_EQ(field(started[0], "folders"), "2");
  EXPECT_EQ(field(started[0], "messages"), "400");

  a.folder_started(Phase::Copy, "INBOX", 300);
  // 20 messages a second, in many steps: one line in 10 s.
  for (int s = 1; s <= 15; ++s) {
    now_ += 500ms;
    a.advance(10, 1000);
    now_ += 500ms;
    a.advance(10, 1000);
  }
  auto lines = events.with_message("copying");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(field(lines[0], "folder"), "INBOX");
  EXPECT_EQ(field(lines[0], "messages"), "200/400");
  EXPECT_EQ(field(lines[0], "bytes"), "20.0kB");
  EXPECT_EQ(field(lines[0], "rate"), "20.0msg/s");
  // 200 left at 20 a second.
  EXPECT_EQ(field(lines[0], "eta_account"), "10s");
  EXPECT_EQ(field(lines[0], "eta_run"), "10s");

  a.advance(100);
  a.folder_done();
  auto ends = events.with_message("folder copied");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(field(ends[0], "messages"), "400/400");
  EXPECT_EQ(field(ends[0], "eta_account"), "0s");
}

TEST_F(Progress, AFolderThatHoldsOtherThanPlannedAndARetryCountRight) {
  log::Capture events;
  RunProgress run(1, true, true, false, clock());
  AccountProgress& a = run.account(0, "ben@x.example");
  a.planned({{"INBOX", 100}, {"Odd", std::nullopt}});
  EXPECT_EQ(field(events.with_message("account started")[0], "uncounted_folders"), "1");
  a.folder_started(Phase::Copy, "INBOX", 100);
  now_ += 1s;
  a.advance(40);
  // The first attempt failed: the second one counts from the folder's start.
  a.folder_started(Phase::Copy, "INBOX", 100);
  now_ += 1s;
  a.advance(100);
  a.folder_done();
  a.folder_started(Phase::Copy, "Odd", 50);
  now_ += 1s;
  a.advance(50);
  a.folder_done();
  auto copied = events.with_message("folder copied");
  ASSERT_EQ(copied.size(), 2u);
  EXPECT_EQ(field(copied[0], "messages"), "100/100");
  // Odd held 50 when it was examined: the total follows.
  EXPECT_EQ(field(copied[1], "messages"), "150/150");
  // Copy and verification: 150 of 300 passes done in 3 s.
  EXPECT_EQ(field(copied[1], "eta_account"), "3s");

  a.folder_started(Phase::Verify, "INBOX", 100);
  now_ += 2s;
  a.advance(100, 5000);
  a.folder_done();
  auto verified = events.with_message("folder verified");
  ASSERT_EQ(verified.size(), 1u);
  EXPECT_EQ(field(verified[0], "messages"), "100/150");
  EXPECT_EQ(field(verified[0], "rate"), "50.0msg/s");
  EXPECT_EQ(field(verified[0], "bytes"), "5.0kB");
}

TEST_F(Progress, TheRunEstimateTakesTheAccountsNotPlannedYetAsTheAverage) {
  log::Capture events;
  RunProgress run(3, true, false, false, clock());
  AccountProgress& a = run.account(0, "a@x.example");
  AccountProgress& b = run.account(1, "b@x.example");
  a.planned({{"INBOX", 100}});
  b.planned({{"INBOX", 300}});
  a.folder_started(Phase::Copy, "INBOX", 100);
  now_ += 10s;
  a.advance(100);
  a.folder_done();
  // Planned: 400, one more account taken as 200; 100 done in 10 s.
  auto line = events.with_message("folder copied").back();
  EXPECT_EQ(field(line, "eta_account"), "0s");
  EXPECT_EQ(field(line, "eta_run"), "50s");

  AccountReport done;
  done.source_messages = done.migrated = 100;
  a.finished(done, "unverified");
  auto end = events.with_message("account done");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(field(end[0], "account"), "a@x.example");
  EXPECT_EQ(field(end[0], "migrated"), "100");
  EXPECT_EQ(field(end[0], "verdict"), "unverified");
  EXPECT_EQ(field(end[0], "took"), "10s");
  EXPECT_EQ(end[0].level, log::Level::Info);

  // An account that failed before it was planned ends without a share of
  // the run, and its line says why.
  AccountReport failed;
  failed.error = "source: LOGIN failed: NO [AUTHENTICATIONFAILED] Authentication failed.";
  run.account(2, "c@x.example").finished(failed, "fail");
  end = events.with_message("account done");
  ASSERT_EQ(end.size(), 2u);
  EXPECT_EQ(end[1].level, log::Level::Warn);
  EXPECT_EQ(field(end[1], "discrepancies"), "1");
  EXPECT_EQ(field(end[1], "error"), failed.error);
  now_ += 10s;
  b.folder_started(Phase::Copy, "INBOX", 300);
  b.advance(150);
  b.folder_done();
  // 250 of the 400 left to do are done in 20 s.
  EXPECT_EQ(field(events.with_message("folder copied").back(), "eta_run"), "12s");
}

TEST(ProgressText, DurationsAndSizes) {
  using std::chrono::seconds;
  EXPECT_EQ(progress::duration_text(std::nullopt), "?");
  EXPECT_EQ(progress::duration_text(seconds(59)), "59s");
  EXPECT_EQ(progress::duration_text(seconds(725)), "12m05s");
  EXPECT_EQ(progress::duration_text(seconds(3 * 3600 + 7 * 60 + 59)), "3h07m");
  EXPECT_EQ(progress::bytes_text(999), "999B");
  EXPECT_EQ(progress::bytes_text(52400000), "52.4MB");
  EXPECT_EQ(progress::bytes_text(999960), "1.0MB");
  EXPECT_EQ(progress::bytes_text(1200000000), "1.20GB");
  EXPECT_EQ(progress::eta(0, 10, seconds(5)), std::nullopt);
  EXPECT_EQ(progress::eta(5, 0, seconds(0)), seconds(0));
  EXPECT_EQ(progress::eta(10, 30, seconds(5)), seconds(15));
}

}  // namespace
}  // namespace tolvin::migrate
