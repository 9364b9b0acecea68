#pragma once
// Pieces the copy, the verification and the account task share.
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <future>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/pool.hpp"
#include "tolvin/migrate/engine.hpp"
#include "tolvin/migrate/error.hpp"

namespace tolvin::migrate {

// A folder's messages made ready and not yet appended: appended together in
// one store transaction, each with its own resume mark and idempotency
// marker, once the next would not fit the store's batch limits, once the
// first has waited kPendingAge (a slow or paced source still shows its
// progress and loses little to a kill), at the end of each fetched batch
// when the run trains the classifier (the offer needs the bodies), and at
// the end of the folder. Bodies that are never appended (the copy failed
// first) go to the body collection.
//
// A full or aged batch commits on the run's workers while the next one is
// fetched and made ready; at most one is in flight, and it is settled (its
// messages counted, its error thrown) before the next one starts, so the
// transactions still follow one another in the source's order.
struct Migrator::Pending {
  static constexpr auto kPendingAge = std::chrono::milliseconds(250);
  const store::Store& store;
  const Coords& where;
  WorkerPool& pool;
  std::vector<store::BatchAppend> items;
  std::chrono::steady_clock::time_point since;  // when the first of items came
  struct Source {
    uint64_t bytes = 0;               // the body's length as the source gave it
    std::vector<std::string> flags;   // every source flag, for the offer
    std::string body;                 // kept only when the run trains
  };
  std::vector<Source> sources;
  uint64_t inline_bytes = 0;
  // The batch in flight: its outcomes to come and what counting them needs.
  std::future<std::vector<store::AppendOutcome>> committing;
  std::vector<Source> committing_sources;
  AccountProgress* progress = nullptr;  // told of each message counted

  Pending(const store::Store& st, const Coords& w, WorkerPool& p) : store(st), where(w), pool(p) {}
  ~Pending() {
    // The batch in flight holds references to the caller's coordinates.
    if (committing.valid()) committing.wait();
    for (const auto& item : items) store.discard_prepared(item.prepared);
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
};

// The destination mailbox's messages that no mark of the folder's current
// UIDVALIDITY names, by body digest and by internal date: what a message of
// a rebuilt source folder may already be. Read once, at the first message
// asked for; the copy and the verification's parallel checks share it.
struct Migrator::Present {
  std::mutex mu;
  bool read = false;
  std::map<std::string, std::vector<uint64_t>> by_digest;  // the record's blob id in hex
  std::map<int64_t, std::vector<uint64_t>> by_date;
  std::set<uint64_t> taken;
};

}  // namespace tolvin::migrate

namespace tolvin::migrate::detail {

// The uid of the stored message of the mailbox the item already is, now
// named by token; nothing when there is none. prefix is the folder's marks
// under its current UIDVALIDITY.
std::optional<uint64_t> take_present(const store::Store& st, const Coords& where, const std::string& mailbox,
                                     const std::string& prefix, const std::string& token, const FetchItem& item,
                                     Migrator::Present& present);

inline constexpr const char* kTarget = "tolvin_migrate::migrate";

// The bodies of a window's batches, in order. Each batch's UID FETCH is
// sent before the answers to the one before it are read, so the source
// works on it meanwhile; the throttle is charged for a batch as it is sent.
class BodyBatches {
 public:
  BodyBatches(const Throttle& throttle, ImapSource& source, const std::vector<std::vector<uint64_t>>& batches)
      : throttle_(throttle), source_(source), batches_(batches) {}
  std::vector<FetchItem> next() {
    if (sent_ == received_) send();
    if (sent_ < batches_.size()) send();
    ++received_;
    return source_.receive_fetch_bodies();
  }

