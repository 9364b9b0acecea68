// tolvin-queue-ops: the operator's tool over the cell's outbound queue: list,
// show, retry, bounce, status, pause and resume.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/core/args.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/runtime.hpp"
#include "tolvin/core/settings.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/queue/ops.hpp"
#include "tolvin/queue/queue.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/store.hpp"

namespace {

using namespace tolvin;
using namespace tolvin::queue;

// Turns an operator's command into an ops::Plan and runs it on the outbound queue. parse does the
// checks and the --yes confirmations before the network starts, so an unconfirmed bounce or pause
// ends without opening the database. body then opens the queue and calls ops::run, passing
// open_mailboxes as a function, so the blob store and account registry are opened only if ops::run
// calls it. Commands that others will trace back, pause and bounce, also carry a label of who or
// where they came from.
constexpr const char* kUsage =
    "usage:\n"
    "  tolvin-queue-ops list [--max N]\n"
    "  tolvin-queue-ops show --qid <qid>\n"
    "  tolvin-queue-ops retry --qid <qid>\n"
    "  tolvin-queue-ops bounce --qid <qid> [--reason TEXT] [--yes]\n"
    "  tolvin-queue-ops status\n"
    "  tolvin-queue-ops pause --reason TEXT [--yes]\n"
    "  tolvin-queue-ops resume\n"
    "\n"
    "bounce settles the entry exactly as retry-exhaustion would: CT1 ledger\n"
    "flipped to Bounced and an RFC 3464 DSN delivered to the sender.\n"
    "retry brings a deferred entry forward WITHOUT resetting its attempts.\n"
    "pause stops every node claiming deliveries; bounce notifications for\n"
    "earlier failures keep going out.\n";

constexpr const char* kDefaultReason = "550 5.1.1 administratively bounced by an operator";
constexpr const char* kDash = "\xE2\x80\x94";

using Options = queue::ops::Plan;

// Flushes stdout first to keep the two streams in order. It adds no newline; the caller's text
// must end with one.
void err(const std::string& s) {
  std::fflush(stdout);
  std::fwrite(s.data(), 1, s.size(), stderr);
}

// Stored text shown on the operator's terminal: control characters escaped.
std::string safe(std::string_view s) { return core::escape_controls(s); }

// A value that is not valid UTF-8 counts as unset, while a variable set to nothing comes back as
// an empty string.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !core::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}


// The real user: the process's own, and the sudo caller only when running
// as root under sudo.
std::string real_user() {
  // SUDO_USER is believed only for uid 0 with SUDO_UID present, because an ordinary user can
  // export it with whatever name they like. An empty one falls through to the password database.
  if (getuid() == 0 && std::getenv("SUDO_UID") != nullptr)
    if (auto u = env_text("SUDO_USER"); u && !u->empty()) return *u;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
  // Reached when the uid has no password entry, giving for example "uid1000".
  return "uid" + std::to_string(getuid());
}

std::string host_label() { return env_text("HOSTNAME").value_or("unknown"); }

// --qid and --max are each accepted by both list and show, though parse demands --qid only for
// show.
core::CommandLine command_line() {
  core::CommandLine line(kUsage, {"list", "show", "retry", "bounce", "status", "pause", "resume"});
  line.text("--qid").only({"list", "show", "retry", "bounce"});
  line.number("--max").only({"list", "show"});
  line.text("--reason").only({"bounce", "pause"});
  line.flag("--yes").only({"bounce", "pause"});
  return line;
}

Options parse(const core::Options& args) {
  Options o;
  o.command = args.command();
  o.qid = args.text("--qid");
  if (!o.qid && (o.command == "bounce" || o.command == "retry" || o.command == "show"))
    args.refuse("--qid is required for " + o.command);
  o.bounce_reason = args.text("--reason").value_or(kDefaultReason);
  o.yes = args.flag("--yes");
  // The qid can be dereferenced here because the check above has already refused a bounce without
  // one.
  if (o.command == "bounce" && !o.yes) {
    err("About to permanently bounce " + safe(*o.qid) + ".\n  reason: " + safe(o.bounce_reason) +
        "\nThis flips the CT1 ledger to Bounced and sends the sender a DSN.\n"
        "It cannot be undone. Re-run with --yes to proceed.\n");
    // The message is already printed, so the exception carries empty text and just the 1; a pause
    // without a reason carries 2.
    throw core::Usage{"", 1};
  }
  o.pause_reason = args.text("--reason").value_or("");
  if (o.command == "pause") {
    // The trimmed text is used only for this test, so a reason of blanks is refused while a real
    // one is kept as typed.
    if (core::trim_unicode_ws(o.pause_reason).empty())
      throw core::Usage{std::string("pause requires --reason TEXT ") + kDash + " whoever finds it paused will read it.\n", 2};
    if (!o.yes) {
      err("About to pause outbound delivery on EVERY node sharing this queue.\n  reason: " + safe(o.pause_reason) +
          "\nQueued mail stays queued and nothing is lost; recipients simply do\n"
          "not receive until you resume. Re-run with --yes to proceed.\n");
      throw core::Usage{"", 1};
    }
  }
  // Any whole number: below 1 is 1, above 10000 is 10000.
  o.max = std::clamp<uint64_t>(args.number_or("--max", 100), 1, 10000);
  // For example "cli:alice@mx1" for a pause and "queue-ops@mx1" for a bounce.
  if (o.command == "pause") o.paused_by = "cli:" + real_user() + "@" + host_label();
  if (o.command == "bounce") o.worker = "queue-ops@" + host_label();
  return o;
}

// The bounce's notification goes to the sender's mailbox, found in the
// registry, through the store.
ops::Mailboxes open_mailboxes() {
  fdb::Database db = fdb::Database::open();
  auto st = std::make_shared<const store::Store>(db, store::BlobStore::connect(store::BlobConfig::from_env()));
  auto reg = std::make_shared<const admin::provision::ProvisionRegistry>(db);
  // The lambda holds its own share of the registry, so it keeps working after this function
  // returns.
  SenderLookup lookup = [reg](std::string_view sender) -> std::optional<DsnMailbox> {
    // An empty sender has no mailbox to notify, so the registry is not asked; an address it does
    // not know gives the same empty answer.
    if (sender.empty()) return std::nullopt;
    auto coords = reg->mailbox_coords(sender);
    if (!coords) return std::nullopt;
    return DsnMailbox{coords->tenant_id, coords->account};
  };
  return {st, lookup};
}

int body(const Options& o) {
  const auto helo = core::settings::text(core::settings::kHelo);
  fdb::Database db = fdb::Database::open();
  OutboundQueue q(db);
  // Without a configured name the queue keeps the host it was built with.
  if (helo) q.set_host(*helo);
  return ops::run(q, o, open_mailboxes);
}

}  // namespace

int main(int argc, char** argv) {
  return core::program_main([&] {
    // Installed before parsing, so logging is in place for everything that follows.
    log::install_standard(log::Stream::Stdout, log::Level::Warn);
    const Options o = parse(command_line().parse(argc, argv));
    fdb::Network network;
    core::Runtime runtime;
    return runtime.block_on([&] { return body(o); });
  });
}
