// tolvin-passwd: sets an account's password from a prompt with echo off.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/core/args.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/prompt.hpp"
#include "tolvin/core/runtime.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace {

using namespace tolvin;

// Sets a new password for one existing account. main checks the address, looks the account up,
// prompts, and compares and measures the input; only then does body run on the runtime to store
// the password through the registry. The secret is moved from main into body rather than copied,
// and the status is 2 for a malformed request and 1 for a failure after that.
constexpr const char* kUsage =
    "usage: tolvin-passwd <address>\n"
    "\n"
    "Prompts twice for the new password with echo off. There is no --password\n"
    "option on purpose: an argument is visible in `ps`, in shell history, and in\n"
    "any transcript of the session.\n";

constexpr const char* kNoPasswordOption =
    "tolvin-passwd has no --password option: an argument is visible in `ps`,\n"
    "in shell history, and in any transcript. Run it without and type the\n"
    "password at the prompt.\n";

// The refusal text in main spells this number out, so the two must change together.
constexpr std::size_t kMinChars = 12;

void say(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Matches the bare option and the form with a value attached; "--passwords" is not matched.
bool names_password_option(std::string_view arg) {
  return arg == "--password" || arg.starts_with("--password=");
}

int body(admin::ProvisionRegistry& registry, const admin::provision::AccountRecord& account,
         const std::string& address, core::SecretBytes entered) {
  try {
    // Declared outside the inner block so the result survives after the password is gone.
    admin::provision::PasswordSet outcome;
    {
      // Wiped as soon as the hash is stored.
      core::SecretBytes password = std::move(entered);
      outcome = registry.set_password(account.id, password.str());
    }
    // The account was found in main but can be removed while the operator is typing.
    if (outcome == admin::provision::PasswordSet::AccountGone) {
      say(stderr, "account disappeared while setting the password\n");
      return 1;
    }
  } catch (const admin::AdminError& e) {
    say(stderr, std::string("could not set the password: ") + tolvin::core::escape_controls(e.what()) + "\n");
    return 1;
  }
  say(stdout, "password set for " + core::escape_controls(address) +
                  "\n\nNothing recorded it but the argon2 hash \xE2\x80\x94 this tool cannot\n"
                  "show it back to you, and neither can anyone else.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return core::program_main([&] {
    // Done ahead of the parser, so the operator gets the explanation. The text is fixed and does
    // not repeat what was typed after "--password=".
    for (int i = 1; i < argc; ++i)
      if (names_password_option(argv[i])) {
        say(stderr, kNoPasswordOption);
        return 2;
      }
    core::CommandLine line(kUsage);
    line.max_positionals = 1;
    const core::Options args = line.parse(argc, argv);
    if (args.positionals().empty()) args.refuse("the account's address is required");
    const std::string address = core::ascii_lower(core::trim_unicode_ws(args.positionals()[0]));
    const std::string shown = core::escape_controls(address);
    // Only the presence of "@" is tested; whether the address exists is left to the lookup.
    if (address.find('@') == std::string::npos) {
      say(stderr, "expected an email address, got " + core::quoted(address) + "\n");
      return 2;
    }
    // The account is looked up before anything is asked: a mistyped address
    // is said at once, not after the password was typed twice.
    fdb::Network network;
    admin::ProvisionRegistry registry(fdb::Database::open());
    const auto account = registry.account_by_address(address);
    if (!account) {
      say(stderr, "no such account: " + shown + "\n");
      return 1;
    }
    const bool tty = core::stdin_is_terminal();
    if (!tty) say(stderr, "warning: reading the password from a pipe rather than a terminal\n");
    core::SecretBytes first = core::prompt_hidden("New password for " + shown + ": ");
    // A pipe is read once, with no repeat to compare. The second copy ends with this block, before
    // the password is stored.
    if (tty) {
      core::SecretBytes second = core::prompt_hidden("Repeat: ");
      if (second.str() != first.str()) {
        say(stderr, "passwords do not match; nothing changed\n");
        return 1;
      }
    }
    // Counts characters, not bytes, and also covers empty input, whose count of 0 is too low.
    if (core::char_count(first.str()) < kMinChars) {
      say(stderr, "password must be at least 12 characters; nothing changed\n");
      return 1;
    }
    core::Runtime runtime;
    // block_on returns only after body has finished, so the captured references stay valid.
    return runtime.block_on([&] { return body(registry, *account, address, std::move(first)); });
  });
}
