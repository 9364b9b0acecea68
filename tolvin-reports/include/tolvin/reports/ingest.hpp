#pragma once
// The frame the report-ingest programs share: find the account that owns the
// report mailbox, walk its messages, hand each body to the program's report
// step, count, print the closing line and the trend. The mailbox is only
// read: every run sees every report again and rewrites it at the same key.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::reports::ingest {

// Where the runs write: progress on standard error, the trend on standard
// output. Tests collect both.
class Output {
 public:
  virtual ~Output() = default;
  virtual void err(std::string_view text) = 0;
  virtual void out(std::string_view text) = 0;
};

// Standard error and standard output, each write flushed.
class StdOutput final : public Output {
 public:
  void err(std::string_view text) override;
  void out(std::string_view text) override;
};

struct Options {
  std::string address;
  std::string mailbox = "INBOX";
  std::optional<std::string> domain;
  bool dry_run = false;
  bool report = false;
};

struct Owner {
  std::string tenant;
  std::string account;  // the canonical address: the account segment of the mailbox keys
};

struct Counters {
  uint64_t parsed = 0;
  uint64_t stored = 0;
  uint64_t skipped = 0;
  uint64_t unattributed = 0;
  uint64_t no_domain = 0;
  // Puts that failed; the walk goes on past them and the run ends with 1.
  uint64_t store_failures = 0;
  // Messages listed but not fetched (not vanished): as store_failures.
  uint64_t fetch_failures = 0;
};

// What one report step is handed for one message.
struct Step {
  const tolvin::store::Store& store;
  const tolvin::admin::ProvisionRegistry& registry;
  const Owner& owner;
  const Options& options;
  Counters& counters;
  Output& output;
  uint64_t uid;

  // Runs one put of a report record: success adds to stored; a store error
  // prints "  uid N: store failed: <error>" and is counted, and the walk
  // goes on, so that one record the database refuses cannot stop every
  // later run at the same message.
  void put(const std::function<void()>& write);
};

class Program {
 public:
  virtual ~Program() = default;
  // The owner of the mailbox; nullopt when the registry has no account for
  // the address. Registry errors propagate.
  std::optional<Owner> owner(const tolvin::admin::ProvisionRegistry& registry, const std::string& address) const;
  virtual void step(std::string_view body, Step& step) const = 0;
  virtual std::string closing_line(const Counters& counters) const = 0;
  virtual void trend(const tolvin::store::Store& store, const std::string& tenant, const Options& options,
                     Output& output) const = 0;
};

// The run from the owner lookup on, over handles already built. Returns the
// exit status or throws the error that ends the run.
int run(const Program& program, const Options& options, const tolvin::admin::ProvisionRegistry& registry,
        const tolvin::store::Store& store, Output& output);

// The whole body of a program: the object-store client, two database
// handles (the registry's and the store's), then run().
int body(const Program& program, const Options& options);

// A program after its command line: the database network, a runtime and body().
int start(const Program& program, const Options& options);

// The body without the mbox "From " line it may begin with (one line, as
// mbox files and some senders put it before the header).
std::string_view past_mbox_from(std::string_view body);
// Nothing when the body begins with a header field, as a mail message does,
// after that one line if it is there; otherwise what it holds instead ("the
// body is empty", "it begins with \"...\", not a header field", "its mbox
// \"From \" line is followed by ..."). Such bodies are reported on their
// own line instead of passing for "not a report".
std::optional<std::string> not_mail(std::string_view body);

}  // namespace tolvin::reports::ingest
