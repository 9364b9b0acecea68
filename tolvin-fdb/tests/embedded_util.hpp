#pragma once
// Shared helpers of the embedded engine's tests: temporary cells, error codes
// and helper processes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"
#include "tolvin/fdb/fdb.hpp"

extern char** environ;

namespace tolvin::fdb::testing {

using ::tolvin::test_support::TempDir;

// The fdb::Error code a call throws, 0 when it returns normally.
template <class F>
int code_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.code();
  }
  return 0;
}

inline std::string value_of(Database& db, std::string_view key) {
  return read(db, [&](Transaction& tx) { return tx.get(key).get().value_or("<absent>"); });
}

inline std::vector<KeyValue> read_all(Database& db, std::string_view begin = "", std::string_view end = "\xff") {
  // Pages until the range is exhausted, each page continuing after the last key.
  return read(db, [&](Transaction& tx) {
    std::vector<KeyValue> out;
    KeySelector from = KeySelector::first_greater_or_equal(begin);
    for (int it = 1;; ++it) {
      RangeOptions o;
      o.mode = StreamingMode::WantAll;
      o.iteration = it;
      RangeResult r = tx.get_range(from, KeySelector::first_greater_or_equal(end), o).get();
      for (auto& kv : r.kvs) out.push_back(kv);
      if (!r.more) return out;
      from = KeySelector::first_greater_than(out.back().key);
    }
  });
}

// A helper process from the test tools folder.
class Child {
 public:
  // With capture, the child's standard output is readable through read_line().
  Child(const std::vector<std::string>& args, bool capture = false) {
    std::vector<char*> argv;
    std::string exe = std::string(TOLVIN_TEST_TOOLS_DIR) + "/embedded_worker";
    argv.push_back(exe.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int fds[2] = {-1, -1};
    if (capture) {
      if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
      posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
      posix_spawn_file_actions_addclose(&fa, fds[0]);
      posix_spawn_file_actions_addclose(&fa, fds[1]);
    }
    int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (capture) {
      close(fds[1]);
      out_ = fdopen(fds[0], "r");
    }
    if (rc != 0) throw std::runtime_error("cannot start " + exe);
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // One line of the child's output without its newline; false at its end.
  bool read_line(std::string& line) {
    line.clear();
    int c;
    while ((c = fgetc(out_)) != EOF) {
      if (c == '\n') return true;
      line.push_back(static_cast<char>(c));
    }
    return false;
  }

  void kill_now() { kill(pid_, SIGKILL); }

  // The exit status, or -1 when it did not end in time (it is then killed).
  int wait(std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() >= until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reaped_ = true;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  FILE* out_ = nullptr;
};

}  // namespace tolvin::fdb::testing
