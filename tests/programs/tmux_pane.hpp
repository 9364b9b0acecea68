#pragma once
// A program run on a real terminal: a tmux server of its own, one pane that
// runs a shell script, keys typed with send-keys and the screen read back
// with capture-pane. The script ends by printing "status=N" and the output
// of `stty -a`, then keeps the pane open so that both can be read.
#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace tolvin::test {

class TmuxPane {
 public:
  // Runs `command` (a shell command line) in a new pane with the environment
  // changes applied. SIGINT is caught by the script's shell, so a Ctrl-C ends
  // the program alone.
  TmuxPane(const std::string& command, const EnvChanges& env) {
    socket_ = "tolvin-test-" + std::to_string(::getpid()) + "-" + std::to_string(++serial());
    std::string script = "trap : INT\n";
    for (const auto& [k, v] : env) script += v ? "export " + k + "=" + sh_quote(*v) + "\n" : "unset " + k + "\n";
    script += command + "\necho \"status=$?\"\nstty -a\nexec cat >/dev/null\n";
    const std::string path = dir_ / "pane.sh";
    write_file(path, script);
    tmux({"new-session", "-d", "-x", "160", "-y", "48", "/bin/sh " + path});
  }
  ~TmuxPane() { tmux({"kill-server"}, false); }
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  static std::string sh_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  // The visible screen and its scroll-back, lines joined by line feeds.
  std::string screen() { return tmux({"capture-pane", "-p", "-J", "-S", "-200", "-t", "0"}); }
  // Text typed as it stands (no key names).
  void type(const std::string& text) { tmux({"send-keys", "-t", "0", "-l", text}); }
  // Named keys: "Enter", "C-c".
  void key(const std::string& name) { tmux({"send-keys", "-t", "0", name}); }

  // Waits until the screen satisfies the condition; the last screen either way.
  std::string wait_for(const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::string s;
    for (;;) {
      s = screen();
      if (done(s) || std::chrono::steady_clock::now() > until) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string wait_for_text(const std::string& text) {
    return wait_for([&](const std::string& s) { return s.find(text) != std::string::npos; });
  }
  // The exit status the script printed, once it has.
  std::optional<int> wait_for_status() {
    std::string s = wait_for([](const std::string& t) { return t.find("status=") != std::string::npos; });
    auto at = s.find("status=");
    if (at == std::string::npos) return std::nullopt;
    return std::stoi(s.substr(at + 7));
  }

  // The process id of the pane's shell.
  pid_t shell_pid() { return static_cast<pid_t>(std::stol(tmux({"display-message", "-p", "-t", "0", "#{pane_pid}"}))); }
  // The children of the pane's shell whose command name is `comm`.
  std::vector<pid_t> children_named(const std::string& comm) {
    const pid_t parent = shell_pid();
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (*end != '\0' || pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      std::getline(stat, line);
      auto open = line.find('('), close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state;
      long ppid = 0;
      rest >> state >> ppid;
      if (ppid == parent && line.substr(open + 1, close - open - 1) == comm) out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return out;
  }

 private:
  static int& serial() {
    static int n = 0;
    return n;
  }
  std::string tmux(std::vector<std::string> args, bool check = true) {
    std::vector<std::string> argv{"tmux", "-L", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::RunOptions o;
    o.env = {{"TMUX", std::nullopt}, {"TERM", "xterm"}};
    auto r = test_support::run_to_end(argv, o);
    if (check && r.status != 0) ADD_FAILURE() << "tmux " << args[0] << ": " << r.err;
    return r.out;
  }

  TempDir dir_;
  std::string socket_;
};

}  // namespace tolvin::test
