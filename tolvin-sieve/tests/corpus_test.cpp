// The corpus of RFC examples, client scripts and edge cases: each script
// parses or fails with the message its deliberate strictness gives, and what
// this parser accepts python3-sievelib's parser accepts too.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child.hpp"
#include "sieve_support.hpp"

namespace {

namespace fs = std::filesystem;
using tolvin::sieve::testing::error_of;

// The forms this parser refuses on purpose, with the message each gives.
const std::map<std::string, std::string> kStrictness = {
    // Multi-line strings: "text" reads as an identifier, then a bare colon.
    {"rfc5228-multiline-string.sieve", "empty tagged argument"},
    {"rfc5229-multiline-set.sieve", "empty tagged argument"},
    {"rfc5230-mime.sieve", "empty tagged argument"},
    {"edge-text-colon.sieve", "empty tagged argument"},
    // Extensions outside the supported set.
    {"rfc5228-require-reject.sieve", "unsupported capability: reject"},
    {"rfc5228-copy.sieve", "unsupported capability: copy"},
    {"rfc5260-editheader.sieve", "unsupported capability: editheader"},
    // Vacation's :handle and :mime.
    {"rfc5230-handle.sieve", ":handle is not supported on vacation (supported: :days :subject :from :addresses)"},
    // The variable-list forms of addflag and hasflag (RFC 5232).
    {"rfc5232-variable-flags.sieve", "expected Semi, got Some(Str(\"Big\"))"},
    {"rfc5232-hasflag-variable.sieve", "expected LBrace, got Some(Str(\"Junk\"))"},
    // :flags takes literal flags only.
    {"rfc5232-flags-from-variable.sieve",
     "flag \"${MyFlags}\" contains '{', which IMAP cannot carry in an atom"},
    // A zone tag after a match tag.
    {"rfc5260-business-hours.sieve", "unknown tagged argument :originalzone"},
    // Tagged arguments before positional ones.
    {"edge-flags-after-mailbox.sieve", "expected Semi, got Some(Tag(\"flags\"))"},
    // Lexical refusals that other parsers share or that keep meaning intact.
    {"edge-bom.sieve", "unexpected character '\\u{feff}'"},
    {"edge-form-feed.sieve", "unexpected character '\\u{c}'"},
    {"edge-empty-list.sieve", "expected string in list, got Some(RBracket)"},
    {"edge-deep-blocks.sieve", "test too deeply nested"},
};

// Scripts this parser accepts that python3-sievelib cannot read, and why.
const std::map<std::string, std::string> kOracleLacks = {
    {"rfc5229-set-modifiers.sieve", "no set modifiers"},
    {"rfc5229-string-test.sieve", "no string test"},
    {"rfc5231-relational.sieve", "no i;ascii-numeric comparator"},
    {"rfc5232-hasflag.sieve", "no i;ascii-numeric comparator"},
    {"rfc5233-address-detail.sieve", "no subaddress"},
    {"rfc5233-subaddress.sieve", "no subaddress"},
    {"rfc6609-global.sieve", "no include extension"},
    {"rfc6609-include.sieve", "no include extension"},
    {"rfc6609-return.sieve", "no include extension"},
    {"rfc6609-subscript.sieve", "no include extension"},
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<fs::path> corpus() {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(TOLVIN_SIEVE_CORPUS))
    if (e.path().extension() == ".sieve") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(SieveCorpus, EachScriptParsesOrFailsAsItsStrictnessSays) {
  std::vector<fs::path> files = corpus();
  ASSERT_GE(files.size(), 60u);
  std::set<std::string> seen;
  for (const fs::path& p : files) {
    const std::string name = p.filename().string();
    seen.insert(name);
    auto it = kStrictness.find(name);
    std::optional<std::string> want = it == kStrictness.end() ? std::nullopt : std::optional(it->second);
    EXPECT_EQ(error_of(read_all(p)), want) << name;
  }
  for (const auto& [name, message] : kStrictness) EXPECT_TRUE(seen.count(name)) << "missing " << name;
}

TEST(SieveCorpus, WhatThisParserAcceptsTheIndependentParserAcceptsToo) {
  const std::string python = "/usr/bin/python3";
  ASSERT_TRUE(fs::exists(python)) << "python3-sievelib is installed by scripts/install-deps";
  std::vector<std::string> argv = {python, TOLVIN_SIEVE_ORACLE};
  size_t accepted = 0;
  for (const fs::path& p : corpus()) {
    if (error_of(read_all(p))) continue;
    argv.push_back(p.string());
    ++accepted;
  }
  auto r = tolvin::test_support::run_to_end(argv);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  size_t answered = 0, agreed = 0;
  while (std::getline(lines, line)) {
    ++answered;
    const std::string path = line.substr(0, line.find('\t'));
    const std::string verdict = line.substr(path.size() + 1);
    const std::string name = fs::path(path).filename().string();
    if (kOracleLacks.count(name)) {
      EXPECT_NE(verdict, "ok") << name << " is listed as unreadable by sievelib but it reads it";
      continue;
    }
    EXPECT_EQ(verdict, "ok") << name;
    agreed += verdict == "ok";
  }
  EXPECT_EQ(answered, accepted);
  EXPECT_GE(agreed, 30u);
}

}  // namespace
