#pragma once
// What one run of the migration program was asked to do, read once from its
// command line by the program and handed to the subcommands: every value is
// already checked (a number in range, a known phase, a variant, a source
// that is named), so a subcommand refuses only what it finds on the way.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/migrate/local_source.hpp"
#include "tolvin/migrate/mapping.hpp"
#include "tolvin/migrate/metrics_server.hpp"
#include "tolvin/migrate/source.hpp"
#include "tolvin/migrate/throttle.hpp"
#include "tolvin/migrate/training.hpp"

namespace tolvin::migrate {

// An account given inline: its secret is asked for when the run starts.
struct InlineAccount {
  std::string source_user;
  std::string dest_address;
  bool operator==(const InlineAccount&) const = default;
};

// The accounts of a remote run: the inline ones, in order, then a roster file's.
struct AccountSettings {
  std::vector<InlineAccount> inline_accounts;
  std::optional<std::string> roster_file;
};

// Where the end of a copy or a verification goes besides the summary.
struct OutputSettings {
  std::optional<std::string> report;    // the JSON report; standard output when absent
  std::optional<std::string> findings;  // every discrepancy as JSON lines
};

// What every copy and verification shares, remote or from disk.
struct CopySettings {
  bool dry_run = false;  // scan only: no body fetched, nothing written or verified
  bool no_verify = false;
  bool repair = false;
  std::string job = "default";
  uint64_t max_message_bytes = SourceConfig{}.max_message_bytes;
  MappingOptions mapping;
  ThrottleConfig throttle;
  TrainingOptions training;
  std::optional<metrics::ListenAddress> metrics;
  OutputSettings output;
};

// run, verify and plan: the source server and its accounts.
struct RemoteSettings {
  SourceConfig source;  // user and password empty: they come with each account
  AccountSettings accounts;
  std::optional<std::string> tenant;
};

// import-local and verify-local: one on-disk source into one account.
struct LocalSettings {
  std::string address;
  std::optional<std::string> maildir;  // exactly one of maildir and mbox
  std::optional<std::string> mbox;
  MboxVariant mbox_variant = MboxVariant::Auto;
  bool mbox_allow_unescaped_from = false;
};

struct SieveSettings {
  std::string address;
  std::string path;
  bool dry_run = false;
};

struct DavSettings {
  std::string address;
  std::optional<std::string> calendars;  // at least one of the two
  std::optional<std::string> contacts;
  bool dry_run = false;
};

struct PhaseSettings {
  std::string address;
  admin::provision::MigrationPhase phase{};
  std::string typed_phase;  // as the operator wrote it, for the warning that names it
  std::string note;
  std::optional<std::string> relay_to, relay_host, source_user, source_host;
};

struct RollbackSettings {
  std::string address;
  std::string note = "rollback";
  bool dry_run = false;
  bool all_confirmed = false;  // --all and --yes both given
};

// One run of the program: the subcommand and the part of the settings it takes.
struct RunSettings {
  std::string command;
  CopySettings copy;  // run, verify, plan, import-local, verify-local
  RemoteSettings remote;
  LocalSettings local;
  SieveSettings sieve;
  DavSettings dav;
  PhaseSettings phase;
  RollbackSettings rollback;
  std::optional<std::string> status_address;
};

}  // namespace tolvin::migrate
