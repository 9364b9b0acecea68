// The engine's pure pieces: option readers over the declared command line, resume marks, flag rules, the
// throttle and the body batches.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "tolvin/core/program.hpp"
#include "tolvin/migrate/resume.hpp"
#include "tolvin/migrate/throttle.hpp"
#include "tolvin/programs/migrate_main.hpp"
#include "tolvin/store/codec.hpp"

namespace tolvin::migrate {
namespace {

using namespace std::chrono_literals;

// The program's own command line, read as the program reads it.
using programs::migrate_main::command_line;
using programs::migrate_main::throttle_config;

// Parsing already rejects bad values, so core::Usage leaves this helper before a reader such as
// number_or or throttle_config runs. A test that expects a good line fails if that happens.
core::Options parsed(const std::vector<std::string>& args) { return command_line().parse(args); }

// Whether the program refuses the command line (status 2) before doing anything.
bool refused(const std::vector<std::string>& args) {
  // Only core::Usage is caught. Any other exception type leaves the helper and fails the test, so
  // a crash in parsing can't pass for a refusal.
  try {
    parsed(args);
  } catch (const core::Usage& u) {
    return u.status == 2;
  }
  // Reached when the line parsed, which means it was accepted.
  return false;
}

TEST(OptionReaders, NumbersReadWholeOrTheLineIsRefused) {
  // A leading plus is part of a valid number. The fallback 7 differs from each expected value
  // here, so a reader that ignored the argument would be noticed.
  EXPECT_EQ(parsed({"run", "--uid-window", "+42"}).number_or("--uid-window", 7), 42u);
  EXPECT_EQ(parsed({"run", "--max-message-bytes", "18446744073709551615"}).number_or("--max-message-bytes", 7),
            UINT64_MAX);
  EXPECT_EQ(parsed({"run", "--max-message-bytes=5"}).number_or("--max-message-bytes", 7), 5u);  // the joined form
  EXPECT_TRUE(refused({"run", "--max-message-bytes=5x"}));
  EXPECT_EQ(parsed({"run"}).number_or("--uid-window", 9), 9u);
  // Each text is refused as a whole; no leading digits are salvaged from "42k" or "4 2".
  // 18446744073709551616 is one more than UINT64_MAX, so it must be refused and not wrap to 0.
  for (const char* text : {"-42", "", "+", "-", "4 2", "0x10", "42k", "18446744073709551616", "++1"})
    EXPECT_TRUE(refused({"run", "--max-message-bytes", text})) << text;
  EXPECT_TRUE(refused({"run", "--rate"}));  // last argument: no value
}

TEST(OptionReaders, RepeatableOptionsKeepEveryValueOthersOnlyOne) {
  const core::Options args = parsed({"run", "--exclude", "A", "--dry-run", "--exclude", "B"});
  // For a repeated option, text gives the last value, while texts gives all of them in command
  // line order.
  EXPECT_EQ(args.text("--exclude"), "B");
  EXPECT_EQ(args.texts("--exclude"), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(args.flag("--dry-run"));
  EXPECT_FALSE(args.flag("--repair"));
  // An absent option is nullopt, which keeps it distinct from an option given with an empty value.
  EXPECT_EQ(args.text("--job"), std::nullopt);
  EXPECT_TRUE(refused({"run", "--job", "a", "--job", "b"}));
  // The first --exclude has its value, but that doesn't excuse the second one, which ends the line
  // without any.
  EXPECT_TRUE(refused({"run", "--exclude", "A", "--exclude"}));
  EXPECT_TRUE(refused({"run", "--note", "x"}));  // an option of phase and rollback only
  EXPECT_TRUE(refused({"phase", "--dry-run"}));  // phase has no dry run: it would do the real thing
  EXPECT_TRUE(refused({"run", "--Exclude", "A"}));
}

TEST(ResumeMarks, WorkedExampleAndForms) {
  EXPECT_EQ(resume::folder_hash("default", "INBOX"), "3fd40cbcb2e578bb");
  // The mark is a kind, the folder hash, then two numbers as 16 hex digits each, zero-padded: 42
  // is 2a. The fixed width makes the folder prefix a true string prefix of each mark under it.
  EXPECT_EQ(resume::token("default", "INBOX", 1, 42), "m1:3fd40cbcb2e578bb:0000000000000001:000000000000002a");
  EXPECT_EQ(resume::folder_prefix("default", "INBOX", 1), "m1:3fd40cbcb2e578bb:0000000000000001:");
  // The last field is the first 32 hex digits of the SHA-256 of "abc", so a local id of any length
  // gives a field of the same size.
  EXPECT_EQ(resume::local_token("default", "INBOX", "abc"), "l1:3fd40cbcb2e578bb:ba7816bf8f01cfea414140de5dae2223");
  EXPECT_EQ(resume::local_folder_prefix("default", "INBOX"), "l1:3fd40cbcb2e578bb:");
  // The kind with its colon, 16 hash digits and another colon take 20 characters, so the text from
  // position 20 is the two numbers. With them the whole is 20 + 16 + 1 + 16 = 53.
  EXPECT_EQ(resume::token("j", "f", UINT64_MAX, UINT64_MAX).substr(20), "ffffffffffffffff:ffffffffffffffff");
  EXPECT_EQ(resume::token("j", "f", 1, 1).size(), 53u);
  // The 00 separator keeps job and folder apart.
  EXPECT_NE(resume::folder_hash("ab", "c"), resume::folder_hash("a", "bc"));
}

TEST(ResumeMarks, FolderRecordsNameTheirFolderWhenItFits) {
  // Skips the three characters "f1:" and takes the 16 digits of the job hash, so the expectations
  // below need no literal for it.
  const std::string job_hash = resume::folder_records_prefix("default").substr(3, 16);
  EXPECT_EQ(resume::folder_records_prefix("default"), "f1:" + job_hash + ":");
  const std::string plain = resume::folder_record("default", "INBOX", false);
  // After the job hash come the folder hash, a one-letter state that is c for an unpinned folder,
  // and the name's bytes in hex: 49 4e 42 4f 58 is INBOX.
  EXPECT_EQ(plain, "f1:" + job_hash + ":3fd40cbcb2e578bb:c:494e424f58");
  auto r = resume::folder_record_of(plain);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->folder_hash, "3fd40cbcb2e578bb");
  EXPECT_FALSE(r->pinned);
  EXPECT_EQ(r->name, std::optional<std::string>("INBOX"));
  // Any bytes of a name come back; one too long for a token is left out.
  const std::string odd = "Entw\xC3\xBCrfe/\x01";
  r = resume::folder_record_of(resume::folder_record("default", odd, true));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->pinned);
  EXPECT_EQ(r->name, std::optional<std::string>(odd));
  // These lengths straddle the limit of 200. The part before the name is 39 characters and each
  // name byte takes two, so 80 bytes give 199 and 81 would give 201.
  for (size_t len : {80u, 81u}) {
    const std::string name(len, 'n');
    const std::string token = resume::folder_record("default", name, false);
    EXPECT_LE(token.size(), 200u);
    r = resume::folder_record_of(token);
    ASSERT_TRUE(r) << len;
    // The hash survives even when the name is left out, so the folder can still be matched by
    // hashing a known name.
    EXPECT_EQ(r->folder_hash, resume::folder_hash("default", name));
    EXPECT_EQ(r->name, len == 80 ? std::optional<std::string>(name) : std::nullopt) << len;
  }
  // In order: cut just before the colon that follows the state letter, an odd number of hex digits
  // in the name, an unknown state letter, and a mark of another kind.
  for (const std::string& bad : {plain.substr(0, 38), plain + "0", "f1:" + job_hash + ":3fd40cbcb2e578bb:x:",
                                std::string("m1:3fd40cbcb2e578bb:0000000000000001:000000000000002a")})
    EXPECT_FALSE(resume::folder_record_of(bad)) << bad;
}

TEST(ResumeMarks, UidOfToken) {
  struct Case {
    const char* token;
    std::optional<uint64_t> uid;
  };
  // Only the text after the last colon counts, or the whole token if it has none: "abc" is hex for
  // 2748. The middle fields aren't checked. Digits may be of either case with an optional plus,
  // and a value over 64 bits, such as 1 followed by 16 zeros, gives nullopt.
  for (const Case& c : {Case{"m1:3fd40cbcb2e578bb:0000000000000001:000000000000002A", 42},
                        {"m1:x:1:000000000000002a", 42},
                        {"abc", 2748},
                        {"m1:a:b:", std::nullopt},
                        {"l1:3fd40cbcb2e578bb:ba7816bf8f01cfea414140de5dae2223", std::nullopt},
                        {"m1:a:b:10000000000000000", std::nullopt},
                        {"m1:a:b:+ff", 255},
                        {"m1:a:b:+", std::nullopt},
                        {"m1:a:b:-1", std::nullopt},
                        {"m1:a:b:12 ", std::nullopt},
                        {"m1:a:b:ffffffffffffffff", UINT64_MAX}}) {
    EXPECT_EQ(resume::uid_of_token(c.token), c.uid) << c.token;
  }
}

TEST(StorableFlags, DropsRecentReportsTheUnstorableAndCollapsesRepeats) {
  // The Recent flag, in any case, ends up in neither list, and an exact repeat is dropped without
  // a report. Flags that can't be stored are returned for reporting.
  SplitFlags s = storable_flags({"\\Seen", "\\RECENT", "\\Seen", "", "a b", "$Forwarded"});
  EXPECT_EQ(s.storable, (std::vector<std::string>{"\\Seen", "$Forwarded"}));
  EXPECT_EQ(s.unstorable, (std::vector<std::string>{"", "a b"}));

  // Case differs, bytes differ: both stay.
  EXPECT_EQ(storable_flags({"\\Seen", "\\seen"}).storable, (std::vector<std::string>{"\\Seen", "\\seen"}));
  // Control and Unicode white space inside a flag.
  EXPECT_EQ(storable_flags({"a\tb", "a\x01", "a\xC2\xA0z", "a\xE3\x80\x80z", "ok"}).unstorable.size(), 4u);

  std::vector<std::string> many;
  // Makes k0 to k64, one over the cap of 64 flags. The first 64 are kept in order and the last is
  // reported.
  for (int i = 0; i < 65; ++i) many.push_back("k" + std::to_string(i));
  SplitFlags m = storable_flags(many);
  EXPECT_EQ(m.storable.size(), 64u);
  EXPECT_EQ(m.unstorable, (std::vector<std::string>{"k64"}));

  EXPECT_EQ(storable_flags({std::string(64, 'x')}).storable.size(), 1u);
  EXPECT_EQ(storable_flags({std::string(65, 'x')}).unstorable.size(), 1u);
}

TEST(StorableFlags, WhatItKeepsAlwaysPassesTheStoreCheck) {
  // Whatever the store refuses is reported instead of failing the append.
  std::vector<std::string> odd = {"(\\Seen", "a\"b", "x)", "{5}", "\\\\", "a%*", "]", "\\Seen", "$Label1"};
  SplitFlags s = storable_flags(odd);
  // The input has no repeats and no Recent flag, the two things dropped without a report, so the
  // two lists together must account for each flag.
  EXPECT_EQ(s.storable.size() + s.unstorable.size(), odd.size());
  EXPECT_NO_THROW(store::validate_flags(s.storable));
  // Without these two checks, a filter that rejected everything would pass the test.
  EXPECT_NE(std::find(s.storable.begin(), s.storable.end(), "\\Seen"), s.storable.end());
  EXPECT_NE(std::find(s.storable.begin(), s.storable.end(), "$Label1"), s.storable.end());
}

TEST(FlagsEqual, IgnoresRecentSystemFlagCaseAndRepeats) {
  // Case is ignored for the backslash flag but not for the keyword, as the next check shows. This
  // is looser than storable_flags, which keeps both \Seen and \seen.
  EXPECT_TRUE(flags_equal({"\\Seen", "Work"}, {"\\SEEN", "Work", "\\Recent", "Work"}));
  EXPECT_FALSE(flags_equal({"work"}, {"Work"}));
  EXPECT_TRUE(flags_equal({"\\Recent"}, {}));
  EXPECT_FALSE(flags_equal({"\\Seen"}, {}));
}

TEST(ThrottleConfigReader, DefaultsBoundsAndRefusals) {
  EXPECT_EQ(throttle_config(parsed({"run"})), ThrottleConfig{});
  struct Case {
    std::vector<std::string> args;
    ThrottleConfig want;
  };
  // Starts from the defaults and changes one field. Comparing whole configs then also shows that
  // the option left the other fields alone.
  auto with = [](auto f) {
    ThrottleConfig c;
    f(c);
    return c;
  };
  // Readable numbers outside a range are moved to its nearest end, so a concurrency of 0 becomes 1
  // and 100 becomes 64. Zero stays as it is for the rate and for retries.
  const std::vector<Case> cases = {
      {{"--rate", "0"}, with([](ThrottleConfig& c) { c.rate = 0; })},
      {{"--rate", "0.5"}, with([](ThrottleConfig& c) { c.rate = 0.5; })},
      {{"--rate", "+2.5e1"}, with([](ThrottleConfig& c) { c.rate = 25; })},
      {{"--account-concurrency", "0"}, with([](ThrottleConfig& c) { c.account_concurrency = 1; })},
      {{"--account-concurrency", "100"}, with([](ThrottleConfig& c) { c.account_concurrency = 64; })},
      {{"--account-concurrency", "+3"}, with([](ThrottleConfig& c) { c.account_concurrency = 3; })},
      {{"--body-batch", "1000"}, with([](ThrottleConfig& c) { c.body_batch = 256; })},
      {{"--batch-bytes", "1"}, with([](ThrottleConfig& c) { c.batch_bytes = 65536; })},
      {{"--batch-bytes", "1000000000"}, with([](ThrottleConfig& c) { c.batch_bytes = 268435456; })},
      {{"--uid-window", "0"}, with([](ThrottleConfig& c) { c.uid_window = 1; })},
      {{"--uid-window", "99999"}, with([](ThrottleConfig& c) { c.uid_window = 50000; })},
      {{"--max-retries", "50"}, with([](ThrottleConfig& c) { c.max_retries = 20; })},
      {{"--max-retries", "0"}, with([](ThrottleConfig& c) { c.max_retries = 0; })},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(throttle_config(parsed(args)), c.want) << c.args[0] << " " << c.args[1];
  }
  // What used to become the default silently.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"--rate", "-1"},
                                                               {"--rate", "inf"},
                                                               {"--rate", "NaN"},
                                                               {"--rate", "abc"},
                                                               {"--body-batch", "99999999999999999999"},
                                                               {"--max-retries", "5000000000"},
                                                               {"--body-batch", "3", "--body-batch", "5"},
                                                               {"--body-batch"}}) {
    // Clamping doesn't rescue these lines: 50 retries become 20, but 5000000000, which is beyond
    // 32 bits, is refused at parsing.
    std::vector<std::string> args{"run"};
    args.insert(args.end(), bad.begin(), bad.end());
    EXPECT_TRUE(refused(args)) << bad[0];
  }
}

