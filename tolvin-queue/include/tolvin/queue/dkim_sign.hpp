#pragma once
// DKIM signing of outgoing mail (RFC 6376): rsa-sha256, relaxed/relaxed.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/core/error.hpp"

namespace tolvin::queue {

class MailAuthError : public tolvin::Error {
 public:
  enum class Kind { KeyLoad, Sign };
  static MailAuthError key_load(std::string detail) { return MailAuthError(Kind::KeyLoad, std::move(detail)); }
  static MailAuthError sign(std::string detail) { return MailAuthError(Kind::Sign, std::move(detail)); }
  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  std::string debug() const override;  // KeyLoad("...") / Sign("...")

 private:
  MailAuthError(Kind kind, std::string detail);
  Kind kind_;
  std::string detail_;
};

// The header fields signed, in this order when absent from a message.
inline constexpr std::string_view kSignedHeaders[] = {"From",         "To",          "Cc",          "Subject",
                                                      "Date",         "Message-ID",  "MIME-Version", "Content-Type"};

// One configured signer; read-only once built and safe to share between threads.
class DkimSignerRsa {
 public:
  // The first private-key section of a PEM text: PKCS#8 ("PRIVATE KEY") or
  // PKCS#1 ("RSA PRIVATE KEY"). Domain and selector are taken as given.
  static DkimSignerRsa from_pkcs8_pem(std::string_view pem, std::string domain, std::string selector);

  // One DKIM-Signature header field ending in CR LF, signed now.
  std::string signature_header(std::string_view message) const;
  // The same at a given time (0 leaves t= out).
  std::string signature_header_at(std::string_view message, uint64_t now) const;
  // The header field followed by the message bytes unchanged.
  std::string sign(std::string_view message) const;

  const std::string& domain() const { return domain_; }
  const std::string& selector() const { return selector_; }

 private:
  struct Key;
  DkimSignerRsa(std::shared_ptr<const Key> key, std::string domain, std::string selector);
  std::shared_ptr<const Key> key_;
  std::string domain_;
  std::string selector_;
};

namespace dkim {
// Relaxed body canonicalisation (RFC 6376 section 3.4.4); CR LF and bare LF
// both end a line.
std::string relaxed_body(std::string_view body);
// Relaxed header canonicalisation of one field ("name:value" without CR LF).
std::string relaxed_header(std::string_view name, std::string_view value);
}  // namespace dkim

}  // namespace tolvin::queue
