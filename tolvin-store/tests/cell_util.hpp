#pragma once
// A temporary embedded cell per test, and helper processes of the store tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "temp_dir.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"

extern char** environ;

namespace tolvin::store::testing {

using ::tolvin::test_support::TempDir;

// A temporary embedded cell per test, with raw access to its rows.
class RawCell : public ::testing::Test {
 protected:
  TempDir dir;
  fdb::Database db = fdb::Database::open_embedded(dir.path() + "/cell");

  std::optional<std::string> get_raw(const std::string& key) {
    return fdb::read(db, [&](fdb::Transaction& tx) { return tx.get(key).get(); });
  }
  void put_raw(const std::string& key, const std::string& value) {
    fdb::run(db, [&](fdb::Transaction& tx) { tx.set(key, value); });
  }
  void clear_raw(const std::string& key) {
    fdb::run(db, [&](fdb::Transaction& tx) { tx.clear(key); });
  }
  // Whether one want-all reply holds the whole range: the listings under
  // test must not depend on it.
  bool one_reply_holds(const std::string& begin, const std::string& end) {
    fdb::RangeOptions o;
    o.mode = fdb::StreamingMode::WantAll;
    return !fdb::read(db, [&](fdb::Transaction& tx) { return tx.get_range(begin, end, o).get(); }).more;
  }
  // A little-endian counter row, 0 when absent.
  int64_t counter(const std::string& key) {
    auto v = get_raw(key);
    return v ? fdb::from_le64(*v) : 0;
  }
  int64_t refcount(const BlobId& id) { return counter(Keyspace::blob(id.bytes())); }
};

// A cell with a store that keeps every body inline.
class CellTest : public RawCell {
 protected:
  Store store{db};
};

// The stored message of an append that is expected to store one.
inline Appended appended(const AppendOutcome& o) {
  const auto* a = std::get_if<Appended>(&o);
  if (!a) {
    ADD_FAILURE() << "expected Appended";
    return {};
  }
  return *a;
}

// A helper process from the test tools folder, with its standard input and
// output on pipes.
class Child {
 public:
  explicit Child(const std::string& tool, const std::vector<std::string>& args) {
    std::string exe = std::string(TOLVIN_TEST_TOOLS_DIR) + "/" + tool;
    std::vector<std::string> copy = args;
    std::vector<char*> argv{exe.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    if (rc != 0) throw std::runtime_error("cannot start " + exe);
  }
  ~Child() {
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void send(const std::string& line) {
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
  }
  bool read_line(std::string& line) {
    line.clear();
    int c;
    while ((c = fgetc(from_)) != EOF) {
      if (c == '\n') return true;
      line.push_back(static_cast<char>(c));
    }
    return false;
  }
  // The exit status (blocks until the child ends).
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace tolvin::store::testing
