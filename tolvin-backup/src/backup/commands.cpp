// The restore, gc-sweep and ranges subcommands, and the pieces they share
// with the verification and the side-by-side copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/backup/backup.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/keyspace.hpp"
#include "lines.hpp"

namespace tolvin::backup {

using tolvin::Error;
using tolvin::store::BlobConfig;
using tolvin::store::BlobId;
using tolvin::store::BlobStore;
using tolvin::store::Hash32;
using tolvin::store::Keyspace;
using tolvin::store::Store;

using detail::out;
using detail::seconds;

// Builds the store from the cell's cluster file, the blob settings in the environment and the
// configured inline limit. The limit is set before the store is handed out, so no caller works
// with a different one.
std::unique_ptr<Store> open_cell_store(const std::string& cell_cluster_file) {
  const uint64_t inline_max = tolvin::core::settings::number(tolvin::core::settings::kBlobInlineMax);
  BlobStore blob = BlobStore::connect(BlobConfig::from_env());
  tolvin::fdb::Database db = tolvin::fdb::Database::open(cell_cluster_file);
  auto st = std::make_unique<Store>(db, blob);
  st->with_inline_max(inline_max);
  return st;
}

// For callers that need a BlobStore object but must not touch the real one: the endpoint is on the
// local machine and the bucket is a placeholder, so requests through it cannot reach the
// configured store.
BlobStore unreachable_blob_store() {
  BlobConfig c;
  c.endpoint = "http://127.0.0.1:1";
  c.region = "none";
  c.bucket = "none";
  c.access_key = "none";
  c.secret_key = "none";
  return BlobStore::connect(c);
}

// Gives the tenant and account that form the key range. With --tenant both are taken as typed and
// the directory is not opened, which lets an account the directory does not list be restored.
// Without it the directory supplies both, and the address returned is the one in its record, not
// the text the operator typed.
std::pair<std::string, std::string> resolve_coords(const Settings& run, const std::string& cell_cluster_file) {
  auto account = run.account;
  if (!account) throw Error("--account is required");
  if (auto tenant = run.tenant) return {*tenant, *account};
  tolvin::fdb::Database db = tolvin::fdb::Database::open(cell_cluster_file);
  tolvin::admin::provision::ProvisionRegistry reg(db);
  auto rec = reg.account_by_address(*account);
  if (!rec) {
    std::string shown = "\"";
    for (char c : *account) {
      // Quotes and backslashes get a backslash so that the end of the quoted name stays clear: a"b
      // is shown as "a\"b". Control characters are escaped afterwards, when the message is built.
      if (c == '"' || c == '\\') shown.push_back('\\');
      shown.push_back(c);
    }
    shown.push_back('"');
    throw Error("no account " + tolvin::core::escape_controls(shown) +
                " in the directory; pass --tenant to restore a raw keyspace coordinate");
  }
  return {rec->tenant_id, rec->address};
}

// A body is either a row in scratch or a file in the mirror, and the row wins. Unset bytes mean
// that neither has it; an empty file gives an empty body, which is a different answer. Any other
// failure throws. The hash is not checked here, so the caller must compare the bytes with sha.
RestoredBody restored_body(tolvin::fdb::Database& scratch, const std::string& mirror_dir, const Hash32& sha) {
  if (auto v = get_raw(scratch, Keyspace::blob_data(sha))) return {std::move(*v), "inline"};
  const std::string path = mirror_dir + "/" + BlobId(sha).object_key();
  // A read that fails part-way is an error, never a short (and so corrupt)
  // body.
  auto fail = [&](int err) -> RestoredBody {
    throw Error("cannot read " + path + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")");
  };
  // Not blocking on a FIFO or a device planted in the mirror.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Only a file that does not exist counts as an absent body. A permission or I/O error throws,
    // since returning unset bytes would make the verification report the body as lost.
    if (errno == ENOENT) return {std::nullopt, "blob-mirror"};
    return fail(errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  // A directory fails at the read, with the system's own words.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw Error("cannot read " + path + ": it is not a regular file (a pipe, socket or device)");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string bytes;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(err);
    }
    // Zero bytes is the end of the file, the one way out of the loop that returns a body.
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(bytes), "blob-mirror"};
}

