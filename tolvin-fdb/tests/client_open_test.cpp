// Database::open with cluster files that name embedded cells, and the
// cluster-file problems that need no client library.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "client_support.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace tolvin::fdb {
namespace {

using client_testing::TempDir;
using client_testing::write_file;

// Writes small cluster files into a temporary folder, opens them, and checks either which cell
// answers or the exact text of the OpenError. Two tables drive the parameterized suites, with
// placeholders in their strings replaced by real paths at run time. Cells are checked from both
// sides: a key written through the cluster file is read back by opening the expected folder
// directly. A cell's folder has to be made before any open that should succeed.
std::optional<std::string> read_key(Database db, const std::string& key) {
  return read(db, [&](Transaction& tx) { return tx.get(key).get(); });
}

void write_key(Database db, const std::string& key, const std::string& value) {
  run(db, [&](Transaction& tx) { tx.set(key, value); });
}

struct Placement {
  const char* name;
  const char* content;   // "@" stands for the temporary folder
  const char* expected;  // the cell's folder, "@" as above
};

std::string expand(std::string s, const std::string& root) {
  // The search restarts at the front after each replacement, so root itself must contain no '@' or
  // the loop would not end.
  for (size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, root);
  return s;
}

// Relative names resolve against the cluster file's own folder, conf, so "../data/cell" gives
// @/data/cell. In "./x/../y" the folder x is never made, so the path has to be reduced as text to
// @/conf/y. Blanks and line ends around the name are dropped.
const Placement kPlacements[] = {
    {"Absolute", "embedded:@/cells/abs", "@/cells/abs"},
    {"AbsoluteWithSpaces", "  embedded:  @/cells/abs  \n", "@/cells/abs"},
    {"AbsoluteWithCrLf", "embedded:@/cells/abs\r\n", "@/cells/abs"},
    {"RelativeBeside", "embedded:cell", "@/conf/cell"},
    {"RelativeUp", "embedded:../data/cell\n", "@/data/cell"},
    {"RelativeDotted", "embedded:./x/../y", "@/conf/y"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Placement's namespace;
// without it a failure prints the parameter's raw bytes.
void PrintTo(const Placement& p, std::ostream* os) { *os << p.name; }

class ClientEmbeddedClusterFile : public ::testing::TestWithParam<Placement> {};

TEST_P(ClientEmbeddedClusterFile, OpensTheCellItNames) {
  TempDir root;
  const Placement& p = GetParam();
  std::string cluster_file = root / "conf/fdb.cluster";
  write_file(cluster_file, expand(p.content, root.path()));
  std::string dir = expand(p.expected, root.path());
  std::filesystem::create_directories(dir);

  Database db = Database::open(cluster_file);
  EXPECT_EQ(db.backend(), Backend::Embedded);
  EXPECT_EQ(db.describe(), "embedded:" + dir);
  write_key(db, "placed", p.name);
  // Opened by folder while db is still open, which proves the key landed in dir and not merely in
  // whatever cell db reaches.
  EXPECT_EQ(read_key(Database::open_embedded(dir), "placed"), std::optional<std::string>(p.name));
}

INSTANTIATE_TEST_SUITE_P(Contents, ClientEmbeddedClusterFile, ::testing::ValuesIn(kPlacements),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientOpen, TwoEmbeddedCellsAtOnce) {
  TempDir root;
  write_file(root / "one.cluster", "embedded:cell-one\n");
  // One cell is named relatively and the other absolutely, so both forms are live in one process.
  write_file(root / "two.cluster", "embedded:" + (root / "cell-two") + "\n");
  std::filesystem::create_directories(root / "cell-one");
  std::filesystem::create_directories(root / "cell-two");
  Database one = Database::open(root / "one.cluster");
  Database two = Database::open(root / "two.cluster");
  EXPECT_NE(one.describe(), two.describe());

  // Both transactions open at the same time, one per cell.
  Transaction a = one.create_transaction();
  Transaction b = two.create_transaction();
  EXPECT_EQ(a.get("k").get(), std::nullopt);
  EXPECT_EQ(b.get("k").get(), std::nullopt);
  a.set("k", "one");
  b.set("k", "two");
  a.commit();
  b.commit();

  EXPECT_EQ(read_key(one, "k"), std::optional<std::string>("one"));
  EXPECT_EQ(read_key(two, "k"), std::optional<std::string>("two"));
  // Reading by folder shows which cell holds which value; a mix-up between the two handles would
  // pass unnoticed if only they were asked.
  EXPECT_EQ(read_key(Database::open_embedded(root / "cell-one"), "k"), std::optional<std::string>("one"));
  EXPECT_EQ(read_key(Database::open_embedded(root / "cell-two"), "k"), std::optional<std::string>("two"));
}

// A named cell that is not there is an error naming both paths, and nothing
// is created: a mistyped path must not become a new, empty cell.
TEST(ClientOpen, NamedEmbeddedCellMustExist) {
  TempDir root;
  const std::string cluster = root / "fdb.cluster";
  write_file(root / "a-file", "x");
  struct Case {
    std::string content, cell, why;
  };
  const Case cases[] = {
      {"embedded:cel", root / "cel", "which does not exist"},
      {"embedded:" + (root / "deep/er/cell"), root / "deep/er/cell", "which does not exist"},
      {"embedded:a-file", root / "a-file", "which is not a directory"},
  };
  for (const auto& c : cases) {
    write_file(cluster, c.content);
    try {
      Database::open(cluster);
      // A non-fatal failure, so the remaining cases still run.
      ADD_FAILURE() << "opened " << c.content;
    } catch (const OpenError& e) {
      EXPECT_EQ(std::string(e.what()),
                "The cluster file " + cluster + " names the embedded cell " + c.cell + ", " + c.why);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(root / "cel"));
  // Checking the topmost missing folder also catches an open that made only some of the parents of
  // deep/er/cell.
  EXPECT_FALSE(std::filesystem::exists(root / "deep"));
  // Once the folder is made, the same file opens a cell there.
  std::filesystem::create_directories(root / "cel");
  // The loop left the text of its last case, "embedded:a-file", in the cluster file, so it is
  // written again.
  write_file(cluster, "embedded:cel");
  EXPECT_EQ(Database::open(cluster).describe(), "embedded:" + (root / "cel"));
}

struct Problem {
  const char* name;
  // nullopt: no file at all; "/": a folder; "|": a FIFO nobody writes to
  std::optional<std::string> content;
  const char* message;  // "@" stands for the cluster file's path
};

// Oversized is 65537 bytes, one past the limit of 65536.
const Problem kProblems[] = {
    {"Missing", std::nullopt, "Cannot read the cluster file @: No such file or directory"},
    {"Folder", "/", "Cannot read the cluster file @: it is a directory, not a file"},
    {"Fifo", "|", "Cannot read the cluster file @: it is not a regular file (a pipe, socket or device)"},
    {"Oversized", std::string(65537, '#'), "Cannot read the cluster file @: it is larger than 65536 bytes"},
    {"Empty", "", "The cluster file @ is empty"},
    {"Blank", " \n\t\n", "The cluster file @ is empty"},
    {"EmbeddedWithoutFolder", "embedded:", "The cluster file @ names no directory after \"embedded:\""},
    {"EmbeddedBlankFolder", "embedded:  \n", "The cluster file @ names no directory after \"embedded:\""},
};

void PrintTo(const Problem& p, std::ostream* os) { *os << p.name; }

class ClientClusterFileProblem : public ::testing::TestWithParam<Problem> {};

TEST_P(ClientClusterFileProblem, IsAnOpenErrorNamingThePath) {
  TempDir root;
  const Problem& p = GetParam();
  std::string path = root / "fdb.cluster";
  // An empty optional equals no string, so Missing falls through every branch and leaves no file,
  // while "" does hold a value and writes an empty file. The two markers must be tested first, or
  // they would be written as content.
  if (p.content == "/")
    std::filesystem::create_directories(path);
  else if (p.content == "|")
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  else if (p.content)
    write_file(path, *p.content);
  try {
    Database::open(path);
    ADD_FAILURE() << "opened " << path;
  } catch (const OpenError& e) {
    std::string expected = p.message;
    // Replaces the first '@' only, so each message must hold exactly one.
    expected.replace(expected.find('@'), 1, path);
    EXPECT_EQ(std::string(e.what()), expected);
  }
  // Nothing was created beside the cluster file.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(root.path())) ++entries;
  // The count is not recursive: the file, folder or FIFO made above is the one entry, and Missing
  // leaves none.
  EXPECT_EQ(entries, p.content ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Files, ClientClusterFileProblem, ::testing::ValuesIn(kProblems),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvin::fdb
