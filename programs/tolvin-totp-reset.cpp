// tolvin-totp-reset: reports an account's second factor and, when confirmed
// with the same address, turns it off.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/admin/unicode.hpp"
#include "tolvin/core/args.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/logsafe.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/runtime.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace {

using namespace tolvin;
using admin::provision::TotpState;

constexpr const char* kUsage =
    "usage:\n"
    "  tolvin-totp-reset <address>                      # report only\n"
    "  tolvin-totp-reset <address> --confirm <address>  # turn it off\n";

// Flushes after every write so that standard output and standard error keep their order when both
// go to the same place.
void say(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// The switch has no default, which lets a compiler warn when a new state is added. The last return
// covers a value outside the three enumerators.
std::string_view state_words(TotpState s) {
  switch (s) {
    case TotpState::None:
      return "off";
    case TotpState::Pending:
      return "started but never confirmed";
    case TotpState::Confirmed:
      return "ON";
  }
  return "off";
}

// Looks up the account, reads its state and counts its codes, prints the report, and changes
// something only when confirmed. Each call has its own catch so that the message names the step
// that failed, and every failure returns before totp_disable or comes from it.
int body(const std::string& address, bool confirmed) {
  std::optional<admin::ProvisionRegistry> opened;
  try {
    opened.emplace(fdb::Database::open());
  } catch (const tolvin::Error& e) {
    say(stderr, std::string("fdb: ") + tolvin::core::escape_controls(e.what()) + "\n");
    return 1;
  }
  // The const does not make this read-only: totp_disable is called through the same reference.
  const admin::ProvisionRegistry& registry = *opened;
  std::optional<admin::provision::AccountRecord> account;
  try {
    account = registry.account_by_address(address);
  } catch (const admin::AdminError& e) {
    say(stderr, std::string("lookup failed: ") + tolvin::core::escape_controls(e.what()) + "\n");
    return 1;
  }
  // An empty result means the lookup worked and found nothing, unlike the exception above, so it
  // gets its own message.
  if (!account) {
    say(stderr, "no such account: " + core::escape_controls(address) + "\n");
    return 1;
  }
  TotpState state{};
  try {
    state = registry.totp_state(account->id);
  } catch (const admin::AdminError& e) {
    say(stderr, std::string("could not read the second-factor state: ") + tolvin::core::escape_controls(e.what()) + "\n");
    return 1;
  }
  // A count that failed is not a count of 0: say so, and remove nothing.
  uint64_t codes = 0;
  try {
    codes = registry.totp_recovery_remaining(account->id);
  } catch (const admin::AdminError& e) {
    say(stderr, std::string("could not count the recovery codes: ") + tolvin::core::escape_controls(e.what()) + "\n");
    return 1;
  }
  // Printed before any change, with or without confirmation, so the output records the state the
  // account was in.
  say(stdout, "address        " + core::escape_controls(account->address) + "\n" + "second factor  " +
                  std::string(state_words(state)) + "\n" + "recovery codes " + std::to_string(codes) +
                  " unused\n");
  if (!confirmed) {
    // Uses the address stored in the account, shown twice because main accepts the confirmation
    // only when both addresses match.
    const std::string shown = core::escape_controls(account->address);
    say(stdout, "\nReport only. To turn it off, re-run with:\n  tolvin-totp-reset " + shown + " --confirm " + shown +
                    "\n");
    return 0;
  }
  // Only None stops here. An enrolment that was started but never confirmed goes on to
  // totp_disable as well.
  if (state == TotpState::None) {
    say(stdout, "\nalready off; nothing to do\n");
    return 0;
  }
  try {
    registry.totp_disable(account->id);
  } catch (const admin::AdminError& e) {
    say(stderr, std::string("could not turn it off: ") + tolvin::core::escape_controls(e.what()) + "\n");
    return 1;
  }
  // Logged after totp_disable has returned, so a failed attempt leaves no such entry. The level
  // must not drop below Warn, or the threshold main installs would hide it.
  log::warn("tolvin_totp_reset", "an operator turned OFF two-factor authentication",
            {log::field("account", logsafe::Addr(account->address))});
  say(stdout,
      "\nturned off. The account signs in with its password alone until the\n"
      "user enrols again \xE2\x80\x94 tell them to, and tell them it was you.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return core::program_main([&] {
    log::install_standard(log::Stream::Stdout, log::Level::Warn);
    core::CommandLine line(kUsage);
    line.max_positionals = 1;
    line.text("--confirm");
    const core::Options args = line.parse(argc, argv);
    // A lone "-" names no account; an address that begins with a dash is
    // written after "--".
    if (args.positionals().empty() || args.positionals()[0] == "-") args.refuse("the account's address is required");
    const std::string address = admin::unicode::lower(args.positionals()[0]);
    auto confirmation = args.text("--confirm");
    if (confirmation) {
      const std::string typed = admin::unicode::lower(*confirmation);
      if (typed != address) {
        say(stderr, "the confirmation does not match the address; nothing was changed\n  asked to reset: " +
                        core::escape_controls(address) + "\n  confirmation:   " + core::escape_controls(typed) +
                        "\n");
        // Returns before the network starts, so a mistyped confirmation never reaches the
        // database.
        return 2;
      }
    }
    fdb::Network network;
    core::Runtime runtime;
    // Whether a confirmation was given is all body needs to know, since one that differs has
    // already returned.
    return runtime.block_on([&] { return body(address, confirmation.has_value()); });
  });
}
