#pragma once
// Every program, library and Python module outside the project that a test
// starts or loads, with the Debian package (or install step) that brings it.
// scripts/install-deps installs each of them; a test that starts one that is
// missing fails with one line naming what to install.
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tolvin::test_support {

struct ExternalTool {
  // FoundationDB: in $FDB_PREFIX (default $HOME/.cache/foundationdb/7.3.79),
  // installed from the release beside the clone.
  enum class Kind { Program, File, PythonModule, NodeModule, FoundationDB };
  Kind kind;
  std::string_view name;     // program name, absolute file path, or module
  std::string_view package;  // the Debian package, "npm" for tests/node, or kFdbRelease
};

inline constexpr std::string_view kFdbRelease = "../shared/fdb";

inline const std::vector<ExternalTool>& external_tools() {
  using K = ExternalTool::Kind;
  static const std::vector<ExternalTool> tools = {
      {K::Program, "argon2", "argon2"},
      {K::Program, "curl", "curl"},
      {K::Program, "dnsmasq", "dnsmasq-base"},
      {K::Program, "doveadm", "dovecot-imapd"},
      {K::Program, "dovecot", "dovecot-imapd"},
      {K::File, "/usr/lib/dovecot/imap", "dovecot-imapd"},
      {K::File, "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1", "faketime"},
      {K::Program, "formail", "procmail"},
      {K::Program, "jq", "jq"},
      {K::Program, "ldns-key2ds", "ldnsutils"},
      {K::Program, "ldns-signzone", "ldnsutils"},
      {K::Program, "ldns-verify-zone", "ldnsutils"},
      {K::Program, "mbsync", "isync"},
      {K::Program, "node", "nodejs"},
      {K::Program, "openssl", "openssl"},
      {K::Program, "promtool", "prometheus"},
      {K::Program, "python3", "python3"},
      {K::Program, "tmux", "tmux"},
      {K::Program, "unbound", "unbound"},
      {K::Program, "unshare", "util-linux"},
      {K::NodeModule, "s3rver", "npm"},
      {K::FoundationDB, "bin/fdbserver", kFdbRelease},
      {K::FoundationDB, "bin/fdbcli", kFdbRelease},
      {K::FoundationDB, "lib/libfdb_c.so", kFdbRelease},
      {K::PythonModule, "dateutil", "python3-dateutil"},
      {K::PythonModule, "dkim", "python3-dkim"},
      {K::PythonModule, "dns.dnssec", "python3-dnspython"},
      {K::PythonModule, "dnslib", "python3-dnslib"},
      {K::PythonModule, "icalendar", "python3-icalendar"},
      {K::PythonModule, "sievelib", "python3-sievelib"},
      {K::PythonModule, "vobject", "python3-vobject"},
      {K::PythonModule, "zoneinfo", "tzdata"},
  };
  return tools;
}

inline std::string_view base_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Where FoundationDB is installed for the tests.
inline std::string fdb_prefix() {
  const char* p = std::getenv("FDB_PREFIX");
  if (p != nullptr && *p != '\0') return p;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.cache/foundationdb/7.3.79";
}

// The one line a test prints when a tool is missing.
inline std::string missing_tool_line(const ExternalTool& t) {
  if (t.package == kFdbRelease)
    return fdb_prefix() + "/" + std::string(t.name) +
           " is not installed: run scripts/install-deps (FoundationDB 7.3 from ../shared/fdb)";
  if (t.package == "npm")
    return std::string(t.name) + " is not installed in tests/node: run scripts/install-deps";
  return std::string(t.name) + " is not installed: run scripts/install-deps (Debian package " +
         std::string(t.package) + ")";
}

// The tool a program name or path stands for, or nullptr.
inline const ExternalTool* known_tool(std::string_view program) {
  for (const auto& t : external_tools())
    if ((t.kind == ExternalTool::Kind::Program || t.kind == ExternalTool::Kind::File) &&
        (t.name == program || base_name(t.name) == base_name(program)))
      return &t;
  return nullptr;
}

// The listed tool of that name (a logic error when it is not listed).
inline const ExternalTool& tool(std::string_view name) {
  for (const auto& t : external_tools())
    if (t.name == name) return t;
  throw std::logic_error("not a listed test tool: " + std::string(name));
}

// Whether a program is found as posix_spawnp would find it.
inline bool on_path(std::string_view program) {
  if (program.find('/') != std::string_view::npos) return access(std::string(program).c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  for (;;) {
    const size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    if (access((dir + "/" + std::string(program)).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// Throws with the one line when a file the tests load is missing.
inline void require_file(std::string_view path) {
  if (access(std::string(path).c_str(), R_OK) == 0) return;
  if (const ExternalTool* t = known_tool(path)) throw std::runtime_error(missing_tool_line(*t));
  throw std::runtime_error(std::string(path) + " is missing");
}

}  // namespace tolvin::test_support
