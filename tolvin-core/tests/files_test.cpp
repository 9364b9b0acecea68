#include "tolvin/core/files.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tolvin/core/error.hpp"

namespace {

namespace fs = std::filesystem;
using tolvin::core::write_atomic;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

class WriteAtomic : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tolvin-files-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(WriteAtomic, WritesTheBytesAndLeavesNoTmp) {
  for (bool flush : {false, true}) {
    const fs::path p = dir_ / (flush ? "flushed.json" : "plain.json");
    const std::string bytes = std::string("{\"a\":1}\n\0tail", 13);
    write_atomic(p, bytes, flush);
    EXPECT_EQ(slurp(p), bytes);
    EXPECT_FALSE(fs::exists(p.string() + ".tmp"));
  }
}

TEST_F(WriteAtomic, ReplacesAnExistingFileAndAStaleTmp) {
  const fs::path p = dir_ / "report.txt";
  write_atomic(p, "first version, rather long\n");
  std::ofstream(p.string() + ".tmp") << "left behind by a crash, longer than the new text";
  write_atomic(p, "second\n");
  EXPECT_EQ(slurp(p), "second\n");
  EXPECT_FALSE(fs::exists(p.string() + ".tmp"));
  write_atomic(p, "");
  EXPECT_EQ(slurp(p), "");
}

TEST_F(WriteAtomic, NeverWritesThroughALinkPlantedAtTheTmpName) {
  const fs::path p = dir_ / "metrics.prom";
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, p.string() + ".tmp");
  write_atomic(p, "gauge 1\n");
  EXPECT_EQ(slurp(p), "gauge 1\n");
  EXPECT_FALSE(fs::is_symlink(p));
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_FALSE(fs::exists(fs::symlink_status(p.string() + ".tmp")));
  // A dangling link is not followed to create its target either.
  fs::create_symlink(dir_ / "created-through-link", p.string() + ".tmp");
  write_atomic(p, "gauge 2\n");
  EXPECT_EQ(slurp(p), "gauge 2\n");
  EXPECT_FALSE(fs::exists(dir_ / "created-through-link"));
}

TEST_F(WriteAtomic, FailureCarriesTheSystemReasonAlone) {
  const fs::path p = dir_ / "missing" / "x.prom";
  try {
    write_atomic(p, "x");
    FAIL() << "no error";
  } catch (const tolvin::core::FileError& e) {
    EXPECT_EQ(e.reason(), "No such file or directory");
  }
}

TEST_F(WriteAtomic, MissingDirectoryFailsNamingThePath) {
  const fs::path p = dir_ / "no-such-dir" / "out.prom";
  try {
    write_atomic(p, "x");
    FAIL() << "no error";
  } catch (const tolvin::Error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find(p.string() + ".tmp"), std::string::npos) << what;
    EXPECT_NE(what.find("No such file or directory"), std::string::npos) << what;
  }
  EXPECT_FALSE(fs::exists(dir_ / "no-such-dir"));
}

TEST_F(WriteAtomic, FailedRenameRemovesTheTmpAndKeepsTheTarget) {
  // A non-empty directory cannot be replaced by a file.
  const fs::path p = dir_ / "occupied";
  fs::create_directory(p);
  std::ofstream(p / "inside") << "keep";
  EXPECT_THROW(write_atomic(p, "new"), tolvin::Error);
  EXPECT_FALSE(fs::exists(p.string() + ".tmp"));
  EXPECT_EQ(slurp(p / "inside"), "keep");
}

// A write that fails part-way (file size limit) must leave the old final file
// untouched and no .tmp. Run in a child so the limit does not leak.
TEST_F(WriteAtomic, FailureMidWriteNeverTouchesTheFinalFile) {
  const fs::path p = dir_ / "metrics.prom";
  write_atomic(p, "old content\n");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    int code = 3;
    try {
      write_atomic(p, std::string(100000, 'x'));
      code = 2;
    } catch (const tolvin::Error& e) {
      code = std::string(e.what()).find("File too large") != std::string::npos ? 0 : 4;
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no error, 4: error without the reason";
  EXPECT_EQ(slurp(p), "old content\n");
  EXPECT_FALSE(fs::exists(p.string() + ".tmp"));
}

TEST_F(WriteAtomic, BareFileNameFlushesTheCurrentDirectory) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 1;
    if (chdir(dir_.c_str()) == 0) {
      try {
        write_atomic("bare.txt", "here", true);
        code = 0;
      } catch (...) {
        code = 2;
      }
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(dir_ / "bare.txt"), "here");
  EXPECT_FALSE(fs::exists(dir_ / "bare.txt.tmp"));
}

}  // namespace

namespace {

// What read_secret_file refuses, by the reason alone.
std::string refusal(const fs::path& path) {
  try {
    tolvin::core::read_secret_file(path);
  } catch (const tolvin::Error& e) {
    return e.what();
  }
  return "";
}

TEST_F(WriteAtomic, SecretFilesAreRegularFilesOnlyItsOwnerReads) {
  const fs::path& dir = dir_;
  const fs::path key = dir / "key";
  { std::ofstream(key) << "secret\n"; }
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(tolvin::core::read_secret_file(key).str(), "secret\n");
  fs::permissions(key, fs::perms::group_read, fs::perm_options::add);
  EXPECT_EQ(refusal(key), "group or others may read it (mode 0640); allow only its owner (chmod 600)");

  // A FIFO nobody writes to would block the open and the read for ever.
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(refusal(fifo), "it is not a regular file (a pipe, socket or device)");
  // A device never ends (/dev/zero), or is not the secret (/dev/null).
  EXPECT_EQ(refusal("/dev/zero"), "it is not a regular file (a pipe, socket or device)");
  EXPECT_EQ(refusal("/dev/null"), "it is not a regular file (a pipe, socket or device)");
  EXPECT_EQ(refusal(dir.string()), "it is a directory, not a file");
  // A link is followed, and what it reaches is checked.
  const fs::path link = dir / "link";
  fs::create_symlink(fifo, link);
  EXPECT_EQ(refusal(link), "it is not a regular file (a pipe, socket or device)");
  EXPECT_EQ(refusal(dir / "absent"), "No such file or directory");
}

}  // namespace
