#pragma once
// A database whose transactions run hooks once: just before the first commit
// that any of them makes (another writer's change lands between a
// transaction's reads and its commit), and just after the first commit that
// succeeds (another writer acts before the committer's next step).
#include <functional>
#include <memory>
#include <mutex>

#include "forwarding_tx.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace tolvin::links::testing {

struct CommitHook {
  std::mutex mu;
  std::function<void()> before_commit;  // taken (and so run once) by the first commit
  std::function<void()> after_commit;   // taken by the first commit that succeeds
  int commits = 0;                      // commits attempted
};

class HookedTransaction : public test_support::ForwardingTransaction {
 public:
  HookedTransaction(fdb::Transaction inner, std::shared_ptr<CommitHook> hook)
      : ForwardingTransaction(std::move(inner)), hook_(std::move(hook)) {}
  void commit() override {
    std::function<void()> f;
    {
      std::lock_guard lk(hook_->mu);
      ++hook_->commits;
      f = std::move(hook_->before_commit);
      hook_->before_commit = nullptr;
    }
    if (f) f();
    inner_.commit();
    {
      std::lock_guard lk(hook_->mu);
      f = std::move(hook_->after_commit);
      hook_->after_commit = nullptr;
    }
    if (f) f();
  }

 private:
  std::shared_ptr<CommitHook> hook_;
};

inline fdb::Database hooked(fdb::Database inner, std::shared_ptr<CommitHook> hook) {
  return test_support::wrapping<HookedTransaction>(std::move(inner), std::move(hook));
}

}  // namespace tolvin::links::testing
