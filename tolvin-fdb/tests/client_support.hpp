#pragma once
// Helpers of the client tests: temporary folders, files, and the probe
// program run in a child process with its own environment and library path.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "child.hpp"
#include "temp_dir.hpp"

namespace tolvin::fdb::client_testing {

using ::tolvin::test_support::TempDir;

inline void write_file(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + path);
}

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Environment changes for a child: a value sets the variable, nullopt removes it.
using ::tolvin::test_support::EnvChanges;

struct ProbeResult {
  int status = -1;
  std::string out;
  std::string err;
  // The name=value lines of the output.
  std::map<std::string, std::string> values() const {
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
  }
};

inline std::string stub_dir(const std::string& name) { return std::string(TOLVIN_STUB_DIR) + "/" + name; }

// Runs the probe with LD_LIBRARY_PATH = lib_dir, in cwd (when given), with
// the test's environment changed by env.
inline ProbeResult run_probe(const std::vector<std::string>& args, const std::string& lib_dir,
                             EnvChanges env = {}, const std::string& cwd = "") {
  env["LD_LIBRARY_PATH"] = lib_dir;
  std::vector<std::string> env_strings = test_support::environment(env);
  std::vector<char*> envp = test_support::c_strings(env_strings);

  std::string program = std::string(TOLVIN_TEST_TOOLS_DIR) + "/client_probe";
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv = test_support::c_strings(argv_strings);

  TempDir io;
  std::string out_path = io / "out", err_path = io / "err";
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || in < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || dup2(in, 0) < 0) _exit(126);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ProbeResult r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

}  // namespace tolvin::fdb::client_testing