// ---- restore

int cmd_restore(const Settings& run, const std::string& scratch, const std::string& cell) {
  (void)scratch;
  const RestoreTarget target = RestoreTarget::from_args(run);
  const auto [tenant, account] = resolve_coords(run, cell);
  // Without a maximum the limit is the largest number, so no mailbox is cut short.
  const uint64_t max = run.max_messages.value_or(UINT64_MAX);

  // Two handles on the same scratch cluster: raw wipes and counts whole key ranges, while st
  // decodes mailboxes and message records from them.
  tolvin::fdb::Database raw = tolvin::fdb::Database::open(target.scratch);
  Store st(tolvin::fdb::Database::open(target.scratch), BlobStore::connect(BlobConfig::from_env()));

  const KeyRange range = account_range(tenant, account);
  // The range must be empty before the restore, or old keys would hide a restore that produced
  // none. The clock starts after this wipe, so total leaves it out.
  wipe(raw, range);
  const auto t0 = std::chrono::steady_clock::now();
  const std::string tag = "g2c-" + std::to_string(now_secs());

  const double metadata_phase = seconds(target.restore(tag, {range}));
  const uint64_t keys = count_keys(raw, range);
  if (keys == 0)
    throw Error("restore of " + account +
                " produced no keys \xE2\x80\x94 either the account did not exist at this point in time or the key "
                "range was wrong");

  const auto mailboxes = st.list_mailboxes(tenant, account);
  uint64_t messages = 0;
  std::vector<std::string> digests;
  for (const auto& mb : mailboxes) {
    auto uids = st.list_uids(tenant, account, mb);
    // Keeps the first max uids of each mailbox. The cast cannot lose bits, as max is smaller than
    // a size that already fits.
    if (uids.size() > max) uids.resize(static_cast<size_t>(max));
    for (uint64_t uid : uids) {
      auto rec = st.message_record(tenant, account, mb, uid);
      // A uid without a readable record names no body, so it is passed over and not counted as a
      // message.
      if (!rec) continue;
      ++messages;
      // The raw digest is kept as a string so that it can be sorted and stripped of repeats. Three
      // messages over two bodies give messages=3 and distinct_bodies=2.
      digests.emplace_back(reinterpret_cast<const char*>(rec->blob_id.data()), rec->blob_id.size());
    }
  }
  std::sort(digests.begin(), digests.end());
  digests.erase(std::unique(digests.begin(), digests.end()), digests.end());

  double body_phase = 0;
  uint64_t recovered = 0;
  if (!digests.empty()) {
    std::vector<KeyRange> ranges;
    for (const auto& d : digests) {
      Hash32 sha{};
      std::copy(d.begin(), d.end(), reinterpret_cast<char*>(sha.data()));
      ranges.push_back(blob_data_range(sha));
    }
    // Clearing the body ranges first makes the count below show only what this restore brought
    // back.
    for (const auto& r : ranges) wipe(raw, r);
    body_phase = seconds(target.restore(tag + "-body", ranges));
    // Counts rows in scratch, so a body held only by the mirror adds nothing.
    for (const auto& r : ranges) recovered += count_keys(raw, r);
  }
  // Total also covers the listing, the body wipes and the counting, so it can be more than the two
  // phases added together.
  const double total = seconds(std::chrono::steady_clock::now() - t0);

  out(fmt::format(
      "restored account={} tenant={} keys={} mailboxes={} messages={} distinct_bodies={} inline_bodies_recovered={} "
      "metadata_phase={:.2f}s body_phase={:.2f}s total={:.2f}s",
      tolvin::core::escape_controls(account), tolvin::core::escape_controls(tenant), keys, mailboxes.size(), messages,
      digests.size(), recovered, metadata_phase, body_phase, total));
  if (!digests.empty() && recovered == 0)
    out("  NOTE: no inline body keys came back. Large bodies come from the blob mirror, so this is only expected if "
        "every message here is over the inline threshold.");
  // Lists each mailbox again for its full number of uids; this can be higher than the messages
  // counted above when a maximum cut the list or a record was unreadable.
  for (const auto& mb : mailboxes)
    out(fmt::format("  {}: {} message(s)", tolvin::core::escape_controls(mb), st.list_uids(tenant, account, mb).size()));
  return 0;
}

