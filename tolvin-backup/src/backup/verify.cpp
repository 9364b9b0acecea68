// The nightly restore verification: pick accounts, restore and compare each,
// and leave the findings, the report and the gauges behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "lines.hpp"
#include "tolvin/backup/backup.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/files.hpp"
#include "tolvin/core/numbers.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/keyspace.hpp"

namespace tolvin::backup {

using tolvin::Error;
using tolvin::store::Keyspace;
using tolvin::store::Store;
using detail::err;
using detail::out;

std::string q(std::string_view text) {
  static const char* digits = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// The keys are fixed words and each text goes through q, so a mailbox name with quotes or line
// breaks still leaves one object on one line, as the findings file needs.
std::string Finding::json() const {
  return "{\"tenant\":" + q(tenant) + ",\"account\":" + q(account) + ",\"mailbox\":" + q(mailbox) +
         ",\"uid\":" + std::to_string(uid) + ",\"kind\":" + q(kind) + ",\"detail\":" + q(detail) + "}";
}

namespace {

// A small file of the state folder (a mark, a metrics file), opened without
// blocking on what is planted there; nullopt when it cannot be read.
std::optional<std::string> read_whole(const std::string& path) {
  try {
    return tolvin::core::read_named_file(path, 1 << 20);
  } catch (const tolvin::Error&) {
    return std::nullopt;
  }
}

// Written in place, its owner's alone (findings name accounts and
// mailboxes); a failure is ignored.
void write_plain(const std::string& path, const std::string& bytes) {
  // O_NOFOLLOW refuses a link in the last part of the path, and O_NONBLOCK makes the open of a
  // FIFO without a reader fail at once where it would otherwise wait.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return;
  struct stat st {};
  // The mode given to open counts only for a new file, so fchmod narrows one that was already
  // there before any bytes go in.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(fd, 0600) == 0) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      // A write may take only part of the bytes, so the rest is offered again. An interrupted
      // write is repeated, and any other error ends the loop.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  ::close(fd);
}

bool is_ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

using Pair = std::pair<std::string, std::string>;

// Picks up to `sample` different mailboxes that have messages, spread over the live cell by
// drawing shards at random. The same seed over the same shards and contents gives the same picks.
// It may return fewer than asked, or none, and cmd_verify refuses to go on with none.
std::vector<tolvin::store::MailboxTriple> sample_mailboxes(const Store& live, uint64_t sample, uint64_t seed) {
  int64_t chunk = 64 << 20;
  auto shards = live.mailbox_scan_shards(chunk);
  if (shards.empty()) throw Error("no shards: the live cell reported an empty keyspace");
  // Asks for finer shards until there are two for each pick, so sample 5 wants 10. The chunk goes
  // from 64 MiB to 8 MiB, 1 MiB and at last 128 KiB, and the loop ends early once a finer cut
  // brings no more shards.
  while (shards.size() < 2 * sample && chunk > (256 << 10)) {
    chunk /= 8;
    auto finer = live.mailbox_scan_shards(chunk);
    if (finer.size() <= shards.size()) break;
    shards = std::move(finer);
  }
  // The shifts below would keep a state of 0 at 0 for good, so the lowest bit is set. Seeds 6 and
  // 7 therefore make the same draws.
  uint64_t x = seed | 1;
  std::vector<tolvin::store::MailboxTriple> picks;
  uint64_t tries = 0;
  // The cap on draws ends the loop in a cell with fewer filled mailboxes than asked for: sample 5
  // gives up after 60.
  while (picks.size() < sample && tries < 12 * sample) {
    ++tries;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const auto& shard = shards[x % shards.size()];
    // The first 24 mailboxes of the shard. A page is limited in keys, and an
    // account's change log sorts before its mailboxes, so read on.
    std::vector<tolvin::store::MailboxTriple> rows;
    std::string from = shard.begin;
    while (rows.size() < 24) {
      const auto page = live.scan_mailboxes_range(from, shard.end, 24);
      for (const auto& row : page.mailboxes)
        if (rows.size() < 24) rows.push_back(row);
      // No cursor means the shard's end was reached, perhaps with fewer than 24 rows or with none.
      if (!page.cursor) break;
      from = *page.cursor;
    }
    for (const auto& row : rows) {
      // One draw adds at most one mailbox. If the shard was drawn before, its earlier pick is
      // passed over and the next one with messages is taken.
      if (std::find(picks.begin(), picks.end(), row) != picks.end()) continue;
      uint64_t n = 0;
      try {
        n = live.message_count(row.tenant, row.account, row.mailbox);
      } catch (const std::exception&) {
        continue;
      }
      // An empty mailbox has no message to compare and would use up a pick for nothing.
      if (n == 0) continue;
      picks.push_back(row);
      break;
    }
  }
  return picks;
}

// One metric in the Prometheus text format; name and help go in unescaped, so they must be plain
// literals.
std::string gauge(const char* name, const char* help, const std::string& value) {
  return fmt::format("# HELP {} {}\n# TYPE {} gauge\n{} {}\n", name, help, name, name, value);
}

}  // namespace

// Finds the time of the last pass in the metrics file that an earlier run left. A missing or
// unreadable file, no such line, or a value that is not a number gives 0.
uint64_t previous_success(const std::string& path) {
  auto text = read_whole(path);
  if (!text) return 0;
  // The blank at the end keeps a longer metric name from matching, and the HELP and TYPE lines
  // begin with '#', so only the sample line is found.
  const std::string_view name = "tolvin_restore_verify_last_success_timestamp_seconds ";
  size_t at = 0;
  while (at <= text->size()) {
    size_t nl = text->find('\n', at);
    std::string_view line(text->data() + at, (nl == std::string::npos ? text->size() : nl) - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(name)) {
      // The second white-space-separated word.
      std::vector<std::string_view> words;
      size_t i = 0;
      while (i < line.size()) {
        while (i < line.size() && is_ascii_ws(line[i])) ++i;
        size_t j = i;
        while (j < line.size() && !is_ascii_ws(line[j])) ++j;
        if (j > i) words.push_back(line.substr(i, j - i));
        i = j;
      }
      if (words.size() < 2) return 0;
      return tolvin::core::parse_u64(words[1]).value_or(0);
    }
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return 0;
}

// Restores from the backup into the scratch cluster, compares with the live cell and returns 0
// only when no reason to fail was found. Findings, report and metrics are written for a failed
// comparison too, while an error thrown before the comparison leaves none of them.
int cmd_verify(const Settings& run, const std::string& scratch, const std::string& cell, const Store& live) {
  (void)scratch;
  // Must come before any wipe, for this call is what proves that the cluster to be cleared is a
  // marked scratch cluster.
  const RestoreTarget target = RestoreTarget::from_args(run);
  const std::string mirror =
      run.blob_backup_dir.value_or(env_or(tolvin::core::settings::kBlobBackupDir, "/data/tolvin-backup/blobs"));
  const std::string state =
      run.state_dir.value_or(env_or(tolvin::core::settings::kBackupStateDir, "/data/tolvin-backup/state"));
  // The three counts are raised to at least 1, so a 0 on the command line cannot turn the run into
  // one that compares nothing and passes.
  const uint64_t sample = std::max<uint64_t>(1, run.sample.value_or(5));
  const uint64_t max_messages = std::max<uint64_t>(1, run.max_messages.value_or(50));
  const uint64_t min_messages = std::max<uint64_t>(1, run.min_messages.value_or(1));
  // The seed goes into the report, so that a later run can be given the same one.
  const uint64_t seed = run.seed.value_or(now_secs());

  // A missing mark, an unreadable one and one that is not a number all count as 0, which means
  // that no mirror pass is known.
  uint64_t horizon = 0;
  if (auto mark = read_whole(state + "/blob-mirror.mark"))
    horizon = tolvin::core::parse_u64(tolvin::core::trim_unicode_ws(*mark)).value_or(0);
  if (horizon == 0 && !run.allow_past_horizon)
    throw Error(
        "no completed blob-mirror pass recorded: refusing to certify a restore point whose large bodies may not "
        "exist in the backup (pass --allow-past-horizon to override)");

  tolvin::fdb::Database raw = tolvin::fdb::Database::open(target.scratch);
  Store scratch_store(tolvin::fdb::Database::open(target.scratch), unreachable_blob_store());

  const uint64_t started = now_secs();
  const auto clock0 = std::chrono::steady_clock::now();
  VerifyTotals totals;
  std::vector<Finding> findings;

  std::set<Pair> accounts;
  uint64_t sampled = 0;
  bool tenant_mode = false;
  uint64_t expected = 0;
  // A tenant wins over an account when both are given. The whole tenant is then restored once
  // here, and verify_account is told so through tenant_mode.
  if (auto tenant = run.tenant) {
    tenant_mode = true;
    // The same bounds that tenant_range gives, so the accounts listed come from the range that is
    // restored below.
    const std::string begin = Keyspace::tenant_prefix(*tenant);
    std::string end = begin;
    end.back() = '\x01';
    std::optional<std::string> cursor;
    std::string from = begin;
    // Each page goes on from the cursor of the one before. The set keeps one entry for an account
    // however many mailboxes it has.
    while (true) {
      const auto page = live.scan_mailboxes_range(from, end, 512);
      for (const auto& row : page.mailboxes)
        if (row.tenant == *tenant) accounts.insert({row.tenant, row.account});
      if (!page.cursor) break;
      from = *page.cursor;
    }
    if (accounts.empty())
      throw Error("tenant " + *tenant + " has no mailboxes on the live cell \xE2\x80\x94 nothing to restore");
    expected = sampled = accounts.size();
    const KeyRange tr = tenant_range(*tenant);
    // The ranges wiped are exactly those restored next, so what is compared comes from this
    // restore and not from an earlier run. Blob data lies outside the tenant's range and has to be
    // named by itself.
    wipe(raw, tr);
    wipe(raw, blob_data_all_range());
    // The time in the tag sets this restore apart from those of earlier nights.
    const auto took = target.restore("g2c-t2-" + std::to_string(now_secs()), {tr, blob_data_all_range()});
    const double secs = detail::seconds(took);
    totals.restore_seconds += secs;
    err(fmt::format("tier-2: tenant {} restored in {:.1f}s; verifying {} account(s)",
                    tolvin::core::escape_controls(*tenant), secs, accounts.size()));
  } else if (run.account) {
    // A single account is taken as named, without looking at its mailboxes.
    accounts.insert(resolve_coords(run, cell));
    sampled = 1;
  } else {
    const auto picks = sample_mailboxes(live, sample, seed);
    if (picks.empty()) throw Error("sampled zero mailboxes from the live cell \xE2\x80\x94 nothing to verify");
    // Picks in the same account fall together, so five mailboxes may leave only three accounts to
    // restore.
    for (const auto& p : picks) accounts.insert({p.tenant, p.account});
    sampled = picks.size();
  }
  err(fmt::format("sampled {} mailbox(es) in {} account(s); restore point {}", sampled, accounts.size(),
                  tolvin::core::escape_controls(target.point())));

  // One context serves all accounts, so the totals and the findings add up over the loop below.
  VerifyAccount ctx{live, scratch_store, raw, target, totals, findings, mirror};
  for (const auto& [tenant, account] : accounts) {
    try {
      verify_account(ctx, tenant, account, max_messages, tenant_mode);
    } catch (const tolvin::Error& e) {
      // An error in one account becomes a finding and the next account still runs. The finding
      // makes the whole run fail further down.
      findings.push_back({tenant, account, "", 0, "restore_error", e.what()});
    }
  }

  // Reasons are gathered and not stopped at the first, so the report names all that apply. An
  // empty list is the one way to pass.
  std::vector<std::string> fatal;
  if (totals.accounts == 0) fatal.push_back("no account was successfully restored");
  if (totals.mailboxes == 0) fatal.push_back("no mailbox was restored");
  if (totals.messages < min_messages)
    fatal.push_back(fmt::format("compared {} messages, need at least {}", totals.messages, min_messages));
  // Only a tenant run knows how many accounts to expect. With 12 listed and 11 verified it fails
  // even if those 11 match.
  if (tenant_mode && totals.accounts < expected)
    fatal.push_back(fmt::format("tenant restore incomplete: verified {} of {} account(s)", totals.accounts, expected));
  if (!findings.empty()) fatal.push_back(fmt::format("{} discrepancy/discrepancies", findings.size()));
  const bool ok = fatal.empty();
  std::string reasons;
  for (const auto& f : fatal) reasons += (reasons.empty() ? "" : "; ") + f;

  const double total_seconds = detail::seconds(std::chrono::steady_clock::now() - clock0);
  std::error_code ec;
  // An error here is dropped: without the folder the two files are missing, but the report is
  // still printed and the exit status still holds.
  std::filesystem::create_directories(state, ec);
  const std::string findings_path = state + "/restore-verify-findings.jsonl";
  std::string lines;
  for (const auto& f : findings) lines += f.json() + "\n";
  // The file is cut to nothing when opened, so a run without findings leaves it empty and not with
  // those of the night before.
  write_plain(findings_path, lines);

  std::string fatal_text = reasons;
  // The text goes between quotes in the report without passing through q, so a double quote in it
  // would end the JSON string early.
  std::replace(fatal_text.begin(), fatal_text.end(), '"', '\'');
  const std::string report = fmt::format(
      "{{\"started\":{},\"ok\":{},\"accounts\":{},\"mailboxes\":{},\"messages\":{},\"bytes\":{},\"inline_bodies\":{},"
      "\"blob_mirror_bodies\":{},\"restored_keys\":{},\"restore_seconds\":{:.3f},\"total_seconds\":{:.3f},"
      "\"discrepancies\":{},\"seed\":{},\"blob_horizon\":{},\"fatal\":\"{}\"}}",
      started, ok ? "true" : "false", totals.accounts, totals.mailboxes, totals.messages, totals.bytes,
      totals.inline_bodies, totals.blob_mirror_bodies, totals.restored_keys, totals.restore_seconds, total_seconds,
      findings.size(), seed, horizon, fatal_text);
  write_plain(state + "/restore-verify-report.json", report);
  out(report);

  if (auto path = run.metrics_out) {
    // Must be read before the file is replaced below. A failed run carries the old time forward,
    // so an alert on its age keeps counting from the last pass.
    const uint64_t last_success = ok ? started : previous_success(*path);
    std::string text;
    text += gauge("tolvin_restore_verify_ok", "Whether the last restore verification passed.", ok ? "1" : "0");
    text += gauge("tolvin_restore_verify_last_run_timestamp_seconds", "When the verifier last ran.",
                  std::to_string(started));
    text += gauge("tolvin_restore_verify_last_success_timestamp_seconds", "When the verifier last PASSED.",
                  std::to_string(last_success));
    text += gauge("tolvin_restore_verify_messages", "Messages whose content was diffed.",
                  std::to_string(totals.messages));
    text += gauge("tolvin_restore_verify_mailboxes", "Mailboxes restored and diffed.",
                  std::to_string(totals.mailboxes));
    text += gauge("tolvin_restore_verify_discrepancies", "Content/flag/date/placement discrepancies found.",
                  std::to_string(findings.size()));
    text += gauge("tolvin_restore_verify_restore_seconds",
                  "Time spent inside fdbrestore (the measured RTO component).",
                  fmt::format("{:.3f}", totals.restore_seconds));
    text += gauge("tolvin_restore_verify_duration_seconds", "Whole verification pass.",
                  fmt::format("{:.3f}", total_seconds));
    write_atomic(*path, text);
  }

  if (!ok) {
    err("RESTORE VERIFICATION FAILED: " + tolvin::core::escape_controls(reasons));
    // Prints the first 20 and then how many are left: with 23 findings the last line says 3 more
    // and names the file that lists them all.
    for (size_t i = 0; i < findings.size() && i < 20; ++i) {
      const auto& f = findings[i];
      err(tolvin::core::escape_controls(fmt::format("  {} {}:{} {} \xE2\x80\x94 {}", f.account, f.mailbox, f.uid,
                                                    f.kind, f.detail)));
    }
    if (findings.size() > 20)
      err(fmt::format("  \xE2\x80\xA6 {} more in {}", findings.size() - 20, findings_path));
  }
  return ok ? 0 : 1;
}

}  // namespace tolvin::backup