TEST(PlanBatches, CountCapByteCapAndOversizeAlone) {
  using Items = std::vector<std::pair<uint64_t, uint64_t>>;
  using Batches = std::vector<std::vector<uint64_t>>;
  // Each item is an id and its size in bytes; the expected batches hold ids only.
  struct Case {
    Items items;
    size_t count;
    uint64_t bytes;
    Batches want;
  };
  // In the first case 1 and 2 add up to 20 bytes. Item 3 alone exceeds the cap of 50, so it closes
  // that batch and travels by itself, and 4 opens a new one instead of joining 1 and 2. In the
  // saturation case a plain sum of UINT64_MAX and 5 would wrap to 4 and wrongly fit.
  for (const Case& c : std::vector<Case>{
           {{{1, 10}, {2, 10}, {3, 100}, {4, 10}}, 8, 50, {{1, 2}, {3}, {4}}},
           {{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}}, 2, 1000, {{1, 2}, {3, 4}, {5, 6}}},
           {{}, 8, 50, {}},
           {{{7, 500}}, 8, 50, {{7}}},
           {{{1, 50}, {2, 0}, {3, 1}}, 8, 50, {{1, 2}, {3}}},  // exactly the cap fits
           {{{1, UINT64_MAX}, {2, 5}}, 8, UINT64_MAX - 1, {{1}, {2}}},  // sums saturate
           {{{1, UINT64_MAX}, {2, 5}}, 8, UINT64_MAX, {{1, 2}}},
           {{{3, 5}, {1, 5}, {2, 5}}, 1, 100, {{3}, {1}, {2}}},  // order kept
       }) {
    EXPECT_EQ(throttle::plan_batches(c.items, c.count, c.bytes), c.want);
  }
}

