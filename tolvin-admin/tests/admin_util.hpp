/*
 * The fixture opens one embedded database and gives access to it through two handles. The plain
 * handle sets up and checks stored bytes, while the wrapped one serves the code under test.
 * Transactions from the wrapped handle consult counters in one shared Injection: a test arms a
 * failure by storing a number, and later matching calls use it up. Because the counters live
 * outside the transactions, they carry over when a retry makes a new one. Work done through the
 * plain handle neither consumes nor advances them.
 */
#pragma once
// Test support: a temporary embedded cell per test, a database wrapper that
// injects failures deterministically, and helper processes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child.hpp"
#include "forwarding_tx.hpp"
#include "temp_dir.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/keyspace.hpp"

namespace tolvin::admin::testing {

using ::tolvin::test_support::TempDir;

// What the wrapper does to the transactions it hands out.
struct Injection {
  std::atomic<int> unknown_results{0};  // commits that land and then report 1021
  // With unknown_skip 2 and unknown_results 1, two commits report success, the third lands and
  // throws, and the fourth succeeds again.
  std::atomic<int> unknown_skip{0};     // commits let through before those
  std::atomic<int> fail_reads{0};       // reads that fail with a non-retryable error
  std::atomic<int> commits{0};          // commits attempted
  std::atomic<int> range_reads{0};      // range requests made
};

class InjectingTransaction final : public test_support::ForwardingTransaction {
 public:
  InjectingTransaction(fdb::Transaction inner, std::shared_ptr<Injection> inj)
      : ForwardingTransaction(std::move(inner)), inj_(std::move(inj)) {}
  fdb::Future<std::optional<std::string>> get(std::string_view key, bool snapshot) override {
    // The error travels inside the returned future, so the call itself does not throw.
    if (take(inj_->fail_reads)) return fail<std::optional<std::string>>();
    return inner_.get(key, snapshot);
  }
  fdb::Future<fdb::RangeResult> get_range(const fdb::KeySelector& b, const fdb::KeySelector& e,
                                          const fdb::RangeOptions& o) override {
    // Counted before the failure check, so requests that are made to fail count too.
    inj_->range_reads.fetch_add(1);
    if (take(inj_->fail_reads)) return fail<fdb::RangeResult>();
    return inner_.get_range(b, e, o);
  }
  void commit() override {
    inj_->commits.fetch_add(1);
    // The real commit comes first, so the data is already stored when 1021 is thrown. If this call
    // throws, neither unknown counter is used up.
    inner_.commit();
    if (take(inj_->unknown_skip)) return;
    if (take(inj_->unknown_results)) throw fdb::Error(fdb::code::commit_unknown_result);
  }

 private:
  // Uses up one armed count, if there is one. A failed exchange reloads v, so the loop tests the
  // fresh value and the counter cannot drop below zero: with n at 1 and two racing callers, one
  // gets true and the other false.
  static bool take(std::atomic<int>& n) {
    int v = n.load();
    while (v > 0)
      if (n.compare_exchange_weak(v, v - 1)) return true;
    return false;
  }
  template <class T>
  static fdb::Future<T> fail() {
    return fdb::Future<T>::failed(std::make_exception_ptr(fdb::Error(fdb::code::io_error)));
  }
  std::shared_ptr<Injection> inj_;
};

class InjectingDatabase final : public fdb::DatabaseImpl {
 public:
  InjectingDatabase(fdb::Database inner, std::shared_ptr<Injection> inj) : in_(std::move(inner)), inj_(std::move(inj)) {}
  std::unique_ptr<fdb::TransactionImpl> create_transaction() override {
    return std::make_unique<InjectingTransaction>(in_.create_transaction(), inj_);
  }
  std::string describe() const override { return "injecting:" + in_.describe(); }

 private:
  fdb::Database in_;
  std::shared_ptr<Injection> inj_;
};

class CellTest : public ::testing::Test {
 protected:
  // Declaration order matters: the directory must exist before raw opens inside it, and it is
  // destroyed after the handles below.
  TempDir dir;
  fdb::Database raw = fdb::Database::open_embedded(dir.path() + "/cell");
  std::shared_ptr<Injection> inj = std::make_shared<Injection>();
  fdb::Database db{std::make_shared<InjectingDatabase>(raw, inj), fdb::Backend::Embedded};
  provision::ProvisionRegistry reg{db};

  void put_raw(const std::string& key, const std::string& value) {
    fdb::run(raw, [&](fdb::Transaction& tx) { tx.set(key, value); });
  }
  std::optional<std::string> get_raw(const std::string& key) {
    return fdb::read(raw, [&](fdb::Transaction& tx) { return tx.get(key).get(); });
  }
  std::vector<fdb::KeyValue> range_raw(const std::string& begin, const std::string& end) {
    return fdb::read(raw, [&](fdb::Transaction& tx) {
      // Declared inside the callback so that a repeated attempt starts from an empty list.
      std::vector<fdb::KeyValue> out;
      fdb::KeySelector from = fdb::KeySelector::first_greater_or_equal(begin);
      for (int it = 1;; ++it) {
        fdb::RangeOptions o;
        o.mode = fdb::StreamingMode::WantAll;
        o.iteration = it;
        auto r = tx.get_range(from, fdb::KeySelector::first_greater_or_equal(end), o).get();
        for (auto& kv : r.kvs) out.push_back(kv);
        if (!r.more) return out;
        // Continues strictly after the last key received, so no row appears twice.
        from = fdb::KeySelector::first_greater_than(out.back().key);
      }
    });
  }
  int64_t account_counter() {
    return fdb::from_le64(get_raw(store::Keyspace::prov_stats_accounts()).value_or(""));
  }
  // Whether one want-all reply holds the range (fixtures must not).
  bool one_reply_holds(const std::string& begin, const std::string& end) {
    fdb::RangeOptions o;
    o.mode = fdb::StreamingMode::WantAll;
    return !fdb::read(raw, [&](fdb::Transaction& tx) { return tx.get_range(begin, end, o).get(); }).more;
  }
  // Goes through the wrapped handle, so it advances the commit count and can use up armed
  // failures.
  std::string make_tenant(const std::string& name = "acme") { return reg.create_tenant(name, "plan-a", "cell-1").id; }
};

// A helper process from the test tools folder, with extra environment entries
// (NAME=value); its standard output is read through output().
class Child : public test_support::Child {
 public:
  Child(const std::string& tool, const std::vector<std::string>& args, const std::vector<std::string>& env_extra)
      : test_support::Child(std::string(TOLVIN_TEST_TOOLS_DIR) + "/" + tool, args, options(env_extra)) {}

 private:
  // Static because it runs while the base class is still being constructed.
  static test_support::ChildOptions options(const std::vector<std::string>& env_extra) {
    test_support::ChildOptions o;
    o.capture_stdout = true;
    for (const auto& entry : env_extra) {
      // Splits at the first equals sign, so "A=b=c" sets A to "b=c". An entry without one is
      // dropped.
      auto eq = entry.find('=');
      if (eq != std::string::npos) o.env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return o;
  }
};

}  // namespace tolvin::admin::testing
