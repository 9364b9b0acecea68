#pragma once
// A database that records what its transactions did: range reads and the
// rows they returned, and per committed transaction its sets and clears. It
// can also cut range replies short (more rows left, as a shard boundary
// does), fail one commit with a database error that is not retried, or not
// hand writes on at all (for payloads the engine would refuse).
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "forwarding_tx.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace tolvin::tenantmove::movetest {

struct Commit {
  std::vector<fdb::KeyValue> sets;
  std::vector<std::string> clears;
  std::vector<std::string> atomic_keys;
};

struct Recorder {
  std::mutex mu;
  std::vector<Commit> commits;  // committed writing transactions, in order
  uint64_t range_reads = 0;  // get_range calls
  uint64_t range_txns = 0;   // transactions that made any
  uint64_t range_rows = 0;
  // Replies of more than one row are cut to their first half.
  bool short_replies = false;
  // The writing commit after n - 1 committed ones fails with this code
  // instead (a retried attempt counts once); 0: none.
  int fail_commit = 0;
  int fail_code = fdb::code::transaction_too_large;
  // The next n writing commits land and then report commit_unknown_result;
  // with landed_unknown_key set, only commits that write that key count.
  int landed_unknown = 0;
  std::string landed_unknown_key;
  // Writes are recorded only, never applied.
  bool record_only = false;
  int writing_commits_seen = 0;

  std::vector<Commit> take() {
    std::lock_guard lk(mu);
    auto out = std::move(commits);
    commits.clear();
    return out;
  }
  void clear() {
    std::lock_guard lk(mu);
    commits.clear();
    range_reads = range_txns = range_rows = 0;
    writing_commits_seen = 0;
  }
};

class RecordingTx : public test_support::ForwardingTransaction {
 public:
  RecordingTx(fdb::Transaction inner, std::shared_ptr<Recorder> rec)
      : ForwardingTransaction(std::move(inner)), rec_(std::move(rec)) {}

  fdb::Future<fdb::RangeResult> get_range(const fdb::KeySelector& b, const fdb::KeySelector& e,
                                          const fdb::RangeOptions& o) override {
    fdb::RangeResult r = inner_.get_range(b, e, o).get();
    std::lock_guard lk(rec_->mu);
    if (rec_->short_replies && r.kvs.size() > 1) {
      r.kvs.resize(r.kvs.size() / 2);
      r.more = true;
    }
    ++rec_->range_reads;
    if (!read_ranges_) ++rec_->range_txns;
    read_ranges_ = true;
    rec_->range_rows += r.kvs.size();
    return fdb::Future<fdb::RangeResult>::ready(std::move(r));
  }
  void set(std::string_view key, std::string_view value) override {
    pending_.sets.push_back({std::string(key), std::string(value)});
    if (!rec_->record_only) inner_.set(key, value);
  }
  void clear(std::string_view key) override {
    pending_.clears.emplace_back(key);
    if (!rec_->record_only) inner_.clear(key);
  }
  void atomic_op(std::string_view key, std::string_view param, fdb::MutationType type) override {
    pending_.atomic_keys.emplace_back(key);
    if (!rec_->record_only) inner_.atomic_op(key, param, type);
  }
  void commit() override {
    const bool writes = !pending_.sets.empty() || !pending_.clears.empty() || !pending_.atomic_keys.empty();
    if (writes) {
      std::lock_guard lk(rec_->mu);
      ++rec_->writing_commits_seen;
      if (rec_->fail_commit > 0 && rec_->commits.size() + 1 == static_cast<size_t>(rec_->fail_commit))
        throw fdb::Error(rec_->fail_code);
    }
    if (!rec_->record_only) inner_.commit();
    if (writes) {
      std::lock_guard lk(rec_->mu);
      rec_->commits.push_back(std::move(pending_));
      pending_ = {};
      const auto& c = rec_->commits.back();
      const std::string& k = rec_->landed_unknown_key;
      const bool touches = k.empty() || std::count(c.atomic_keys.begin(), c.atomic_keys.end(), k) > 0 ||
                           std::any_of(c.sets.begin(), c.sets.end(), [&](const auto& kv) { return kv.key == k; });
      if (rec_->landed_unknown > 0 && touches) {
        --rec_->landed_unknown;
        throw fdb::Error(fdb::code::commit_unknown_result);
      }
    }
    pending_ = {};
  }
  void on_error(const fdb::Error& e) override {
    pending_ = {};
    inner_.on_error(e);
  }
  void reset() override {
    pending_ = {};
    inner_.reset();
  }

 private:
  std::shared_ptr<Recorder> rec_;
  Commit pending_;
  bool read_ranges_ = false;
};

inline fdb::Database recording(fdb::Database inner, std::shared_ptr<Recorder> rec) {
  return test_support::wrapping<RecordingTx>(std::move(inner), std::move(rec));
}

}  // namespace tolvin::tenantmove::movetest
