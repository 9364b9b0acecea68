// Generated seed messages against an oracle written on its own in python.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "child.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/programs/seed.hpp"

namespace tolvin::programs::seed {
namespace {

struct Case {
  uint64_t a, m, size;
};

// Runs the script once for the whole table: a case goes in as the line "a m size" and its message
// comes back as one line of hex, so out[i] belongs to cases[i]. A line that does not decode
// becomes "?", which keeps the later positions aligned.
std::vector<std::string> oracle(const std::vector<Case>& cases) {
  std::string input;
  for (const auto& c : cases)
    input += std::to_string(c.a) + " " + std::to_string(c.m) + " " + std::to_string(c.size) + "\n";
  const std::string script = (std::filesystem::path(__FILE__).parent_path() / "seed_body_oracle.py").string();
  tolvin::test_support::RunOptions o;
  o.stdin_data = input;
  auto r = tolvin::test_support::run_to_end({"python3", script}, o);
  // EXPECT, since ASSERT needs a function returning void; the size check in the caller stops the
  // test instead.
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  for (std::string hex; std::getline(lines, hex);) out.push_back(tolvin::core::unhex(hex).value_or("?"));
  return out;
}

// Words of 16 lower-case hex digits and a blank, CR LF after some of them.
bool only_words(std::string_view body) {
  while (!body.empty()) {
    // A word takes 17 bytes with its blank, so a body cut inside a word fails. An empty body
    // passes, as the header-only cases need.
    if (body.size() < 17 || body[16] != ' ') return false;
    for (char c : body.substr(0, 16))
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    body.remove_prefix(17);
    if (body.starts_with("\r\n")) body.remove_prefix(2);
  }
  return true;
}

// The message must hold an empty line: npos + 4 would wrap round to 3.
std::string body_of(const std::string& message) { return message.substr(message.find("\r\n\r\n") + 4); }

TEST(MakeBody, AgreesWithTheOracle) {
  const uint64_t max = UINT64_MAX;
  // The header of 0/0 is 204 bytes long, so its sizes 0, 150, 196 and 197 give the header alone,
  // while 256 needs a body.
  const std::vector<Case> cases = {
      {0, 0, 256},      {1, 0, 256},   {0, 1, 256},        {7, 3, 1000},      {42, 19, 65000}, {0, 0, 0},
      {0, 0, 150},      {3, 4, 4096},  {max, max, 256},    {max, max, 5000},  {123456789, 0, 300},
      {0, 0, 196},      {0, 0, 197},   {1000000, 20, 65000},
  };
  const auto want = oracle(cases);
  ASSERT_EQ(want.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::to_string(c.a) + "/" + std::to_string(c.m) + " size " + std::to_string(c.size));
    const std::string got = make_body(c.a, c.m, c.size);
    EXPECT_EQ(got, want[i]);
    EXPECT_EQ(make_body(c.a, c.m, c.size), got);  // the same bytes every time
    const std::size_t header = got.find("\r\n\r\n") + 4;
    if (header >= c.size) {
      EXPECT_EQ(got.size(), header);  // the header alone
    } else {
      EXPECT_GE(got.size(), c.size);
      // Words are written whole: a message one byte short that gains a word and CR LF, 19 bytes,
      // ends 18 past the size.
      EXPECT_LE(got.size(), c.size + 18);
    }
    EXPECT_TRUE(only_words(body_of(got)));
  }
}

TEST(MakeBody, TheFirstWordsOfTheFirstAccounts) {
  // Fixed words, so that a change made alike in make_body and in the script still fails.
  EXPECT_TRUE(body_of(make_body(0, 0, 300)).starts_with("47e4ce4b896cdd1d abcfa6a8e079651d \r\nb9d10d8feb731f57 "));
  EXPECT_TRUE(body_of(make_body(1, 0, 300)).starts_with("102aceb9af8e2597 24b89d23169e484a "));
  // Swapped numbers must differ, which a generator that merely added them would miss.
  EXPECT_NE(body_of(make_body(0, 1, 300)).substr(0, 16), body_of(make_body(1, 0, 300)).substr(0, 16));
  const std::string header = make_body(18446744073709551615ull, 18446744073709551615ull, 256);
  // The 20-digit numbers push the header past the 256 bytes asked for; it is kept whole and no
  // body follows.
  EXPECT_GT(header.size(), 256u);
  EXPECT_TRUE(header.ends_with("charset=utf-8\r\n\r\n"));
  EXPECT_TRUE(make_body(0, 0, 300).starts_with(
      "From: sender0@example.net\r\nTo: user0@loadtest.local\r\nSubject: seed 0/0\r\n"
      "Message-ID: <0.0@tolvin-seed>\r\nDate: Thu, 01 Jan 2026 00:00:00 +0000\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n"));
}

// The total is shared among the messages, with a floor of 256: 1'300'000 / 20 is 65000, while 1000
// / 20 is 50 and is raised. A count of zero leaves the total undivided.
TEST(SeedSettings, MessageSize) {
  EXPECT_EQ(message_size(1'300'000, 20), 65000u);
  EXPECT_EQ(message_size(600'000, 20), 30000u);
  EXPECT_EQ(message_size(1000, 20), 256u);
  EXPECT_EQ(message_size(1000, 0), 1000u);
  EXPECT_EQ(message_size(0, 0), 256u);
}

}  // namespace
}  // namespace tolvin::programs::seed
