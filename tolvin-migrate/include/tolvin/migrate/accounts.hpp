#pragma once
// The accounts a run migrates and the source settings they share, both read
// from the command line before anything is opened.
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tolvin/migrate/settings.hpp"
#include "tolvin/migrate/source.hpp"

namespace tolvin::migrate {

struct RosterEntry {
  std::string source_user;
  std::string password;  // the password, or the OAuth access token; secret
  std::string dest_address;
  bool operator==(const RosterEntry&) const = default;
};

// Where the secrets of inline accounts come from: asked for one by one (a
// prompt with echo off on a terminal, otherwise one line of standard input
// per account, in order). Returns nothing at end of input.
using SecretReader = std::function<std::optional<std::string>(const std::string& source_user)>;

// The standard reader: the terminal when standard input is one, else
// standard input's lines.
SecretReader standard_secret_reader();

// The inline accounts, in order, each with its secret from the reader, then
// the roster file's (TAB-separated source user, secret, destination; #
// comments and blank lines skipped; the file must not be readable by group
// or others). Errors are tolvin::Error with a one-line text that never holds
// a secret.
std::vector<RosterEntry> load_accounts(const AccountSettings& accounts, const SecretReader& secrets);

// The warning of a run whose source certificate is not checked.
void warn_if_unvalidated(const SourceConfig& source);

}  // namespace tolvin::migrate
