/*
 * Accepts a message for sending: it checks the recipients, signs the message once, plans the queue
 * entries, stores the signed bytes as one blob and then queues the entries that refer to it. That
 * order matters, since recipient, signing and size errors all surface before the first write. The
 * rest supports this step with error texts, a submission ID and the loading of the DKIM key, whose
 * absence makes submission fail while the process can carry on.
 */
#include "tolvin/queue/submit.hpp"

#include <openssl/rand.h>

#include <cstdlib>
#include <map>

#include "tolvin/core/clock.hpp"
#include "tolvin/core/files.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/settings.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/error.hpp"

namespace tolvin::queue {

using tolvin::queue::DkimSignerRsa;
using tolvin::queue::QueueEntry;

namespace {

std::string display(SubmitError::Kind kind, const std::string& text) {
  switch (kind) {
    case SubmitError::Kind::Sign: return "sign: " + text;
    case SubmitError::Kind::Store: return "store: " + text;
    case SubmitError::Kind::BadRecipient: return "bad recipient (no @domain): " + text;
    case SubmitError::Kind::NoSigner:
      return "no DKIM signer: this node can relay for other cells but cannot originate mail";
  }
  return text;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// The base class is initialised first, so display reads text before it is moved into text_.
SubmitError::SubmitError(Kind kind, std::string text) : tolvin::Error(display(kind, text)), kind_(kind), text_(std::move(text)) {}

std::string SubmitError::debug() const {
  switch (kind_) {
    case Kind::Sign: return "Sign(" + tolvin::core::quoted(text_) + ")";
    case Kind::Store: return "Store(" + tolvin::core::quoted(text_) + ")";
    case Kind::BadRecipient: return "BadRecipient(" + tolvin::core::quoted(text_) + ")";
    case Kind::NoSigner: return "NoSigner";
  }
  return "NoSigner";
}

bool valid_mailbox(std::string_view a) {
  // Unsigned, so bytes from 0x80 up pass; spaces, control characters, DEL and angle brackets do
  // not.
  for (unsigned char c : a)
    if (c < 0x21 || c == 0x7F || c == '<' || c == '>') return false;
  // The last @ splits the address, and both sides must be non-empty: "a@" and "@b" fail.
  // submit_via finds the domain the same way.
  const size_t at = a.rfind('@');
  return at != std::string_view::npos && at > 0 && at + 1 < a.size();
}

Submitted Submitter::submit_via(const std::optional<std::string>& relay, std::string_view tenant,
                                std::string_view sender, const std::vector<std::string>& recipients,
                                std::string_view message, std::string_view id, uint64_t now) const {
  if (!signer) throw SubmitError::no_signer();
  // One bad recipient refuses the whole submission.
  for (const auto& r : recipients)
    if (!valid_mailbox(r)) throw SubmitError::bad_recipient(r);

  // Groups by lower-cased domain, in ascending byte order.
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& r : recipients) groups[ascii_lower(r.substr(r.rfind('@') + 1))].push_back(r);

  std::string signed_msg;
  try {
    signed_msg = signer->sign(message);
  } catch (const tolvin::queue::MailAuthError& e) {
    throw SubmitError::sign(e.what());
  }

  // The entries, planned in full before anything is stored, so that a group
  // too large for the database is refused while nothing is written.
  std::vector<QueueEntry> entries;
  for (auto& [domain, rcpts] : groups) {
    size_t i = 0;
    while (i < rcpts.size()) {
      QueueEntry e;
      // Counts across all domains, so the IDs are unique within a submission: the first two
      // entries for id "s" are "s-0" and "s-1".
      const std::string n = std::to_string(entries.size());
      e.qid = std::string(id) + "-" + n;
      e.accept_id = "acc-" + std::string(id) + "-" + n;
      e.tenant = std::string(tenant);
      e.sender = std::string(sender);
      e.domain = domain;
      e.size = signed_msg.size();
      e.route = "default";
      e.relay = relay;
      // Taken once the other variable-length fields are set, so the room left for recipients is
      // right. The blob is still unset, which is harmless because its size is fixed.
      size_t bytes = e.encoded_size();
      // A domain whose recipients overflow one entry continues in another on the next pass of the
      // outer loop. Three recipients of 20 bytes use 72 bytes of the limit.
      while (i < rcpts.size() && bytes + 4 + rcpts[i].size() <= kMaxEntryBytes) {
        bytes += 4 + rcpts[i].size();
        e.rcpts.push_back(rcpts[i++]);
      }
      // Not even one recipient fits. Without this throw, i would never advance and the outer loop
      // would not end.
      if (e.rcpts.empty())
        throw SubmitError::store(tolvin::store::StoreError::too_large(bytes + 4 + rcpts[i].size(), kMaxEntryBytes).what());
      entries.push_back(std::move(e));
    }
  }

  Submitted out;
  out.blob = tolvin::store::BlobId::for_bytes(signed_msg);
  try {
    // Thrown inside the try so that a missing object store is reported like a failed put.
    if (store->blob() == nullptr) throw tolvin::store::StoreError::blob("no object store configured");
    store->blob()->put(signed_msg);
  } catch (const tolvin::store::StoreError& e) {
    throw SubmitError::store(e.what());
  }
  for (auto& e : entries) {
    e.blob = out.blob;
    try {
      // The blob is already stored, so an entry never becomes visible before its message. Each
      // entry has its own transaction: if the second fails, the first stays queued.
      queue->enqueue(e, now);
    } catch (const tolvin::store::StoreError& err) {
      throw SubmitError::store(err.what());
    }
    out.accept_ids.push_back(e.accept_id);
  }
  return out;
}

uint64_t now_secs() { return tolvin::core::now_secs(); }

std::string new_submission_id(uint64_t now) {
  unsigned char r[8];
  if (RAND_bytes(r, sizeof r) != 1) throw tolvin::Error("no random source for a submission id");
  // Eight random bytes become 16 hex digits, which keep IDs made in the same second apart.
  return "send-" + std::to_string(now) + "-" + tolvin::core::hex(std::string_view(reinterpret_cast<char*>(r), sizeof r));
}

// Returns null when there is no usable key, and submit_via answers a null signer with NoSigner. An
// unset key path is an ordinary configuration and is not logged; the failures after it are.
std::shared_ptr<const DkimSignerRsa> load_signer() {
  namespace log = tolvin::log;
  namespace settings = tolvin::core::settings;
  const auto path_setting = settings::text(settings::kDkimKey);
  if (!path_setting) return nullptr;
  const std::string& path = *path_setting;
  const auto domain = settings::text(settings::kDkimDomain);
  if (!domain) {
    log::error("tolvind", "TOLVIN_DKIM_DOMAIN is not set; there is no built-in signing domain",
               {log::field("key_path", path)});
    return nullptr;
  }
  const char* domain_c = domain->c_str();
  const std::string selector = settings::text(settings::kDkimSelector).value_or("vrm1");

  std::optional<tolvin::core::SecretBytes> text;
  try {
    text.emplace(tolvin::core::read_secret_file(path));
  } catch (const tolvin::Error& e) {
    log::error("tolvind", "cannot read DKIM key", {log::field("key_path", path), log::field("error", std::string(e.what()))});
    return nullptr;
  }
  // Checked before parsing, so a binary file is reported as unreadable rather than as an invalid
  // key.
  if (!tolvin::core::valid_utf8(text->str())) {
    log::error("tolvind", "cannot read DKIM key",
               {log::field("key_path", path), log::field("error", "stream did not contain valid UTF-8")});
    return nullptr;
  }
  try {
    return std::make_shared<const DkimSignerRsa>(DkimSignerRsa::from_pkcs8_pem(text->str(), domain_c, selector));
  } catch (const tolvin::queue::MailAuthError& e) {
    log::error("tolvind", "invalid DKIM key", {log::field("error", std::string(e.what()))});
    return nullptr;
  }
}

}  // namespace tolvin::queue