 private:
  void send() {
    throttle_.acquire_messages(batches_[sent_].size());
    source_.send_fetch_bodies(batches_[sent_]);
    ++sent_;
  }
  const Throttle& throttle_;
  ImapSource& source_;
  const std::vector<std::vector<uint64_t>>& batches_;
  size_t sent_ = 0, received_ = 0;
};

// Runs a call into the store or the registry: whatever it throws becomes
// MigrateError::Destination carrying the error's display text.
template <class F>
auto destination(F&& f) -> std::invoke_result_t<F&> {
  try {
    return f();
  } catch (const MigrateError&) {
    throw;
  } catch (const std::exception& e) {
    throw MigrateError::destination(e.what());
  }
}

// The metadata window and the body-batch byte sum capped so that one
// response always fits the client's budget of twice the per-message cap plus
// 1 MiB: a batch announces at most the cap in bodies (a message alone may
// reach it), a window at most 2 KiB of metadata per UID.
uint64_t window_for(uint64_t uid_window, uint64_t max_message_bytes);
uint64_t batch_bytes_for(uint64_t batch_bytes, uint64_t max_message_bytes);

// Counts in `discrepancies` the findings a pass raised when it ends in an
// error, so that what it found before the error is counted as well as
// listed.
class CountIfFailed {
 public:
  CountIfFailed(const std::vector<Finding>& findings, uint64_t& discrepancies)
      : findings_(findings), from_(findings.size()), discrepancies_(discrepancies),
        exceptions_(std::uncaught_exceptions()) {}
  ~CountIfFailed() {
    if (std::uncaught_exceptions() > exceptions_) discrepancies_ += discrepancies_since(findings_, from_);
  }
  CountIfFailed(const CountIfFailed&) = delete;
  CountIfFailed& operator=(const CountIfFailed&) = delete;

 private:
  const std::vector<Finding>& findings_;
  size_t from_;
  uint64_t& discrepancies_;
  int exceptions_;
};

// Flags as a finding shows them: joined by one space.
std::string joined_flags(const std::vector<std::string>& flags);

// The end of a copied folder: the destination mailbox's count (0 when it
// cannot be read) into the folder report, the folder's tallies added to the
// account's, and the folder report pushed onto it.
void close_folder(const store::Store& store, const Coords& where, const FolderMapping& mapping, FolderReport folder,
                  AccountReport& report);

// Runs one folder's work (attempt, on the current connection) with the
// account task's policy: a source error is retried up to max_retries times,
// each after a back-off and on a fresh connection when one can be opened,
// with a WARN event whose message is retry_message. Any other error, and
// the source error of the last attempt, is thrown.
void with_retries(const Migrator& migrator, const AccountJob& job, ImapSource& source, const std::string& folder,
                  std::string_view retry_message, const std::function<void(ImapSource&)>& attempt);

// Sets aside the fetched items whose body is not of the length the source
// announced for it (the fetch's own RFC822.SIZE, else the listing's): their
// bodies are dropped and (uid, announced length) joins misread.
void set_aside_misread(std::vector<FetchItem>& items, const std::unordered_map<uint64_t, uint64_t>& listed_sizes,
                       std::vector<std::pair<uint64_t, uint64_t>>& misread);

// A body the source sent with another length than it announced, read again
// by the retry policy (each read after a back-off); the item once a read
// gives the announced length, else none (last_length the length sent), with
// a WARN event that it is not taken. The connection must have no fetch in
// flight.
std::optional<FetchItem> read_again(const Migrator& migrator, const AccountJob& job, ImapSource& source,
                                    const std::string& folder, uint64_t uid, uint64_t announced,
                                    uint64_t& last_length);

// Brings the flags of a stored message into line with the storable source
// flags; true when it changed them. Nothing is written when they agree or
// the message is gone.
bool align_flags(const store::Store& store, const Coords& where, const std::string& mailbox, uint64_t uid,
                 const std::vector<std::string>& storable);

// Appends what is pending in one store transaction and counts each message
// as its own append would (and offers it to the classifier when the run
// trains), after the batch in flight; the pending list is empty and nothing
// is in flight afterwards, whatever happened.
void append_pending(const Migrator& migrator, Migrator::Pending& pending, const FolderMapping& mapping,
                    FolderReport& folder, AccountReport& report);
// Adds a message (its body of `bytes` source bytes, and its source flags and
// body for the classifier when the run trains) to the pending list, after
// appending what is pending when it would not fit beside it; appends the
// list when its first message has waited long enough.
void add_pending(const Migrator& migrator, Migrator::Pending& pending, const FolderMapping& mapping,
                 FolderReport& folder, AccountReport& report, store::PreparedBody prepared,
                 store::AppendRequest request, uint64_t bytes, const std::vector<std::string>& flags,
                 std::string&& body);

}  // namespace tolvin::migrate::detail
