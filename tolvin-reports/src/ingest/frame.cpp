/*
 * Drives an ingest run over one mailbox, whichever report kind the given Program handles. start
 * sets up the network and the runtime, body opens the stores, and run resolves the address to its
 * owner and walks the messages. A message that is fetched and passes as readable mail goes to
 * Program::step, which writes through Step::put. Failures on single messages are counted and the
 * walk goes on; after the closing line and the trend they turn into one thrown error.
 */
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "tolvin/core/error.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/runtime.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/reports/ingest.hpp"
#include "tolvin/reports/report_parser.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/error.hpp"

namespace tolvin::reports::ingest {

using tolvin::admin::ProvisionRegistry;
using tolvin::store::Store;

namespace {

void write_to(std::FILE* f, std::string_view text) {
  // Written by length, so a zero byte in the text does not end it, and flushed at once so that
  // progress shows while the run goes on.
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

void StdOutput::err(std::string_view text) {
  // Text still buffered for standard output goes first, which keeps the two streams in order when
  // they share a terminal.
  std::fflush(stdout);
  write_to(stderr, text);
}

void StdOutput::out(std::string_view text) { write_to(stdout, text); }

void Step::put(const std::function<void()>& write) {
  // Counts writes, not reports: a TLS report naming two domains calls this twice and can add 2 to
  // stored. Only a StoreError is absorbed here; another exception leaves put and stored is not
  // raised.
  try {
    write();
    ++counters.stored;
  } catch (const tolvin::store::StoreError& e) {
    ++counters.store_failures;
    output.err(fmt::format("  uid {}: store failed: {}\n", uid, e.what()));
  }
}

std::optional<Owner> Program::owner(const ProvisionRegistry& registry, const std::string& address) const {
  // Any account record: the walk only reads the mailbox, so a suspended
  // account's reports are still ingested.
  auto rec = registry.account_by_address(address);
  if (!rec) return std::nullopt;
  // The address comes from the record, not from the caller, and is what run later lists and
  // fetches by.
  return Owner{rec->tenant_id, rec->address};
}

namespace {

// What the bytes hold where a header field should begin: nothing when one
// does; else the phrase after "begins with" ("\"abc\", not a header field").
std::optional<std::string> not_a_field(std::string_view text) {
  // A header field name is printable ASCII up to a colon (blanks may stand
  // before the colon in the obsolete syntax).
  size_t i = 0;
  while (i < text.size() && text[i] > 32 && text[i] < 127 && text[i] != ':') ++i;
  // The name may be followed by blanks but may not be empty: "Subject : x" gives i = 7 and a colon
  // at 8 and passes, while ": x" gives i = 0 and does not. Bytes from 0x80 up stop the name
  // whether char is signed or not.
  size_t colon = i;
  while (colon < text.size() && (text[colon] == ' ' || text[colon] == '\t')) ++colon;
  if (i > 0 && colon < text.size() && text[colon] == ':') return std::nullopt;
  // The first line, or its first 40 bytes cut back to a whole character.
  const size_t limit = std::min({text.find('\n'), size_t{40}, text.size()});
  size_t end = 0;
  // Whole characters are taken while they fit: with a limit of 40, a two-byte character at offset
  // 39 would end at 41 and is left out. The step is at least 1, so the loop moves on even where
  // utf8_next reports a length of 0.
  while (end < limit) {
    char32_t cp;
    const size_t n = std::max<size_t>(tolvin::core::utf8_next(text, end, &cp), 1);
    if (end + n > limit) break;
    end += n;
  }
  const std::string_view head = text.substr(0, end);
  if (head.empty() || head == "\r") return "an empty line, not a header field";
  return tolvin::core::quoted(head) + ", not a header field";
}

}  // namespace

std::string_view past_mbox_from(std::string_view body) {
  // The blank matters: "From " opens an mbox separator line, while "From:" is a header field and
  // stays. The result is a view into body and must not outlive it.
  if (!body.starts_with("From ")) return body;
  const size_t nl = body.find('\n');
  return nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
}

std::optional<std::string> not_mail(std::string_view body) {
  if (body.empty()) return "the body is empty";
  const std::string_view mail = past_mbox_from(body);
  // An mbox line takes at least its five bytes away, so equal sizes mean that there was none and
  // the message is judged from its first byte.
  if (mail.size() == body.size()) {
    auto found = not_a_field(body);
    if (!found) return std::nullopt;
    return "it begins with " + *found;
  }
  if (mail.empty()) return "it holds an mbox \"From \" line and nothing else";
  auto found = not_a_field(mail);
  if (!found) return std::nullopt;
  return "its mbox \"From \" line is followed by " + *found;
}

int run(const Program& program, const Options& options, const ProvisionRegistry& registry, const Store& store,
        Output& output) {
  auto owner = program.owner(registry, options.address);
  if (!owner) throw tolvin::Error("no account for " + options.address + " in the provisioning registry");
  output.err(fmt::format("resolved {} -> tenant {}\n", tolvin::core::escape_controls(options.address),
                         tolvin::core::escape_controls(owner->tenant)));
  // Report mode prints what is stored already and reads no message.
  if (options.report) {
    program.trend(store, owner->tenant, options, output);
    return 0;
  }
  const std::vector<uint64_t> uids = store.list_uids(owner->tenant, owner->account, options.mailbox);
  output.err(fmt::format("scanning {} message(s) in {}/{}\n", uids.size(), tolvin::core::escape_controls(owner->account),
                         tolvin::core::escape_controls(options.mailbox)));
  // Declared outside the loop, so that the figures cover the whole run.
  Counters counters;
  for (uint64_t uid : uids) {
    std::optional<std::string> body;
    try {
      body = store.fetch(owner->tenant, owner->account, options.mailbox, uid);
    } catch (const tolvin::store::StoreError& e) {
      ++counters.fetch_failures;
      output.err(fmt::format("  uid {}: fetch failed: {}\n", uid, e.what()));
      continue;
    }
    // A listed uid for which the store returns no body is passed over without a count or a
    // message.
    if (!body) continue;
    if (auto found = not_mail(*body)) {
      ++counters.skipped;
      output.err(fmt::format("  uid {}: not a mail message ({}); skipped\n", uid, *found));
      continue;
    }
    // Program::step gets the mail from its first header field on, without the mbox line; the view
    // points into body, which lives until this pass of the loop ends.
    const std::string_view mail = past_mbox_from(*body);
    // Said here, since the parsers take it for no report like any other.
    if (auto why = parser::beyond_mime_limits(mail)) {
      ++counters.skipped;
      output.err(fmt::format("  uid {}: unreadable mail ({}); skipped\n", uid, *why));
      continue;
    }
    Step step{store, registry, *owner, options, counters, output, uid};
    program.step(mail, step);
  }
  // Printed before the checks below, so a run that ends in an error still shows its figures and
  // the trend.
  output.err(program.closing_line(counters));
  program.trend(store, owner->tenant, options, output);
  // A message left unread is a report left out: the run is no success.
  if (counters.fetch_failures > 0 && counters.store_failures > 0)
    throw tolvin::Error(fmt::format("{} message(s) could not be fetched and {} report record(s) could not be "
                                    "stored (see the uid lines above); a re-run reads and writes them again",
                                    counters.fetch_failures, counters.store_failures));
  if (counters.fetch_failures > 0)
    throw tolvin::Error(fmt::format("{} message(s) could not be fetched (see the uid lines above); their reports "
                                    "were not read, a re-run reads them again",
                                    counters.fetch_failures));
  // Reached with unread messages ruled out. Skipped messages do not fail the run: 0 is returned
  // whenever both failure counts are zero.
  if (counters.store_failures > 0)
    throw tolvin::Error(fmt::format("{} report record(s) could not be stored (see the uid lines above); a re-run "
                                    "writes them again",
                                    counters.store_failures));
  return 0;
}

int body(const Program& program, const Options& options) {
  tolvin::store::BlobStore blob = tolvin::store::BlobStore::connect(tolvin::store::BlobConfig::from_env());
  ProvisionRegistry registry(tolvin::fdb::Database::open());
  // The store gets a handle of its own, as the registry has its own.
  Store store(tolvin::fdb::Database::open(), std::move(blob));
  StdOutput output;
  return run(program, options, registry, store, output);
}

int start(const Program& program, const Options& options) {
  // Declared before the runtime and outside body, so the network is destroyed last, after the
  // database handles that body opens.
  tolvin::fdb::Network network;
  tolvin::core::Runtime runtime;
  return runtime.block_on([&] { return body(program, options); });
}

}  // namespace tolvin::reports::ingest
