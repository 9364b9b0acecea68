#pragma once
// The command line of tolvin-migrate: its usage text, its declared options,
// their reading into the run's settings, and the subcommand each runs.
#include <optional>
#include <string>

#include "tolvin/core/args.hpp"
#include "tolvin/migrate/settings.hpp"

namespace tolvin::programs::migrate_main {

// The whole usage text, ending with a line feed.
const std::string& usage_text();

// The options of every subcommand, for the program and its tests.
tolvin::core::CommandLine command_line();

// The parts of the settings, each read from a parsed command line. Values the
// declarations cannot refuse are refused here with tolvin::Error, worded from
// the option.
// --rate, --account-concurrency, --body-batch, --batch-bytes, --uid-window and
// --max-retries, each brought within the throttle's bounds.
tolvin::migrate::ThrottleConfig throttle_config(const tolvin::core::Options& args);
// The five mapping options. Never fails.
tolvin::migrate::MappingOptions mapping_options(const tolvin::core::Options& args);
// The three training options. Refuses --train-ham-from-sent without
// --train-spam, and --train-spam while TOLVIN_SPAM leaves the classifier off.
tolvin::migrate::TrainingOptions training_options(const tolvin::core::Options& args);
// --metrics-addr: nothing when it was not given.
std::optional<tolvin::migrate::metrics::ListenAddress> metrics_address(const tolvin::core::Options& args);

// The whole settings of the parsed subcommand.
tolvin::migrate::RunSettings read_settings(const tolvin::core::Options& args);

// Runs the settings' subcommand to its end: its exit status, or a
// tolvin::Error that ends the program with "Error: " and status 1.
int run(const tolvin::migrate::RunSettings& settings);

// The program: log subscriber, command line, database network, then run().
int program(int argc, char** argv);

}  // namespace tolvin::programs::migrate_main
