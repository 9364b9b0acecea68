// tolvin-queue-ops: the operator's tool over the cell's outbound queue: list,
// show, retry, bounce, status, pause and resume.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/core/args.hpp"
#include "tolvin/core/clock.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/runtime.hpp"
#include "tolvin/core/settings.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/queue/queue.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/store.hpp"

namespace {

using namespace tolvin;
using namespace tolvin::queue;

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

struct Options {
  std::string command;
  std::optional<std::string> qid;
  std::string bounce_reason;
  std::string pause_reason;
  uint64_t max = 100;
  bool yes = false;
};

void out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }
void err(const std::string& s) {
  std::fflush(stdout);
  std::fwrite(s.data(), 1, s.size(), stderr);
}

// Stored text shown on the operator's terminal: control characters escaped.
std::string safe(std::string_view s) { return core::escape_controls(s); }

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !core::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string in_secs(uint64_t t, uint64_t now) {
  if (t == 0) return "-";
  if (t <= now) return "due";
  const uint64_t d = t - now;
  if (d < 90) return std::to_string(d) + "s";
  if (d < 5400) return std::to_string(d / 60) + "m";
  return std::to_string(d / 3600) + "h";
}

// At most 12 bytes whole; longer: the first 11 bytes, moved back to a
// character boundary, and an ellipsis.
std::string short_text(std::string_view s) {
  if (s.size() <= 12) return std::string(s);
  size_t cut = 11;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "\xE2\x80\xA6";
}


// The real user: the process's own, and the sudo caller only when running
// as root under sudo.
std::string real_user() {
  if (getuid() == 0 && std::getenv("SUDO_UID") != nullptr)
    if (auto u = env_text("SUDO_USER"); u && !u->empty()) return *u;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
  return "uid" + std::to_string(getuid());
}

std::string host_label() { return env_text("HOSTNAME").value_or("unknown"); }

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
  if (o.command == "bounce" && !o.yes) {
    err("About to permanently bounce " + safe(*o.qid) + ".\n  reason: " + safe(o.bounce_reason) +
        "\nThis flips the CT1 ledger to Bounced and sends the sender a DSN.\n"
        "It cannot be undone. Re-run with --yes to proceed.\n");
    throw core::Usage{"", 1};
  }
  o.pause_reason = args.text("--reason").value_or("");
  if (o.command == "pause") {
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
  return o;
}

int status(const OutboundQueue& q, uint64_t now) {
  auto p = q.paused();
  if (!p) {
    out("outbound delivery is running\n");
    return 0;
  }
  out("outbound delivery is PAUSED\n  by     : " + safe(p->by) + "\n  reason : " + safe(p->reason) + "\n  since  : " +
      std::to_string(p->since) + " (" + std::to_string(now > p->since ? now - p->since : 0) + "s ago)\n\n" +
      "bounce notifications for earlier failures are still delivered.\n");
  return 0;
}

int pause(const OutboundQueue& q, const Options& o, uint64_t now) {
  const std::string by = "cli:" + real_user() + "@" + host_label();
  q.set_paused(PauseState{now, by, std::string(core::trim_unicode_ws(o.pause_reason))});
  out("outbound delivery PAUSED fleet-wide (by " + safe(by) + ")\n  every runner picks this up within one tick (~2s).\n"
      "  resume with: tolvin-queue-ops resume\n");
  return 0;
}

int retry(const OutboundQueue& q, const std::string& qid, uint64_t now) {
  RetryOutcome r = q.retry_now(qid, now);
  const std::string id = safe(qid);
  if (auto* b = std::get_if<BroughtForward>(&r)) {
    out(id + ": brought forward (was due in " + in_secs(b->old_due, now) + ")\n  accept_id " + safe(b->accept_id) +
        "\n  attempts were NOT reset " + kDash + " this message still bounces on its\n"
        "  original schedule rather than getting a fresh one.\n");
    return 0;
  }
  if (std::holds_alternative<AlreadyClaimable>(r)) {
    out(id + ": already claimable; a runner will take it on its next tick\n");
    return 0;
  }
  if (auto* l = std::get_if<Leased>(&r)) {
    out(id + ": already being delivered by " + core::quoted(l->owner) + " (lease " + in_secs(l->until, now) + " left)\n");
    return 0;
  }
  err(id + ": not in the queue (already settled, or wrong qid)\n");
  return 1;
}

