#pragma once
// What the operations program is built from: finding, listing, auditing and
// revoking links, and the terminal text of records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvin/links/record.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::links {

// One record with its id and its state when the view was made.
struct LinkView {
  LinkId id{};
  LinkRecord record;
  LinkState state = LinkState::Live;

  // The first 8 bytes of the id in lower-case hex.
  std::string short_id() const;
};

// The handle of the one write these operations make, and of the audit read.
class Links {
 public:
  explicit Links(const store::Store& store) : store_(store) {}
  const store::Store& store() const { return store_; }

  // Sets revoked and revoked_ms (now, taken once) in one transaction that
  // reads the record first. False when there is no record, it does not
  // decode, or it is already revoked; nothing is written then.
  bool revoke(const LinkId& id) const;
  // The link's attempts in key order, at most 10,000, in one transaction;
  // rows that do not decode are left out.
  std::vector<AuditRow> audit(std::string_view tenant, std::string_view owner, const LinkId& id) const;

 private:
  const store::Store& store_;
};

namespace ops {

using Rows = std::vector<std::pair<std::string, std::string>>;

inline constexpr uint64_t kAuditLimit = 10'000;
inline constexpr uint64_t kTenantPage = 500;

// The record under the id; nullopt when absent or undecodable. StoreError
// on a database failure.
std::optional<LinkRecord> read_record(const store::Store& store, const LinkId& id);
// Up to `limit` rows of [begin, end) in key order (snapshot reads). Replies
// are read until the limit or the end of the range, each in a transaction of
// its own, so a reply cut short never shortens the page. StoreError.
Rows read_page(const store::Store& store, std::string_view begin, std::string_view end, uint64_t limit);
// The link ids of the sender's index rows (A 00 "dl" 00 ...), oldest first,
// at most max(limit, 1) of them. StoreError.
std::vector<LinkId> index_hashes(const store::Store& store, std::string_view tenant, std::string_view account,
                                 uint64_t limit);

// The view of the link with this id, if its record reads. LinkError.
std::optional<LinkView> find_by_hash(const store::Store& store, const LinkId& id);
// The views of the links whose id begins with the prefix (1 to 32 bytes), in
// id order, from at most `limit` record rows. LinkError.
std::vector<LinkView> find_by_hash_prefix(const store::Store& store, std::string_view prefix, uint64_t limit);

struct TenantListing {
  std::vector<LinkView> views;  // newest first
  bool cut_short = false;       // the bound was reached
};
// Walks every record of the cell in pages of 500 until `bound` of the
// tenant's links are found or the range ends. LinkError.
TenantListing list_for_tenant(const store::Store& store, std::string_view tenant, uint64_t bound);
// The links of one sender's index, newest index row first; rows whose record
// is gone are left out. LinkError.
std::vector<LinkView> list_for_account(const store::Store& store, std::string_view tenant, std::string_view account,
                                       uint64_t bound);

struct RevokeTally {
  uint64_t examined = 0;
  uint64_t revoked = 0;   // dry run: would be revoked
  uint64_t finished = 0;  // not live, or revoked by someone else first
  uint64_t missing = 0;   // index rows without a readable record
  bool operator==(const RevokeTally&) const = default;
};
// Revokes (with apply) every link of the sender's index that is live at the
// time taken at the start. LinkError; revocations made stay made.
RevokeTally revoke_all_for_account(const Links& links, std::string_view tenant, std::string_view account,
                                   uint64_t bound, bool apply);

// The view with its state at the current time.
LinkView view(const LinkId& id, LinkRecord record);
// Newer created_ms first, stable.
std::vector<LinkView> sorted(std::vector<LinkView> views);

// An even number (2 to 64) of hex digits after trimming, as bytes.
std::optional<std::string> hex_prefix(std::string_view text);
// The link id of a token or a pasted download address; nullopt when fewer
// than 16 letters and digits are left where the token should be.
std::optional<LinkId> hash_of_token(std::string_view text);

std::string list_header();
std::string render_row(const LinkView& view);
std::string render_detail(const LinkView& view);
std::string render_audit(const LinkView& view, const std::vector<AuditRow>& rows);
// "YYYY-MM-DDTHH:MM:SSZ", milliseconds dropped.
std::string iso8601(int64_t ms);
// Stored text made fit for a terminal: control characters, C1 controls and
// format characters (bidi controls among them) dropped, at most 120 characters.
std::string safe(std::string_view text);

}  // namespace ops

}  // namespace tolvin::links
