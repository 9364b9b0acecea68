/*
 * Converts link and audit records to and from JSON, hashes tokens into link ids and works out a
 * link's state at a given time. Decoding reports bad input as nullopt, whereas hashing throws if
 * the digest fails. The state is computed from the record's fields on request, with the caller
 * passing the time. The service checks used by the sweep ignore the download cap, so an exhausted
 * link stays in service until it is revoked or expires.
 */
#include "tolvin/links/record.hpp"

#include <openssl/evp.h>
#include <string.h>

#include <chrono>
#include <stdexcept>

namespace tolvin::links {

std::optional<LinkRecord> LinkRecord::decode(std::string_view bytes) {
  // One JSON object: the shared reader would also take the members as an
  // array, which no writer of link records produces.
  const size_t first = bytes.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos || bytes[first] != '{') return std::nullopt;
  return json::try_read<LinkRecord>(bytes);
}

std::string LinkRecord::encode() const { return json::write(*this); }

std::optional<AuditRow> AuditRow::decode(std::string_view bytes) { return json::try_read<AuditRow>(bytes); }

// explicit_bzero is used because a plain memset before destruction may be optimised away.
Token::~Token() { explicit_bzero(text_.data(), text_.size()); }

LinkId Token::hash() const {
  // Hashed ahead of the token, so an id differs from the plain SHA-256 of the same text. Changing
  // it changes every id, and stored records are keyed by id.
  static constexpr std::string_view kDomain = "tolvin-link-v1";
  LinkId out{};
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The chain stops at the first failing step. The context is freed before the throw, and freeing
  // null is allowed.
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, kDomain.data(), kDomain.size()) == 1 &&
                  EVP_DigestUpdate(ctx, text_.data(), text_.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("SHA-256 unavailable");
  return out;
}

std::string_view state_name(LinkState state) {
  switch (state) {
    case LinkState::Live:
      return "live";
    case LinkState::Expired:
      return "expired";
    case LinkState::Revoked:
      return "revoked";
    case LinkState::Exhausted:
      return "exhausted";
    case LinkState::Reclaimed:
      return "reclaimed";
  }
  return "live";
}

std::optional<LinkState> state_from_name(std::string_view name) {
  // A new state must be added to this list as well as to state_name, or its name will not be
  // recognised.
  for (LinkState s :
       {LinkState::Live, LinkState::Expired, LinkState::Revoked, LinkState::Exhausted, LinkState::Reclaimed})
    if (state_name(s) == name) return s;
  return std::nullopt;
}

// The order decides which state wins: a link with 2 of 2 downloads that has also expired is
// Exhausted, and Reclaimed shows only when nothing above applies. The expiry instant itself
// already counts as expired.
LinkState state_at(const LinkRecord& r, int64_t now) {
  if (r.revoked) return LinkState::Revoked;
  if (r.max_downloads && r.downloads >= *r.max_downloads) return LinkState::Exhausted;
  if (now >= r.expires_ms) return LinkState::Expired;
  if (r.reclaimed_ms) return LinkState::Reclaimed;
  return LinkState::Live;
}

int64_t end_of_service(const LinkRecord& r) {
  // A revoked record without a stamp falls back to its expiry.
  if (r.revoked && r.revoked_ms) return *r.revoked_ms;
  return r.expires_ms;
}

bool in_service(const LinkRecord& r, int64_t now) { return !r.revoked && now < r.expires_ms; }

int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 yields 0, never a negative time.
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

LinkError LinkError::store(const store::StoreError& e) {
  return LinkError(Kind::Store, std::string("store: ") + e.what(), "Store(" + e.debug() + ")");
}
LinkError LinkError::not_found() { return LinkError(Kind::NotFound, "no such link", "NotFound"); }
LinkError LinkError::malformed() { return LinkError(Kind::Malformed, "malformed link record", "Malformed"); }

std::string LinkError::debug() const { return debug_; }

}  // namespace tolvin::links

namespace tolvin::links::sweep {

// Needs exactly 64 digits in either case; each pair makes one byte, so "0f" gives 15.
std::optional<store::Hash32> hex32(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  store::Hash32 out{};
  for (size_t i = 0; i < 32; ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

}  // namespace tolvin::links::sweep