TEST(Backoff, BaseDoublesToSixtyWithJitterInTheLowerHalf) {
  struct Case {
    uint32_t attempt;
    double base;
  };
  // The base is 2 to the power of the attempt, capped at 60, with attempt 0 treated like 1.
  // Attempt 6 would give 64 and so becomes 60; attempt 1000 checks that the doubling can't
  // overflow.
  for (const Case& c : {Case{0, 2}, {1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 32}, {6, 60}, {7, 60}, {1000, 60}}) {
    // The delay is random, so each attempt is drawn repeatedly. For attempt 3 each draw must be at
    // least 4 s and under 8 s.
    for (int i = 0; i < 50; ++i) {
      double secs = std::chrono::duration<double>(Throttle::backoff(c.attempt)).count();
      EXPECT_GE(secs, c.base / 2) << c.attempt;
      EXPECT_LT(secs, c.base) << c.attempt;
      EXPECT_GE(secs, 1.0);
      EXPECT_LE(secs, 60.0);
    }
  }
}

TEST(Backoff, DurationText) {
  // Trailing zeros of the fraction are dropped, and so is the point when nothing follows it, yet a
  // single nanosecond still shows.
  EXPECT_EQ(throttle::duration_text(2837152000ns), "2.837152s");
  EXPECT_EQ(throttle::duration_text(60s), "60s");
  EXPECT_EQ(throttle::duration_text(1000000001ns), "1.000000001s");
}

