#pragma once
// Program tests: run a built executable with its own environment and standard
// input, and collect its status and output; temporary directories and cells.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child.hpp"
#include "temp_dir.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace tolvin::test {

using ::tolvin::test_support::TempDir;

// Exit status (or 128 + signal), standard output and standard error.
using ::tolvin::test_support::RunResult;

// Environment changes for a child: a value sets the variable, nullopt removes it.
using ::tolvin::test_support::EnvChanges;

// The path of a built program ($TOLVIN_BIN_DIR/<name>).
std::string program_path(const std::string& name);

// Runs a program to its end (killed after timeout_secs) and collects what it printed.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const EnvChanges& env = {}, const std::string& stdin_data = "",
              int timeout_secs = 120);

void write_file(const std::string& path, const std::string& content);

// Environment changes that run a child with its clock frozen at a Unix time
// (libfaketime; the monotonic clock stays real).
EnvChanges frozen_clock(uint64_t unix_secs);
std::string read_file(const std::string& path);

// A temporary embedded cell with its cluster file (in the cluster run, the
// run's cluster, cleared for the test). env() points a child's default
// cluster file at it, and keeps the child off the user's own data.
class EmbeddedCell {
 public:
  EmbeddedCell();
  const std::string& cluster_file() const { return cluster_file_; }
  std::string dir() const { return dir_.path() + "/cell"; }
  EnvChanges env() const;
  fdb::Database open() const;

 private:
  TempDir dir_;
  std::string cluster_file_;
};

}  // namespace tolvin::test
