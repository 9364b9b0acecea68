#pragma once
// Download links as the platform's service stores them: the link record, the
// malware verdict it caches and the audit rows of download attempts; the link
// id that follows from a token; the derived state of a link; the library's error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvin/core/error.hpp"
#include "tolvin/core/jsonrec.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"

namespace tolvin::links {

// The SHA-256 of "tolvin-link-v1" and the token: it names a link.
using LinkId = store::Hash32;

struct AvVerdict {
  std::string state;
  std::optional<std::string> signature;
  std::string engine;  // empty: unknown
  std::optional<uint64_t> signatures;
  int64_t scanned_ms = 0;
  // Members a newer service added; written back after the five.
  json::UnknownMembers unknown;

  bool operator==(const AvVerdict&) const = default;

  static constexpr auto json_record() {
    using namespace tolvin::json;
    return record("AvVerdict", required("state", &AvVerdict::state), defaulted("signature", &AvVerdict::signature),
                  required("engine", &AvVerdict::engine), defaulted("signatures", &AvVerdict::signatures),
                  required("scanned_ms", &AvVerdict::scanned_ms));
  }
  static constexpr auto json_unknown() { return &AvVerdict::unknown; }
};

// The value under Keyspace::download_link. Written compactly with all 16
// members in this order, absent optionals as null, then whatever members the
// reader did not know, so that a rewrite loses nothing a newer service added.
struct LinkRecord {
  std::string tenant;
  std::string owner;
  std::string blob_sha_hex;
  std::string filename;
  std::string content_type;
  uint64_t size = 0;
  int64_t created_ms = 0;
  int64_t expires_ms = 0;
  bool revoked = false;
  std::optional<int64_t> revoked_ms;
  std::optional<int64_t> reclaimed_ms;
  bool expiry_notified = false;
  uint64_t downloads = 0;
  std::optional<uint64_t> max_downloads;
  std::optional<AvVerdict> av;
  std::optional<std::string> password_phc;  // only ever tested for presence
  json::UnknownMembers unknown;

  bool operator==(const LinkRecord&) const = default;

  // nullopt for anything that is not exactly one record (the reader's own
  // message is not kept).
  static std::optional<LinkRecord> decode(std::string_view bytes);
  std::string encode() const;

  static constexpr auto json_record() {
    using namespace tolvin::json;
    return record("LinkRecord", required("tenant", &LinkRecord::tenant), required("owner", &LinkRecord::owner),
                  required("blob_sha_hex", &LinkRecord::blob_sha_hex),
                  required("filename", &LinkRecord::filename), required("content_type", &LinkRecord::content_type),
                  required("size", &LinkRecord::size), required("created_ms", &LinkRecord::created_ms),
                  required("expires_ms", &LinkRecord::expires_ms), required("revoked", &LinkRecord::revoked),
                  defaulted("revoked_ms", &LinkRecord::revoked_ms),
                  defaulted("reclaimed_ms", &LinkRecord::reclaimed_ms),
                  required("expiry_notified", &LinkRecord::expiry_notified),
                  required("downloads", &LinkRecord::downloads),
                  defaulted("max_downloads", &LinkRecord::max_downloads), defaulted("av", &LinkRecord::av),
                  defaulted("password_phc", &LinkRecord::password_phc));
  }
  static constexpr auto json_unknown() { return &LinkRecord::unknown; }
};

// One download attempt, written by the service; only read here.
struct AuditRow {
  int64_t at_ms = 0;
  std::string peer;
  std::string user_agent;
  std::string outcome;
  uint64_t bytes = 0;

  bool operator==(const AuditRow&) const = default;

  static std::optional<AuditRow> decode(std::string_view bytes);

  static constexpr auto json_record() {
    using namespace tolvin::json;
    return record("AuditRow", required("at_ms", &AuditRow::at_ms), required("peer", &AuditRow::peer),
                  required("user_agent", &AuditRow::user_agent), required("outcome", &AuditRow::outcome),
                  required("bytes", &AuditRow::bytes));
  }
};

// A link's bearer token. It is only ever hashed: it has no accessor, and its
// bytes are wiped when it goes.
class Token {
 public:
  explicit Token(std::string text) : text_(std::move(text)) {}
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  ~Token();

  // SHA-256 of "tolvin-link-v1" followed by the text, unchanged.
  LinkId hash() const;

 private:
  std::string text_;
};

enum class LinkState { Live, Expired, Revoked, Exhausted, Reclaimed };

// "live", "expired", "revoked", "exhausted", "reclaimed".
std::string_view state_name(LinkState state);
// The exact name; nullopt for anything else (case included).
std::optional<LinkState> state_from_name(std::string_view name);

// The state at the instant now: revoked, exhausted, expired, reclaimed, live,
// the first that holds.
LinkState state_at(const LinkRecord& record, int64_t now_ms);

// When the link stopped being served: revoked_ms for a revoked link that has
// one, else expires_ms.
int64_t end_of_service(const LinkRecord& record);
// Not revoked and now before expires_ms.
bool in_service(const LinkRecord& record, int64_t now_ms);

// Signed Unix milliseconds; 0 when the clock reads before 1970.
int64_t now_ms();

class LinkError : public tolvin::Error {
 public:
  enum class Kind { Store, NotFound, Malformed };

  static LinkError store(const store::StoreError& e);
  static LinkError not_found();
  static LinkError malformed();

  Kind kind() const noexcept { return kind_; }
  // Store(Fdb("...")), NotFound, Malformed
  std::string debug() const override;

 private:
  LinkError(Kind kind, std::string display, std::string debug)
      : tolvin::Error(std::move(display)), kind_(kind), debug_(std::move(debug)) {}
  Kind kind_;
  std::string debug_;
};

// Runs f, turning a StoreError, or a database error the retry loop gave
// up on, into LinkError::Store.
template <class F>
auto store_call(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const store::StoreError& e) {
    throw LinkError::store(e);
  } catch (const fdb::Error& e) {
    throw LinkError::store(store::StoreError::from(e));
  }
}

}  // namespace tolvin::links

namespace tolvin::links::sweep {

// 64 hexadecimal digits, either case, as 32 bytes; nullopt for anything else.
std::optional<store::Hash32> hex32(std::string_view text);

}  // namespace tolvin::links::sweep