TEST(ThrottlePacing, HoldsTheRateAcrossThreads) {
  // 4 threads, 15 admissions each, at 60 per second: the 60 admissions span
  // 59 intervals. Never faster; and no slower than one thread sleeping the
  // same 59 intervals beside it, which a loaded machine delays alike.
  Throttle t(ThrottleConfig{60, 2, 8, 8388608, 1000, 5});
  auto start = std::chrono::steady_clock::now();
  // A plain double is enough: the reference thread writes it and this thread reads it only after
  // the join.
  double paced = 0;
  std::thread reference([&] {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < 59; ++i) {
      // Counting from the later of the two times means a late wake-up pushes all later ones back,
      // with no catching up. The step is cut to 16666 microseconds, slightly under a sixtieth of a
      // second, which is why the upper bound below also takes 59/60 into account.
      next = std::max(next, std::chrono::steady_clock::now()) + std::chrono::microseconds(1000000 / 60);
      std::this_thread::sleep_until(next);
    }
    paced = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 15; ++j) t.acquire_messages(1);
    });
  for (auto& th : threads) th.join();
  // Taken before joining the reference thread, so waiting for that thread doesn't count as
  // throttle time.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  reference.join();
  EXPECT_GE(secs, 59.0 / 60.0);
  EXPECT_LE(secs, std::max(59.0 / 60.0, paced) * 1.1) << "one sleeping thread took " << paced << " s";
}

