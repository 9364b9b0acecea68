#pragma once
// Message submission: sign with the cell's DKIM key, store the signed body
// once under its content address, queue one entry per recipient domain.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/core/error.hpp"
#include "tolvin/queue/dkim_sign.hpp"
#include "tolvin/queue/queue.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::queue {

class SubmitError : public tolvin::Error {
 public:
  enum class Kind { Sign, Store, BadRecipient, NoSigner };
  static SubmitError sign(std::string text) { return SubmitError(Kind::Sign, std::move(text)); }
  static SubmitError store(std::string text) { return SubmitError(Kind::Store, std::move(text)); }
  static SubmitError bad_recipient(std::string text) { return SubmitError(Kind::BadRecipient, std::move(text)); }
  static SubmitError no_signer() { return SubmitError(Kind::NoSigner, ""); }
  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  // Sign("..."), Store("..."), BadRecipient("..."), NoSigner
  std::string debug() const override;

 private:
  SubmitError(Kind kind, std::string text);
  Kind kind_;
  std::string text_;
};

struct Submitted {
  std::vector<std::string> accept_ids;  // one per queued entry, in queueing order
  tolvin::store::BlobId blob{tolvin::store::BlobId::Bytes{}};
};

// The largest entry a submission writes: the database's value limit, less
// room for what a claim and a bounce later add to the same entry (the lease
// owner, and the notification record's status, remote MTA and reply around
// a copy of it).
inline constexpr size_t kValueLimit = 100000;
inline constexpr size_t kEntryHeadroom = 16384;
inline constexpr size_t kMaxEntryBytes = kValueLimit - kEntryHeadroom;

struct Submitter {
  std::shared_ptr<tolvin::store::Store> store;
  std::shared_ptr<tolvin::queue::OutboundQueue> queue;
  std::shared_ptr<const tolvin::queue::DkimSignerRsa> signer;

  // Every recipient is checked before anything is signed or stored. The
  // entries of the n-th group are "<id>-<n>" with accept ids "acc-<id>-<n>";
  // a domain whose recipients do not fit one entry value is split over
  // consecutive numbers.
  Submitted submit_via(const std::optional<std::string>& relay, std::string_view tenant, std::string_view sender,
                       const std::vector<std::string>& recipients, std::string_view message, std::string_view id,
                       uint64_t now) const;
};

// A mailbox as RFC 5321 paths need it: a non-empty local part and domain
// around the last "@", and no CR, LF, NUL, space, "<", ">" or other control
// character anywhere.
bool valid_mailbox(std::string_view address);

// The signer from TOLVIN_DKIM_KEY (a key file only its owner may read),
// TOLVIN_DKIM_DOMAIN (required with it) and TOLVIN_DKIM_SELECTOR (default
// "vrm1"); nullptr, with an ERROR event where something is wrong.
std::shared_ptr<const tolvin::queue::DkimSignerRsa> load_signer();

uint64_t now_secs();

// "send-", the Unix seconds, "-" and 16 random hex digits: two runs in one
// second never share an id.
std::string new_submission_id(uint64_t now);

}  // namespace tolvin::queue
