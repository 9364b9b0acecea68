// One phase of tolvin-tenant-move as a process of its own, killed at a step:
// cutover_kill_tool <n> <frontend wait ms> <phase> <options...>. The steps
// are the commits that write a pause, a binding or the move's marker, in
// either cell; with n > 0 the process kills itself (SIGKILL) right after the
// nth of them committed. At the end it prints "steps <count>" on standard
// error and exits with the phase's status.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "forwarding_tx.hpp"
#include "tolvin/programs/tenant_move_main.hpp"
#include "tolvin/tenantmove/cutover.hpp"
#include "tolvin/tenantmove/driver.hpp"
#include "tolvin/tenantmove/error.hpp"
#include "tolvin/tenantmove/keys.hpp"
#include "tolvin/tenantmove/phases.hpp"

namespace {

struct Steps {
  int kill_after = 0;
  int seen = 0;
  std::string marker;
};

class StepTx : public tolvin::test_support::ForwardingTransaction {
 public:
  StepTx(tolvin::fdb::Transaction inner, std::shared_ptr<Steps> s)
      : ForwardingTransaction(std::move(inner)), s_(std::move(s)) {}
  void set(std::string_view key, std::string_view value) override {
    note(key);
    inner_.set(key, value);
  }
  void clear(std::string_view key) override {
    note(key);
    inner_.clear(key);
  }
  void commit() override {
    inner_.commit();
    if (step_ && ++s_->seen == s_->kill_after) raise(SIGKILL);
    step_ = false;
  }
  void reset() override {
    step_ = false;
    inner_.reset();
  }
  void on_error(const tolvin::fdb::Error& e) override {
    step_ = false;
    inner_.on_error(e);
  }

 private:
  void note(std::string_view key) {
    if (key.starts_with("cellpause/") || key.starts_with("cellmap-dom/") || key == s_->marker) step_ = true;
  }
  std::shared_ptr<Steps> s_;
  bool step_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  using namespace tolvin::tenantmove;
  auto steps = std::make_shared<Steps>();
  steps->kill_after = std::atoi(argv[1]);
  const std::chrono::milliseconds wait(std::atoll(argv[2]));
  std::vector<char*> rest{argv[0]};
  for (int i = 3; i < argc; ++i) rest.push_back(argv[i]);
  // The program's own command line.
  namespace line = tolvin::programs::tenant_move_main;
  const Options o = line::read_options(line::command_line().parse(static_cast<int>(rest.size()), rest.data()));
  if (const auto refused = refusal(o)) return *refused;
  int status = 1;
  try {
    steps->marker = move_marker_key(o.tenant);
    Endpoints ep = open(o.src, o.dst, o.src_cell, o.dst_cell);
    ep.src_db = std::make_shared<tolvin::fdb::Database>(tolvin::test_support::wrapping<StepTx>(*ep.src_db, steps));
    ep.dst_db = std::make_shared<tolvin::fdb::Database>(tolvin::test_support::wrapping<StepTx>(*ep.dst_db, steps));
    Registries reg(ep);
    if (o.phase == "cutover") status = cutover(ep, reg, o, CutoverTiming{wait, 2'000});
    else if (o.phase == "abort") status = abort_move(ep, reg, o);
    else if (o.phase == "sync") status = phase_sync(ep, reg, o);
    else if (o.phase == "verify") status = phase_verify(ep, reg, o);
    else status = phase_survey(ep, reg, o);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", e.what());
  }
  std::fflush(stdout);
  std::fprintf(stderr, "steps %d\n", steps->seen);
  return status;
}
