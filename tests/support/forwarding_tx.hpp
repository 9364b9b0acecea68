/*
 * Lets a test slip its own transaction type between code that takes an fdb::Database and a real
 * database. wrapping() hides a WrappingDatabase behind the ordinary handle, and each
 * create_transaction() on it opens a transaction on the inner database and gives it to a new Tx
 * together with the shared state. A Tx derived from ForwardingTransaction overrides the calls it
 * cares about and reaches the real transaction through inner_.
 */
#pragma once
// A transaction that hands every call on to a real one: the base of test
// wrappers that watch or change only a few of the calls.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvin/fdb/fdb.hpp"

namespace tolvin::test_support {

class ForwardingTransaction : public fdb::TransactionImpl {
 public:
  explicit ForwardingTransaction(fdb::Transaction inner) : inner_(std::move(inner)) {}
  fdb::Future<std::optional<std::string>> get(std::string_view key, bool snapshot) override {
    return inner_.get(key, snapshot);
  }
  fdb::Future<std::string> get_key(const fdb::KeySelector& sel, bool snapshot) override {
    return inner_.get_key(sel, snapshot);
  }
  fdb::Future<fdb::RangeResult> get_range(const fdb::KeySelector& b, const fdb::KeySelector& e,
                                          const fdb::RangeOptions& o) override {
    return inner_.get_range(b, e, o);
  }
  fdb::Future<std::vector<std::string>> get_range_split_points(std::string_view b, std::string_view e,
                                                               int64_t chunk) override {
    return inner_.get_range_split_points(b, e, chunk);
  }
  void set(std::string_view key, std::string_view value) override { inner_.set(key, value); }
  void clear(std::string_view key) override { inner_.clear(key); }
  void clear_range(std::string_view b, std::string_view e) override { inner_.clear_range(b, e); }
  void atomic_op(std::string_view key, std::string_view param, fdb::MutationType type) override {
    inner_.atomic_op(key, param, type);
  }
  void add_conflict_range(std::string_view begin, std::string_view end, fdb::ConflictRangeType type) override {
    // The inner handle has one method for each kind of conflict range, so the type picks the
    // method here; a value other than Read goes to the write side.
    if (type == fdb::ConflictRangeType::Read) inner_.add_read_conflict_range(begin, end);
    else inner_.add_write_conflict_range(begin, end);
  }
  void set_option(fdb::TransactionOption opt, std::optional<int64_t> value) override { inner_.set_option(opt, value); }
  void commit() override { inner_.commit(); }
  void on_error(const fdb::Error& e) override { inner_.on_error(e); }
  void reset() override { inner_.reset(); }
  void cancel() override { inner_.cancel(); }

 protected:
  // Protected so that an override can put its own steps around the real call, as
  // HookedTransaction::commit does around inner_.commit().
  fdb::Transaction inner_;
};

// A database whose every transaction is a Tx (constructed from the real
// transaction and the shared state) over `inner`.
template <class Tx, class State>
class WrappingDatabase final : public fdb::DatabaseImpl {
 public:
  WrappingDatabase(fdb::Database inner, std::shared_ptr<State> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}
  std::unique_ptr<fdb::TransactionImpl> create_transaction() override {
    // Each Tx gets its own shared_ptr copy, so the state lives on while a transaction still holds
    // it.
    return std::make_unique<Tx>(inner_.create_transaction(), state_);
  }
  std::string describe() const override { return inner_.describe(); }

 private:
  mutable fdb::Database inner_;
  std::shared_ptr<State> state_;
};

// Tx must be named by the caller, while State is deduced from the pointer, as in
// wrapping<HookedTransaction>(db, hook).
template <class Tx, class State>
fdb::Database wrapping(fdb::Database inner, std::shared_ptr<State> state) {
  return fdb::Database(std::make_shared<WrappingDatabase<Tx, State>>(std::move(inner), std::move(state)),
                       fdb::Backend::Embedded);
}

}  // namespace tolvin::test_support
