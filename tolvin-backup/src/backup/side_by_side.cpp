// The copy of a restored account's mailboxes into the live account under a
// prefix, one message at a time, each under an append token of its own so
// that a rerun adds nothing twice.
#include <fmt/format.h>

#include <cstdio>
#include <variant>

#include "tolvin/backup/backup.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/blob.hpp"
#include "lines.hpp"

namespace tolvin::backup {

using tolvin::Error;
using tolvin::store::BlobId;
using tolvin::store::Store;

// Hashed, so that any mailbox name (blanks, non-ASCII, colons) gives a token
// the store accepts, and no two copies share one.
std::string side_by_side_token(std::string_view prefix, std::string_view mailbox, uint64_t uid) {
  // The two NUL separators keep the three parts apart: prefix "a" with mailbox "bc" and prefix
  // "ab" with mailbox "c" hash different material. cmd_side_by_side refuses a prefix with a NUL in
  // it, and the uid is digits only, so the material splits in just one way.
  std::string material(prefix);
  material.push_back('\0');
  material.append(mailbox);
  material.push_back('\0');
  material += std::to_string(uid);
  // A rerun finds its earlier copies by this exact string, so any change to the material, the
  // "r1:" or the cut length makes it append every message again.
  return "r1:" + BlobId::for_bytes(material).hex().substr(0, 32);
}

using detail::err;

// Reads from the scratch cluster and writes only to the live store. A message that cannot be
// copied is counted and passed over, and a rerun tries it again.
int cmd_side_by_side(const Settings& run, const std::string& scratch, const std::string& cell, const Store& live) {
  const auto [tenant, account] = resolve_coords(run, cell);
  const auto prefix = run.prefix;
  if (!prefix) throw Error("--prefix is required (e.g. Restored-2026-08-06)");
  const std::string mirror =
      run.blob_backup_dir.value_or(env_or(tolvin::core::settings::kBlobBackupDir, "/data/tolvin-backup/blobs"));
  // The limit holds for each mailbox, not for the run: with the default, three mailboxes can bring
  // up to 30000 messages.
  const uint64_t limit = run.limit.value_or(10000);
  if (prefix->empty() || prefix->find('\0') != std::string::npos)
    throw Error("--prefix must be a non-empty mailbox name");

  // Two handles on one cluster: restored_body looks bodies up through the plain database, while
  // the Store reads mailboxes, records and flags.
  tolvin::fdb::Database raw = tolvin::fdb::Database::open(scratch);
  Store restored(tolvin::fdb::Database::open(scratch), unreachable_blob_store());
  const auto mailboxes = restored.list_mailboxes(tenant, account);
  if (mailboxes.empty())
    throw Error("nothing restored for this account in the scratch cluster \xE2\x80\x94 run `restore` first");

  const auto t0 = std::chrono::steady_clock::now();
  uint64_t copied = 0, already = 0, failed = 0;
  for (const auto& mb : mailboxes) {
    const std::string target = *prefix + "/" + mb;
    auto uids = restored.list_uids(tenant, account, mb);
    if (uids.size() > limit) uids.resize(static_cast<size_t>(limit));
    // Used for messages alone; lookups, the token and the target keep the raw name.
    const std::string shown = tolvin::core::escape_controls(mb);
    for (uint64_t uid : uids) {
      const auto rec = restored.message_record(tenant, account, mb, uid);
      if (!rec) {
        ++failed;
        continue;
      }
      const auto body = restored_body(raw, mirror, rec->blob_id);
      if (!body.bytes) {
        err(fmt::format("  body for {}:{} is not in the backup; skipped", shown, uid));
        ++failed;
        continue;
      }
      // The blob id is the hash of the content, so hashing the body again proves that it belongs
      // to this record before anything reaches the live account.
      if (BlobId::for_bytes(*body.bytes).bytes() != rec->blob_id) {
        err(fmt::format("  body for {}:{} failed its content check; skipped", shown, uid));
        ++failed;
        continue;
      }
      tolvin::store::AppendRequest req;
      req.flags = restored.get_flags(tenant, account, mb, uid).value_or(std::vector<std::string>{});
      req.internal_date = rec->internal_date;
      // Built from the restored mailbox and uid, which stay the same between runs, unlike the uid
      // the live store may give the copy.
      req.token = side_by_side_token(*prefix, mb, uid);
      try {
        const auto outcome = live.append_message(tenant, account, target, *body.bytes, req);
        if (std::holds_alternative<tolvin::store::Appended>(outcome))
          ++copied;
        else
          ++already;
      } catch (const tolvin::Error& e) {
        err(fmt::format("  append of {}:{} failed: {}", shown, uid, tolvin::core::escape_controls(e.what())));
        ++failed;
      }
    }
  }
  detail::out(fmt::format("side-by-side into {}/*: copied={} already_present={} failed={} in {:.2f}s",
                          tolvin::core::escape_controls(*prefix), copied, already, failed,
                          detail::seconds(std::chrono::steady_clock::now() - t0)));
  // One failed message is enough for status 1, even when the rest were copied.
  return failed != 0 ? 1 : 0;
}

}  // namespace tolvin::backup
