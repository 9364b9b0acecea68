// The backup program's small readers and writers: key escaping and ranges,
// cluster files, JSON strings and the last-success gauge of an earlier
// metrics file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "tolvin/backup/backup.hpp"

namespace tolvin::backup {
namespace {

using tolvin::test_support::TempDir;

// Mode "wb" empties the file first and writes the bytes unchanged, so a test can reuse one path
// for each case and carriage returns arrive as given.
void put(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

TEST(BackupKeys, EscapingAndRanges) {
  // The explicit length keeps the NUL bytes, at which a plain literal would end.
  EXPECT_EQ(escape_key(std::string("t\0T1\0", 5)), "t\\x00T1\\x00");
  EXPECT_EQ(escape_key("\xff a+-./@_Z9:"), "\\xff\\x20a+-./@_Z9\\x3a");
  const auto r = account_range("T1", "a7");
  EXPECT_EQ(r.begin, std::string("t\0T1\0acct\0a7\0", 13));
  // The end is the begin with its last NUL raised to 1. A key of a70 has '0' (0x30) at that place,
  // which sorts after 0x01 and so falls outside.
  EXPECT_EQ(r.end, std::string("t\0T1\0acct\0a7\1", 13));
  // The range of a7 holds no key of a70.
  EXPECT_FALSE(std::string("t\0T1\0acct\0a70\0", 14) < r.end);
  EXPECT_EQ(tenant_range("T1").end, std::string("t\0T1\1", 5));
  tolvin::store::Hash32 sha{};
  sha[0] = 0xab;
  const auto b = blob_data_range(sha);
  // Nine bytes of "blobdata" with its NUL plus the 32 of the hash make 41. Adding one NUL gives
  // the very next key in byte order, so the range holds this single key.
  EXPECT_EQ(b.begin.size(), 41u);
  EXPECT_EQ(b.end, b.begin + std::string(1, '\0'));
  EXPECT_EQ(blob_data_all_range(), (KeyRange{std::string("blobdata\0", 9), std::string("blobdata\1", 9)}));
}

TEST(BackupClusterFiles, Coordinators) {
  TempDir d;
  struct Case {
    std::string text;
    std::vector<std::string> want;
    std::string error;
  };
  // The second row shows that blank lines, comments, carriage returns and spaces are dropped and
  // that the addresses come back sorted. An empty error marks a row that must parse.
  const std::vector<Case> cases{
      {"d:i@10.0.0.1:4500,10.0.0.2:4500\n", {"10.0.0.1:4500", "10.0.0.2:4500"}, ""},
      {"\n  \n# comment\r\nd:i@10.0.0.2:4500, 10.0.0.1:4500 ,\r\n", {"10.0.0.1:4500", "10.0.0.2:4500"}, ""},
      {"d:i@a:1@more\n", {"a:1"}, ""},
      {"# only\n\n", {}, "cluster file has no connection string"},
      {"", {}, "cluster file has no connection string"},
      {"d:i-10.0.0.1:4500\n", {}, "malformed connection string"},
  };
  for (const auto& c : cases) {
    put(d / "c.cluster", c.text);
    if (c.error.empty()) {
      EXPECT_EQ(coordinators(d / "c.cluster"), c.want) << c.text;
    } else {
      try {
        coordinators(d / "c.cluster");
        ADD_FAILURE() << c.text;
      } catch (const tolvin::Error& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
  EXPECT_THROW(coordinators(d / "missing.cluster"), tolvin::Error);
}

TEST(BackupJson, StringsAndFindingLines) {
  EXPECT_EQ(q("a\"b\\c\nd\te\rf\x7f\xC3\xA9"), "\"a\\\"b\\\\c\\nd\\u0009e\\u000df\x7f\xC3\xA9\"");
  Finding f{"T", "a@x", "", 0, "restore_error", "x\ny"};
  EXPECT_EQ(f.json(),
            "{\"tenant\":\"T\",\"account\":\"a@x\",\"mailbox\":\"\",\"uid\":0,\"kind\":\"restore_error\",\"detail\":"
            "\"x\\ny\"}");
}

TEST(BackupMetrics, PreviousSuccess) {
  TempDir d;
  const std::string p = d / "m.prom";
  // A missing file reads as 0, the same as a value that cannot be read.
  EXPECT_EQ(previous_success(p), 0u);
  struct Case {
    std::string text;
    uint64_t want;
  };
  const std::string name = "tolvin_restore_verify_last_success_timestamp_seconds";
  // The first line with the name and a space decides, even when its value is empty: that row gives
  // 0, not the 4 that follows. A longer name such as "_other" is passed over.
  for (const Case& c : {Case{name + " 1700\n", 1700}, Case{"x\r\n" + name + " +12 extra\r\n", 12},
                        Case{name + "\n", 0}, Case{name + " -3\n", 0}, Case{name + " 5x\n", 0},
                        Case{name + "_other 9\n" + name + " 4\n", 4}, Case{name + " \n" + name + " 4\n", 0},
                        Case{"# HELP " + name + " 7\n", 0}}) {
    put(p, c.text);
    EXPECT_EQ(previous_success(p), c.want) << c.text;
  }
}

TEST(BackupSideBySide, TokensAreHashedAndDistinct) {
  const std::string t = side_by_side_token("Restored-1", "Sent Items", 42);
  // Three characters of "r1:" and 32 after them, however long the names are.
  EXPECT_EQ(t.size(), 35u);
  EXPECT_EQ(t.substr(0, 3), "r1:");
  // Names that the colon-joined form would make equal stay apart.
  EXPECT_NE(side_by_side_token("a:b", "c", 1), side_by_side_token("a", "b:c", 1));
  EXPECT_NE(side_by_side_token("a", "b", 1), side_by_side_token("a", "b", 11));
  EXPECT_EQ(side_by_side_token("a", "b", 1), side_by_side_token("a", "b", 1));
}

}  // namespace
}  // namespace tolvin::backup
