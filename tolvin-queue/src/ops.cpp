/*
 * Carries out one operator command on the outbound queue and prints the result. run reads the
 * clock once, picks the handler by command name and returns the handler's exit code: 0 when the
 * command did its work or had nothing to do, 1 when a retry or bounce found no entry or a bounce
 * was refused. Reports go to stdout and those failures to stderr. Text taken from the queue is
 * escaped or quoted before it is printed. The queue object does the actual changes; the handlers
 * turn its outcome types into words.
 */
#include "tolvin/queue/ops.hpp"

#include <cstdio>
#include <string_view>
#include <variant>
#include <vector>

#include "tolvin/core/clock.hpp"
#include "tolvin/core/text.hpp"

namespace tolvin::queue::ops {
namespace {

namespace core = tolvin::core;

constexpr const char* kDash = "\xE2\x80\x94";

void out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }
// Flushing stdout first keeps the two streams in order when both go to the same terminal.
void err(const std::string& s) {
  std::fflush(stdout);
  std::fwrite(s.data(), 1, s.size(), stderr);
}

// Stored text shown on the operator's terminal: control characters escaped.
std::string safe(std::string_view s) { return core::escape_controls(s); }

// Rounds down and changes unit late, so that short waits stay precise: 89 gives "89s", 90 gives
// "1m", 5399 gives "89m" and 5400 gives "1h". A time of 0 means none is known and prints "-".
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
  // "worker-00001" has 12 bytes and stays whole; "worker-000001" has 13 and becomes "worker-0000"
  // with the ellipsis.
  if (s.size() <= 12) return std::string(s);
  size_t cut = 11;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "\xE2\x80\xA6";
}


int status(const OutboundQueue& q, uint64_t now) {
  auto p = q.paused();
  if (!p) {
    out("outbound delivery is running\n");
    return 0;
  }
  // A since later than now, as clocks that disagree can produce, shows 0 seconds; the plain
  // subtraction would wrap to a huge number.
  out("outbound delivery is PAUSED\n  by     : " + safe(p->by) + "\n  reason : " + safe(p->reason) + "\n  since  : " +
      std::to_string(p->since) + " (" + std::to_string(now > p->since ? now - p->since : 0) + "s ago)\n\n" +
      "bounce notifications for earlier failures are still delivered.\n");
  return 0;
}

// The text is printed after set_paused has returned, so an exception from it leaves no claim that
// delivery is paused. White space around the reason is cut before it is stored.
int pause(const OutboundQueue& q, const Plan& o, uint64_t now) {
  const std::string& by = o.paused_by;
  q.set_paused(PauseState{now, by, std::string(core::trim_unicode_ws(o.pause_reason))});
  out("outbound delivery PAUSED fleet-wide (by " + safe(by) + ")\n  every runner picks this up within one tick (~2s).\n"
      "  resume with: tolvin-queue-ops resume\n");
  return 0;
}

// An entry that is already claimable or being delivered needs no retry, so both cases return 0
// like a successful move. With old_due 4600 at now 1000 the wait of 3600 seconds prints as "60m";
// an entry taken from an expired lease has old_due 0 and prints "-".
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

// The mailboxes are opened in this handler, so the other commands run without them. The local
// object has to live through q.bounce, which works on the store it holds. o.qid must be set, as it
// is dereferenced unchecked.
int bounce(const OutboundQueue& q, const Plan& o, uint64_t now, const OpenMailboxes& open_mailboxes) {
  const Mailboxes mailboxes = open_mailboxes();
  const std::string& worker = o.worker;
  BounceOutcome r = q.bounce(*mailboxes.store, mailboxes.lookup, *o.qid, worker, o.bounce_reason, now);
  const std::string id = safe(*o.qid);
  if (auto* b = std::get_if<Bounced>(&r)) {
    std::string text = "bounced " + id + "\n  accept_id " + safe(b->accept_id) + " -> Bounced (CT1 reconciled)\n";
    // The bounce itself stands whatever became of the notification, so each of these cases returns
    // 0, even Failed, whose row is kept for a later pass.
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
  // Raced is what remains once the other three outcomes have been handled.
  err(id + ": a worker or reaper took the entry mid-operation. Nothing was changed; re-run.\n");
  return 1;
}

int list(const OutboundQueue& q, const Plan& o, uint64_t now) {
  std::vector<QueueItem> items;
  if (o.command == "show") {
    // Found wherever it lies, not only among the first --max entries.
    items = q.find(*o.qid);
  } else {
    // The queue id filter runs on the rows already fetched, so here an entry beyond the first
    // o.max is not found; "show" searches for it instead.
    items = q.list(o.max);
    if (o.qid) std::erase_if(items, [&](const QueueItem& i) { return i.entry.qid != *o.qid; });
  }
  if (items.empty()) {
    out("(no matching queue entries)\n");
    return 0;
  }
  // The heading and the entries go through the same padding, which keeps the columns aligned. The
  // recipients come last, unpadded, as their length is open.
  auto row = [](std::string qid, std::string hop, std::string att, std::string retry, std::string state,
                std::string rcpts) {
    return core::pad_end(qid, 34) + " " + core::pad_end(hop, 26) + " " + core::pad_start(att, 4) + " " +
           core::pad_start(retry, 8) + "  " + core::pad_end(state, 10) + " " + rcpts + "\n";
  };
  std::string text = row("QID", "NEXT-HOP", "ATT", "RETRY", "STATE", "RECIPIENTS");
  for (const auto& i : items) {
    const auto& e = i.entry;
    // The owner is shortened before it is escaped, so the cut cannot fall inside an escape
    // sequence. For an entry in flight the RETRY column shows the time left on its lease, because
    // i.due is then the lease end.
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

}  // namespace

// One reading of the clock serves the whole command, so its comparisons and printed times agree.
// "retry", "bounce" and "show" need o.qid to be set. A command name not matched here ends up in
// list.
int run(const OutboundQueue& q, const Plan& o, const OpenMailboxes& open_mailboxes) {
  const uint64_t now = core::now_secs();
  if (o.command == "status") return status(q, now);
  if (o.command == "pause") return pause(q, o, now);
  if (o.command == "resume") {
    q.set_paused(std::nullopt);
    out("outbound delivery resumed fleet-wide\n");
    return 0;
  }
  if (o.command == "retry") return retry(q, *o.qid, now);
  if (o.command == "bounce") return bounce(q, o, now, open_mailboxes);
  return list(q, o, now);
}

}  // namespace tolvin::queue::ops
