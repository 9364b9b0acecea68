#pragma once
// A tenant on the source cell the way the platform leaves one: its tenant
// record, accounts with aliases, a domain, the two cells registered in both
// registries, mail with recovery records and staged uploads; and a writer
// that keeps changing the tenant's mail until it sees its domain paused, as
// the platform's frontends do.
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "move_cells.hpp"
#include "source_writer.hpp"
#include "tolvin/admin/cells.hpp"
#include "tolvin/admin/domain.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/tenantmove/plan.hpp"

namespace tolvin::tenantmove::movetest {

class MoveWorld : public TwoCells {
 protected:
  admin::ProvisionRegistry src_reg{src_db};
  admin::ProvisionRegistry dst_reg{dst_db};
  admin::cells::CellRegistry src_cells{src_db, "cell-a"};
  admin::cells::CellRegistry dst_cells{dst_db, "cell-b"};
  std::string tenant;
  std::string domain = "x.example";

  void SetUp() override {
    TwoCells::SetUp();
    tenant = src_reg.create_tenant("acme", "plan", "cell-a").id;
    add_domain(domain);
    for (auto* cells : {&src_cells, &dst_cells})
      for (const char* id : {"cell-a", "cell-b"}) {
        admin::cells::CellRecord c;
        c.id = id;
        cells->put_cell(c);
      }
  }

  void add_domain(const std::string& name, const std::string& owner = "") {
    admin::domains::DomainRecord d;
    d.domain = name;
    d.tenant = owner.empty() ? tenant : owner;
    admin::domains::DomainRegistry(std::make_shared<fdb::Database>(src_db)).upsert(d);
  }

  admin::provision::AccountRecord account(const std::string& local, std::vector<std::string> aliases = {}) {
    return src_reg.create_account_full(tenant, local, domain, "", "", aliases, 0);
  }

  std::vector<std::string> args(const std::string& phase, std::vector<std::string> extra = {}) const {
    std::vector<std::string> a{phase,   "--tenant",   tenant,   "--src",      src_cell.cluster_file(),
                               "--dst", dst_cell.cluster_file(), "--src-cell", "cell-a",
                               "--dst-cell", "cell-b"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  test::RunResult move(const std::string& phase, std::vector<std::string> extra = {},
                       test::EnvChanges env_extra = {}) const {
    return test::run("tolvin-tenant-move", args(phase, std::move(extra)), env(std::move(env_extra)), "", 300);
  }

  // The tenant's keys in the cell-wide tables (as the source lists them), on one side.
  Rows point_rows(fdb::Database& db) {
    Rows out;
    for (const auto& k : plan::enumerate_global_keys(src_db, src_reg, tenant)) {
      auto v = fdb::read(db, [&](fdb::Transaction& tx) { return tx.get(k).get(); });
      if (v) out.emplace(k, *v);
    }
    return out;
  }
};

// Changes the tenant's mail on the source until its domain is paused:
// appends, flag changes, expunges that keep recovery records, staged uploads.
class Writer {
 public:
  Writer(const test::EmbeddedCell& cell, store::BlobConfig objects, std::string tenant, std::string domain,
         std::vector<std::string> accounts)
      : tenant_(std::move(tenant)),
        domain_(std::move(domain)),
        accounts_(std::move(accounts)),
        cells_(cell.open(), "cell-a"),
        store_(cell.open(), store::BlobStore::connect(std::move(objects))) {
    store_.with_inline_max(1000);
    store_.undelete_window = 86'400;
  }
  ~Writer() { stop(); }

  void start() {
    {
      std::lock_guard lk(mu_);
      quiet_ = false;
    }
    idle_.notify_all();
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  }
  // Holds off between operations (not a pause: the writer just has nothing to do).
  // Returns once the writer is between operations and starts no more.
  void hold() {
    std::unique_lock lk(mu_);
    const uint64_t req = ++hold_req_;
    quiet_ = true;
    idle_.wait(lk, [&] { return ack_ == req || stopped_; });
  }
  void stop() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    idle_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool saw_pause() const { return saw_pause_; }
  uint64_t operations() const { return ops_; }

 private:
  void loop() {
    std::mt19937 rng(5);
    while (!done_) {
      if (cells_.domain_pause(domain_)) {
        saw_pause_ = true;
        break;
      }
      {
        std::unique_lock lk(mu_);
        if (quiet_) {
          ack_ = hold_req_;
          idle_.notify_all();
          // Nothing to do until started again or stopped.
          idle_.wait_for(lk, std::chrono::milliseconds(20), [&] { return !quiet_ || done_; });
          continue;
        }
      }
      const std::string& a = accounts_[rng() % accounts_.size()];
      const char* box = rng() % 2 ? "INBOX" : "Archive";
      switch (rng() % 6) {
        case 0:
        case 1:
        case 2:
          append(store_, tenant_, a, box, body_of("w" + std::to_string(ops_), 200 + rng() % 3000));
          break;
        case 3: {
          auto uids = store_.list_uids(tenant_, a, box);
          if (!uids.empty()) {
            const uint64_t uid = uids[rng() % uids.size()];
            fdb::run(store_.db(), [&](fdb::Transaction& tx) {
              tx.set(store::Keyspace::message_flags(tenant_, a, box, uid), rng() % 2 ? "\\Seen" : "\\Seen \\Flagged");
            });
          }
          break;
        }
        case 4: {
          auto uids = store_.list_uids(tenant_, a, box);
          if (!uids.empty()) store_.purge(tenant_, a, box, uids[rng() % uids.size()]);
          break;
        }
        default:
          stage_upload(store_, tenant_, a, "w" + std::to_string(ops_), body_of("up" + std::to_string(ops_), 1500),
                       1'700'000'000'000);
      }
      ++ops_;
    }
    std::lock_guard lk(mu_);
    stopped_ = true;
    idle_.notify_all();
  }

  std::string tenant_, domain_;
  std::vector<std::string> accounts_;
  admin::cells::CellRegistry cells_;
  store::Store store_;
  std::thread thread_;
  std::atomic<bool> done_{false}, quiet_{false}, saw_pause_{false};
  std::atomic<uint64_t> ops_{0};
  std::mutex mu_;
  std::condition_variable idle_;
  uint64_t hold_req_ = 0, ack_ = 0;
  bool stopped_ = false;
};

}  // namespace tolvin::tenantmove::movetest