int bounce(const OutboundQueue& q, const Options& o, uint64_t now) {
  fdb::Database db = fdb::Database::open();
  auto st = std::make_shared<store::Store>(db, store::BlobStore::connect(store::BlobConfig::from_env()));
  admin::provision::ProvisionRegistry reg(db);
  SenderLookup lookup = [&](std::string_view sender) -> std::optional<DsnMailbox> {
    if (sender.empty()) return std::nullopt;
    auto coords = reg.mailbox_coords(sender);
    if (!coords) return std::nullopt;
    return DsnMailbox{coords->tenant_id, coords->account};
  };
  const std::string worker = "queue-ops@" + host_label();
  BounceOutcome r = q.bounce(*st, lookup, *o.qid, worker, o.bounce_reason, now);
  const std::string id = safe(*o.qid);
  if (auto* b = std::get_if<Bounced>(&r)) {
    std::string text = "bounced " + id + "\n  accept_id " + safe(b->accept_id) + " -> Bounced (CT1 reconciled)\n";
    switch (b->dsn) {
      case DsnResult::Delivered: text += "  DSN delivered to the sender's mailbox\n"; break;
      case DsnResult::NoSender: text += "  no DSN: the message has no sender\n"; break;
      case DsnResult::NotHosted: text += "  no DSN: the sender is not a hosted account; the notification was dropped\n"; break;
      case DsnResult::Failed:
        text += "  DSN NOT delivered yet (" + safe(b->dsn_error) + "); it stays pending for the next pass\n";
        break;
      case DsnResult::Gone: text += "  DSN already taken by another pass\n"; break;
    }
    out(text);
    return 0;
  }
  if (std::holds_alternative<NotFound>(r)) {
    err(id + ": not in the queue (already settled, or wrong qid)\n");
    return 1;
  }
  if (auto* l = std::get_if<Leased>(&r)) {
    err(id + ": REFUSED " + kDash + " held by worker " + core::quoted(l->owner) + " for another " + in_secs(l->until, now) +
        ".\nA live worker may be mid-delivery; bouncing under it risks the message being both delivered and reported "
        "failed.\nWait for the lease to expire, or stop that runner.\n");
    return 1;
  }
  err(id + ": a worker or reaper took the entry mid-operation. Nothing was changed; re-run.\n");
  return 1;
}

int list(const OutboundQueue& q, const Options& o, uint64_t now) {
  std::vector<QueueItem> items;
  if (o.command == "show") {
    // Found wherever it lies, not only among the first --max entries.
    items = q.find(*o.qid);
  } else {
    items = q.list(o.max);
    if (o.qid) std::erase_if(items, [&](const QueueItem& i) { return i.entry.qid != *o.qid; });
  }
  if (items.empty()) {
    out("(no matching queue entries)\n");
    return 0;
  }
  auto row = [](std::string qid, std::string hop, std::string att, std::string retry, std::string state,
                std::string rcpts) {
    return core::pad_end(qid, 34) + " " + core::pad_end(hop, 26) + " " + core::pad_start(att, 4) + " " +
           core::pad_start(retry, 8) + "  " + core::pad_end(state, 10) + " " + rcpts + "\n";
  };
  std::string text = row("QID", "NEXT-HOP", "ATT", "RETRY", "STATE", "RECIPIENTS");
  for (const auto& i : items) {
    const auto& e = i.entry;
    std::string state = !i.in_flight                ? "ready"
                        : e.lease_until > now ? "leased:" + safe(short_text(e.lease_owner))
                                              : "lease-expired";
    std::string rcpts;
    for (const auto& r : e.rcpts) rcpts += (rcpts.empty() ? "" : ",") + safe(r);
    text += row(safe(e.qid), safe(e.domain), std::to_string(e.attempts), in_secs(i.due, now), state, rcpts);
    if (o.command == "show")
      text += "  accept_id : " + safe(e.accept_id) + "\n  sender    : " + safe(e.sender) + "\n  lease     : owner=" +
              core::quoted(e.lease_owner) + " until=" + std::to_string(e.lease_until) + "\n";
  }
  text += "\n" + std::to_string(items.size()) + (items.size() == 1 ? " entry\n" : " entries\n");
  out(text);
  return 0;
}

int body(const Options& o) {
  const auto helo = core::settings::text(core::settings::kHelo);
  fdb::Database db = fdb::Database::open();
  OutboundQueue q(db);
  if (helo) q.set_host(*helo);
  const uint64_t now = core::now_secs();
  if (o.command == "status") return status(q, now);
  if (o.command == "pause") return pause(q, o, now);
  if (o.command == "resume") {
    q.set_paused(std::nullopt);
    out("outbound delivery resumed fleet-wide\n");
    return 0;
  }
  if (o.command == "retry") return retry(q, *o.qid, now);
  if (o.command == "bounce") return bounce(q, o, now);
  return list(q, o, now);
}

}  // namespace

int main(int argc, char** argv) {
  return core::program_main([&] {
    log::install_standard(log::Stream::Stdout, log::Level::Warn);
    const Options o = parse(command_line().parse(argc, argv));
    fdb::Network network;
    core::Runtime runtime;
    return runtime.block_on([&] { return body(o); });
  });
}