// ---- gc-sweep

int cmd_gc_sweep(const Settings& run, const Store& live) {
  // Due objects beyond the limit wait for a later run. --now may set the sweep back in time but
  // never forward.
  const uint64_t limit = run.limit.value_or(10000);
  const uint64_t clock = now_secs();
  const uint64_t now = run.now.value_or(clock);
  // A sweep dated ahead of the clock would delete objects before their grace
  // (and the blob mirror's copy) has come.
  if (now > clock)
    throw Error(fmt::format("--now {} is later than the clock ({}): refusing to delete objects before their grace",
                            now, clock));
  const uint64_t pending_before = live.blob_gc_pending(std::nullopt);
  const auto r = live.sweep_blob_gc(now, limit);
  const uint64_t pending_after = live.blob_gc_pending(std::nullopt);
  out(fmt::format("blob-gc: pending_before={} due={} deleted={} cancelled={} resurrected={} errors={} pending_after={}",
                  pending_before, r.due, r.deleted, r.cancelled, r.resurrected, r.errors, pending_after));
  // Writes killed half-way leave their temporary files in a directory store.
  if (const auto* objects = live.blob()) {
    // The numbers are unsigned, so a plain subtraction from a small --now would wrap to a huge
    // cutoff that makes every temporary file look stale. Here it stops at 0.
    const uint64_t cutoff = now > tolvin::store::kStaleTemporarySecs ? now - tolvin::store::kStaleTemporarySecs : 0;
    if (const uint64_t removed = objects->remove_stale_temporaries(cutoff))
      out(fmt::format("blob-gc: removed {} temporary file(s) of interrupted writes", removed));
  }
  if (auto path = run.metrics_out) {
    // The pending gauge is the count after the sweep. The timestamp is the sweep's own time, so a
    // run with an earlier --now reports that time and not the clock's.
    const std::string text = fmt::format(
        "# HELP tolvin_blob_gc_pending Blob objects awaiting their grace before deletion.\n"
        "# TYPE tolvin_blob_gc_pending gauge\n"
        "tolvin_blob_gc_pending {}\n"
        "# HELP tolvin_blob_gc_sweep_deleted Objects deleted by the last sweep.\n"
        "# TYPE tolvin_blob_gc_sweep_deleted gauge\n"
        "tolvin_blob_gc_sweep_deleted {}\n"
        "# HELP tolvin_blob_gc_sweep_resurrected Blobs re-referenced across their own delete.\n"
        "# TYPE tolvin_blob_gc_sweep_resurrected gauge\n"
        "tolvin_blob_gc_sweep_resurrected {}\n"
        "# HELP tolvin_blob_gc_sweep_timestamp_seconds When the sweeper last ran.\n"
        "# TYPE tolvin_blob_gc_sweep_timestamp_seconds gauge\n"
        "tolvin_blob_gc_sweep_timestamp_seconds {}\n",
        pending_after, r.deleted, r.resurrected, now);
    write_atomic(*path, text);
  }
  // The metrics are written before this, so a sweep that ends with status 1 still reports its
  // numbers. Only resurrected blobs set that status; deletion errors appear in the printed line.
  return r.resurrected != 0 ? 1 : 0;
}

// ---- ranges

int cmd_ranges(const Settings& run, const std::string& cell) {
  // Prints the ranges and restores nothing. Keys are raw bytes, so both ends are escaped before
  // they are shown.
  const auto [tenant, account] = resolve_coords(run, cell);
  const KeyRange r = account_range(tenant, account);
  out("metadata: -k \"" + escape_key(r.begin) + " " + escape_key(r.end) + "\"");
  // Body ranges cannot be worked out from the account's name alone: the digests are in its message
  // records, which cmd_restore reads once the metadata is back.
  out("bodies:   one -k range per referenced sha at blobdata/<sha> (see `restore`)");
  return 0;
}

}  // namespace tolvin::backup
