#pragma once
// import-sieve: an account's Sieve scripts from files into the registry,
// each gated by the delivery path's own parser; the active script only as
// the source itself names it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/migrate/settings.hpp"

namespace tolvin::migrate {

// nullopt when the text parses as the delivery path parses it, else the
// parser's message.
std::optional<std::string> tolvin_sieve_parse_ok(std::string_view text);

namespace sieve {

inline constexpr uint64_t kMaxScriptBytes = 1048576;

struct FoundScript {
  std::string name;  // the file name without its last extension
  std::filesystem::path source_file;
  std::string text;
};

// A .sieve entry of the directory that is not read as a script, and why.
struct PassedOver {
  std::string name;
  std::filesystem::path source_file;
  std::string reason;
};

struct ScanResult {
  std::vector<FoundScript> scripts;  // by file name
  std::optional<std::string> active;
  std::vector<PassedOver> passed_over;      // by path
  std::optional<std::string> link_target;  // what an active-script link names
};

// A file (the one script, and the active one) or a directory of *.sieve
// files with an optional link "active", "active.sieve" or ".dovecot.sieve"
// (a link decides which script is active; without one, a lone script is).
// Entries ending in .sieve that are not read as scripts are listed in
// passed_over, so that none is dropped unseen.
// MigrateError Source or Config fails the whole scan.
ScanResult scan(const std::filesystem::path& path);
FoundScript read_script(const std::filesystem::path& path, std::string name);
bool script_name_ok(std::string_view name);

struct ScriptOutcome {
  std::string name;
  std::string source_file;
  bool stored = false;
  bool activated = false;
  std::string error;
};

struct SieveImportReport {
  std::string account;
  std::vector<ScriptOutcome> scripts;
  uint64_t stored = 0;
  uint64_t failed = 0;
  std::string active;
  std::string active_note;
};

std::string to_json(const SieveImportReport& report);

// Stores every usable script that parses, one transaction each, then
// activates the source's active script when it was stored. MigrateError
// Destination for a registry failure, Config without an account.
SieveImportReport import_scripts(const admin::ProvisionRegistry& registry, std::string_view address,
                                 const ScanResult& scan);

// The import-sieve subcommand body: exit status 0 or 1.
int cmd_import_sieve(const SieveSettings& settings);

}  // namespace sieve
}  // namespace tolvin::migrate
