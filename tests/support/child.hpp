#pragma once
// Child processes of tests: the environment they get, a started process that
// is killed and reaped with its object, and a program run to its end with a
// deadline and its output collected.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools.hpp"

extern char** environ;

namespace tolvin::test_support {

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Whether a variable of the parent's environment reaches a child: the
// system's own settings do not (an operator's TOLVIN_BLOB_INLINE_MAX or
// cluster file must neither change what a test sees nor point a test at a
// real cell), except those the test run itself sets.
inline bool inherited(std::string_view name) {
  if (name == "TOLVIN_BIN_DIR" || name == "TOLVIN_SOURCE_DIR" || name == "TOLVIN_FDB_FAULTS") return true;
  return !name.starts_with("TOLVIN_") && name != "FDB_CLUSTER_FILE" && !name.starts_with("FDB_NETWORK_OPTION_");
}

// The parent's environment with the changes made, as NAME=value entries.
inline std::vector<std::string> environment(const EnvChanges& changes = {}) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos && inherited(std::string_view(kv).substr(0, eq)))
      vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v)
      vars[k] = *v;
    else
      vars.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// A null-terminated array of pointers into the strings (which must outlive it).
inline std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The exit status of a waitpid() status, or 128 + the signal that ended it.
inline int exit_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return 128 + (WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0);
}

namespace detail {

// Both ends close on exec; the child gets its end through a dup2.
inline void make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

inline void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Starts argv[0] (looked up in PATH when it has no slash) with the file
// actions given, in the parent's environment with the changes made.
inline pid_t spawn(const std::vector<std::string>& argv, const EnvChanges& env, posix_spawn_file_actions_t* fa) {
  std::vector<std::string> argv_s = argv;
  auto args = c_strings(argv_s);
  std::vector<std::string> env_s = environment(env);
  std::vector<char*> envp = c_strings(env_s);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(fa);
  if (rc == ENOENT)
    if (const ExternalTool* t = known_tool(argv[0])) throw std::runtime_error(missing_tool_line(*t));
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

}  // namespace detail

struct ChildOptions {
  bool stdin_pipe = false;      // standard input from send(); else the parent's
  bool capture_stdout = false;  // standard output read by read_line() / output(); else the parent's
  EnvChanges env;               // changes to the parent's environment
};

// A started process, killed (SIGKILL) and reaped with the object unless it
// was waited for.
class Child {
 public:
  Child(const std::string& exe, const std::vector<std::string>& args, const ChildOptions& options = {}) {
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    try {
      if (options.stdin_pipe) detail::make_pipe(in);
      if (options.capture_stdout) detail::make_pipe(out);
    } catch (...) {
      for (int fd : {in[0], in[1], out[0], out[1]})
        if (fd >= 0) close(fd);
      throw;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (options.stdin_pipe) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    if (options.capture_stdout) posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    try {
      pid_ = detail::spawn(argv, options.env, &fa);
    } catch (...) {
      for (int fd : {in[0], in[1], out[0], out[1]})
        if (fd >= 0) close(fd);
      throw;
    }
    detail::close_fd(in[0]);
    detail::close_fd(out[1]);
    if (options.stdin_pipe) to_ = fdopen(in[1], "w");
    if (options.capture_stdout) from_ = fdopen(out[0], "r");
  }
  ~Child() {
    if (to_) fclose(to_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (from_) fclose(from_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // One line to the child's standard input.
  void send(const std::string& line) {
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
  }

  // One line of the child's standard output without its newline; false at its end.
  bool read_line(std::string& line) {
    line.clear();
    int c;
    while ((c = fgetc(from_)) != EOF) {
      if (c == '\n') return true;
      line.push_back(static_cast<char>(c));
    }
    return false;
  }

  // The rest of the child's standard output, up to its end.
  std::string output() {
    std::string s;
    int c;
    while ((c = fgetc(from_)) != EOF) s.push_back(static_cast<char>(c));
    return s;
  }

  void kill_now() { ::kill(pid_, SIGKILL); }
  // Sends a signal (a stopped child gets it when it goes on).
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // Waits until the child stops itself (a stop point, SIGSTOP); false when it
  // ended instead or did not stop in time.
  bool wait_stopped(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG | WUNTRACED);
      if (r == pid_ && WIFSTOPPED(status)) return true;
      if (r == pid_) {
        reaped_ = true;
        ended_status_ = exit_code(status);
        return false;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Lets a stopped child go on.
  void resume() { ::kill(pid_, SIGCONT); }

  // The exit status, or 128 + signal (blocks until the child ends).
  int wait() {
    if (reaped_) return ended_status_;
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return ended_status_ = exit_code(status);
  }

  // The same, or -1 when it did not end in time (it is then killed).
  int wait_for(std::chrono::milliseconds limit) {
    if (reaped_) return ended_status_;
    auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reaped_ = true;
    return ended_status_ = exit_code(status);
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int ended_status_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOptions {
  EnvChanges env;                         // changes to the parent's environment
  std::optional<std::string> stdin_data;  // fed through a pipe, then closed; nullopt: /dev/null
  bool capture_stderr = true;             // else the child writes to the parent's
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};  // then killed; 0: no limit
};

// Runs argv[0] (looked up in PATH when it has no slash) to its end and
// collects what it printed. With input to feed, SIGPIPE is ignored from then on.
inline RunResult run_to_end(const std::vector<std::string>& argv, const RunOptions& options = {}) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) detail::close_fd(*fd);
  };
  try {
    if (options.stdin_data) detail::make_pipe(in);
    detail::make_pipe(out);
    if (options.capture_stderr) detail::make_pipe(err);
  } catch (...) {
    close_all();
    throw;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (options.stdin_data)
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (options.capture_stderr) posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = -1;
  try {
    pid = detail::spawn(argv, options.env, &fa);
  } catch (...) {
    close_all();
    throw;
  }
  detail::close_fd(in[0]);
  detail::close_fd(out[1]);
  detail::close_fd(err[1]);

  RunResult result;
  const std::string input = options.stdin_data.value_or("");
  size_t written = 0;
  if (options.stdin_data) {
    signal(SIGPIPE, SIG_IGN);
    if (input.empty())
      detail::close_fd(in[1]);
    else
      fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  const bool limited = options.timeout.count() > 0;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  while (out[0] >= 0 || err[0] >= 0) {
    std::vector<pollfd> fds;
    if (out[0] >= 0) fds.push_back({out[0], POLLIN, 0});
    if (err[0] >= 0) fds.push_back({err[0], POLLIN, 0});
    if (in[1] >= 0) fds.push_back({in[1], POLLOUT, 0});
    int wait_ms = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    int n = poll(fds.data(), fds.size(), wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == in[1]) {
        ssize_t w = write(in[1], input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == input.size()) detail::close_fd(in[1]);
        continue;
      }
      char buf[65536];
      ssize_t r = read(p.fd, buf, sizeof buf);
      const bool is_out = p.fd == out[0];
      if (r > 0)
        (is_out ? result.out : result.err).append(buf, static_cast<size_t>(r));
      else
        detail::close_fd(is_out ? out[0] : err[0]);
    }
  }
  close_all();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = exit_code(status);
  return result;
}

}  // namespace tolvin::test_support
