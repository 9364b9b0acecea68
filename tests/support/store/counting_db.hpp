/*
 * Reads pass through a wrapper that waits for the real result, tallies it in the transaction's own
 * record and hands it back as a ready future. The tally moves to the shared log when the
 * transaction is retried, reset or destroyed, so one transaction object can leave several entries.
 * A test therefore reads the log after the transactions it measures are gone.
 */
#pragma once
// A database whose transactions record what they read: per transaction the
// rows, value bytes and keys, so that tests can bound what one transaction
// holds and see which rows were touched at all.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "forwarding_tx.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace tolvin::store::testing {

struct TxReads {
  uint64_t rows = 0;   // rows returned (point reads that found a value included)
  uint64_t bytes = 0;  // key and value bytes returned
  // Also holds point reads that found nothing: after "ab" gives a 3-byte value and "cd" is absent,
  // keys has 2 entries, rows is 1 and bytes is 5.
  std::vector<std::string> keys;
};

class ReadLog {
 public:
  void add(TxReads t) {
    std::lock_guard lk(mu_);
    done_.push_back(std::move(t));
  }
  std::vector<TxReads> transactions() const {
    std::lock_guard lk(mu_);
    return done_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    done_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<TxReads> done_;
};

class CountingTransaction : public test_support::ForwardingTransaction {
 public:
  CountingTransaction(fdb::Transaction inner, std::shared_ptr<ReadLog> log)
      : ForwardingTransaction(std::move(inner)), log_(std::move(log)) {}
  ~CountingTransaction() override { finish(); }

  fdb::Future<std::optional<std::string>> get(std::string_view key, bool snapshot) override {
    auto v = inner_.get(key, snapshot).get();
    current_.keys.emplace_back(key);
    if (v) {
      ++current_.rows;
      current_.bytes += key.size() + v->size();
    }
    return fdb::Future<std::optional<std::string>>::ready(std::move(v));
  }
  fdb::Future<fdb::RangeResult> get_range(const fdb::KeySelector& b, const fdb::KeySelector& e,
                                          const fdb::RangeOptions& o) override {
    fdb::RangeResult r = inner_.get_range(b, e, o).get();
    // An empty range adds no key, so it leaves no trace in the log.
    for (const auto& kv : r.kvs) {
      ++current_.rows;
      current_.bytes += kv.key.size() + kv.value.size();
      current_.keys.push_back(kv.key);
    }
    return fdb::Future<fdb::RangeResult>::ready(std::move(r));
  }
  void on_error(const fdb::Error& e) override {
    // Logged before the call, so the failed attempt's reads stay apart from the retry's, even if
    // the call throws.
    finish();
    inner_.on_error(e);
  }
  void reset() override {
    finish();
    inner_.reset();
  }

 private:
  void finish() {
    if (!current_.keys.empty()) log_->add(std::move(current_));
    // Moving from the record leaves its two counters as they were; without this the next attempt
    // would start from the old totals.
    current_ = {};
  }
  std::shared_ptr<ReadLog> log_;
  TxReads current_;
};

class CountingDatabase : public fdb::DatabaseImpl {
 public:
  CountingDatabase(fdb::Database inner, std::shared_ptr<ReadLog> log) : inner_(std::move(inner)), log_(std::move(log)) {}
  std::unique_ptr<fdb::TransactionImpl> create_transaction() override {
    return std::make_unique<CountingTransaction>(inner_.create_transaction(), log_);
  }
  std::string describe() const override { return inner_.describe(); }

 private:
  fdb::Database inner_;
  std::shared_ptr<ReadLog> log_;
};

inline fdb::Database counting(fdb::Database inner, std::shared_ptr<ReadLog> log) {
  // The handle is marked Embedded whatever backend the inner database has.
  return fdb::Database(std::make_shared<CountingDatabase>(std::move(inner), std::move(log)), fdb::Backend::Embedded);
}

}  // namespace tolvin::store::testing