TEST(ThrottlePacing, NoSavedUpCreditAndZeroIsFree) {
  Throttle t(ThrottleConfig{20, 2, 8, 8388608, 1000, 5});
  auto start = std::chrono::steady_clock::now();
  t.acquire_messages(0);
  t.acquire_messages(20);  // starts at once, pushes the next one 1 s away
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  // The cost of the previous call is paid here: 20 messages at 20 per second make this call wait
  // until a full second after that one was admitted.
  t.acquire_messages(20);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);

  // A rate of 0 turns pacing off, so 100000 messages pass without a wait.
  Throttle unpaced(ThrottleConfig{0, 2, 8, 8388608, 1000, 5});
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) unpaced.acquire_messages(100);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
}

TEST(ThrottlePermits, AtMostTheConcurrencyHoldOne) {
  Throttle t(ThrottleConfig{0, 3, 8, 8388608, 1000, 5});
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        // Held until the end of the loop body, so the counting below happens entirely under the
        // permit.
        auto permit = t.account_permit();
        int now = ++inside;
        int seen = most.load();
        // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
        // this thread's count is stored or another thread has recorded one at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Gives other threads a chance to run while the permit is held, which makes an overlap
        // beyond the limit more likely to show.
        std::this_thread::yield();
        // Must come before the permit is released at the closing brace. Otherwise a new holder
        // could be counted beside one that had already left, and the maximum could read 4 with a
        // correct throttle.
        --inside;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_LE(most.load(), 3);
  // Shows only that the counter ran. Reaching 3 isn't demanded, because the scheduler may happen
  // to run the threads one after another.
  EXPECT_GE(most.load(), 1);
  // All permits came back.
  auto a = t.account_permit(), b = t.account_permit(), c = t.account_permit();
}

}  // namespace
}  // namespace tolvin::migrate
