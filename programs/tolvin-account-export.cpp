// tolvin-account-export: writes one account's mail, calendars, contacts,
// Sieve scripts and description into a new directory with a manifest of
// sizes and SHA-256 digests, or (--verify) checks such a directory against
// the store. It only reads the cell.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/admin/unicode.hpp"
#include "tolvin/backup/account_export.hpp"
#include "tolvin/core/args.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/lines.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/runtime.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/store.hpp"

namespace {

using namespace tolvin;
namespace ax = tolvin::backup::account_export;

// The options and what they do; a refusal puts its reason in front.
constexpr const char* kOptions =
    "  --address <addr>   account to export (alias or canonical)\n"
    "  --out <dir>        destination directory; must not already exist\n"
    "  --verify           re-read the store and check the manifest\n"
    "\n"
    "Exports mail, calendars, contacts, Sieve scripts and account\n"
    "metadata. Does NOT export credentials or recovery tokens.\n";

constexpr const char* kUsageLine = "usage: tolvin-account-export --address <addr> --out <dir> [--verify]\n\n";

core::CommandLine command_line() {
  core::CommandLine line(std::string(kUsageLine) + kOptions);
  line.refusal = [](std::string_view problem) {
    return "tolvin-account-export: " + std::string(problem) + "\n\n" + kUsageLine + kOptions;
  };
  line.text("--address").says_when_missing("--address is required");
  line.path("--out").says_when_missing("--out is required");
  line.flag("--verify");
  return line;
}

using tolvin::core::lines::err;

int body(const std::string& address, const std::string& out, bool verify) {
  store::BlobStore blob = store::BlobStore::connect(store::BlobConfig::from_env());
  std::optional<fdb::Database> store_db, registry_db;
  std::string first_error;
  for (auto* db : {&store_db, &registry_db}) {
    try {
      db->emplace(fdb::Database::open());
    } catch (const tolvin::Error& e) {
      if (first_error.empty()) first_error = core::escape_controls(e.what());
    }
  }
  if (!store_db || !registry_db) {
    err("cannot open FoundationDB: " + first_error);
    return 1;
  }
  const store::Store st(*store_db, std::move(blob));
  const admin::ProvisionRegistry registry(*registry_db);
  std::optional<admin::provision::AccountRecord> account;
  try {
    account = registry.account_by_address(address);
  } catch (const admin::AdminError& e) {
    err("lookup failed: " + core::escape_controls(e.what()));
    return 1;
  }
  if (!account) {
    err("no such account: " + core::escape_controls(address));
    return 1;
  }
  const ax::RunContext ctx{st, registry, *account};
  return verify ? ax::verify_export(ctx, out) : ax::export_account(ctx, out);
}

}  // namespace

int main(int argc, char** argv) {
  return core::program_main([&]() -> int {
    const core::Options args = command_line().parse(argc, argv);
    auto given = args.text("--address");
    if (!given) args.refuse("--address is required");
    const std::string address = admin::unicode::lower(core::trim_unicode_ws(*given));
    if (address.find('@') == std::string::npos) args.refuse("--address must be an email address");
    auto out = args.text("--out");
    if (!out) args.refuse("--out is required");
    const bool verify = args.flag("--verify");
    struct stat st {};
    if (!verify) {
      // Any entry at all, a dangling link included, is refused. A path that
      // cannot be checked is taken as free: making it, which never replaces
      // anything, then fails with the reason.
      if (::lstat(out->c_str(), &st) == 0)
        args.refuse("--out already exists; refusing to write into it (an export must not be merged with anything else)");
    } else if (::lstat((*out + "/manifest.json").c_str(), &st) != 0) {
      args.refuse("--verify needs an export directory with a manifest.json");
    }

    fdb::Network network;
    std::optional<core::Runtime> runtime;
    try {
      runtime.emplace();
    } catch (const std::system_error& e) {
      throw tolvin::Error(e.what());
    }
    const int status = runtime->block_on([&] { return body(address, *out, verify); });
    // The body's status ends the process at once: no orderly stop.
    core::exit_now(status);
  });
}
