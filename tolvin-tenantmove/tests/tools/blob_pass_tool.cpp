// One body pass of a tenant between two cells, as a process of its own:
// blob_pass_tool <src cluster> <dst cluster> <tenant> <n>. With n > 0 the
// process kills itself (SIGKILL) as its nth ledger transaction is about to
// commit for the first time. Prints "<materialised> <adjusted>".
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "forwarding_tx.hpp"
#include "tolvin/tenantmove/blobs.hpp"
#include "tolvin/tenantmove/driver.hpp"

namespace {

struct KillState {
  int at = 0;
  int seen = 0;
};

class KillingTx : public tolvin::test_support::ForwardingTransaction {
 public:
  KillingTx(tolvin::fdb::Transaction inner, std::shared_ptr<KillState> s)
      : ForwardingTransaction(std::move(inner)), s_(std::move(s)) {}
  void set(std::string_view key, std::string_view value) override {
    if (key.starts_with("tmove/")) ledger_ = true;
    inner_.set(key, value);
  }
  void commit() override {
    // A retry of a transaction already counted is not the next one.
    if (ledger_ && !counted_ && s_->at > 0) {
      counted_ = true;
      if (++s_->seen == s_->at) raise(SIGKILL);
    }
    inner_.commit();
  }
  void reset() override {
    ledger_ = false;
    inner_.reset();
  }
  void on_error(const tolvin::fdb::Error& e) override {
    ledger_ = false;
    inner_.on_error(e);
  }

 private:
  std::shared_ptr<KillState> s_;
  bool ledger_ = false;
  bool counted_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  using namespace tolvin;
  auto state = std::make_shared<KillState>();
  state->at = std::atoi(argv[4]);
  try {
    tenantmove::Endpoints ep = tenantmove::open(argv[1], argv[2], "cell-a", "cell-b");
    ep.dst_db = std::make_shared<fdb::Database>(test_support::wrapping<KillingTx>(*ep.dst_db, state));
    const auto pass = tenantmove::sync_blobs(ep, argv[3]);
    std::printf("%llu %llu\n", static_cast<unsigned long long>(pass.materialised),
                static_cast<unsigned long long>(pass.adjusted));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
