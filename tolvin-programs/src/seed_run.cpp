#include "tolvin/programs/seed_run.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tolvin/admin/provision/error.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/core/uuid.hpp"
#include "tolvin/programs/seed.hpp"

namespace tolvin::programs::seed {
namespace {

using tolvin::admin::AdminError;
namespace admin = tolvin::admin;
namespace core = tolvin::core;

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// What every account task shares.
struct Run {
  const Settings& settings;
  uint64_t size;
  const std::string& password;
  const store::Store& store;
  const admin::ProvisionRegistry& registry;
  std::string tenant_id;
  std::atomic<uint64_t> accounts{0}, messages{0}, errors{0};
};

// The address the registry holds for account i: the one it has just created
// (its password set), or the one an earlier run created in this tenant.
void set_password(Run& run, const std::string& account_id) {
  try {
    if (run.registry.set_password(account_id, run.password) != admin::provision::PasswordSet::Done)
      run.errors.fetch_add(1);
  } catch (const AdminError&) {
    run.errors.fetch_add(1);
  }
}

std::optional<std::string> account_for(Run& run, uint64_t i) {
  const std::string local = "user" + std::to_string(i);
  try {
    auto rec = run.registry.create_account_full(run.tenant_id, local, run.settings.domain, "", "", {}, 0);
    run.accounts.fetch_add(1);
    set_password(run, rec.id);
    return rec.address;
  } catch (const AdminError& e) {
    if (e.kind() != AdminError::Kind::Conflict) return std::nullopt;
  }
  const std::string domain = core::ascii_lower(core::trim_unicode_ws(run.settings.domain));
  auto existing = run.registry.account_by_address(local + "@" + domain);
  if (!existing || existing->tenant_id != run.tenant_id) return std::nullopt;
  // A run stopped between creating the account and storing its password
  // left it without one; any password it has stays.
  if (!run.registry.has_password(existing->id)) set_password(run, existing->id);
  return existing->address;
}

void seed_account(Run& run, uint64_t i) {
  std::optional<std::string> address;
  try {
    address = account_for(run, i);
  } catch (const tolvin::Error&) {
  }
  if (!address) {
    // No account of this tenant to hold the mail: nothing is delivered.
    run.errors.fetch_add(1);
    return;
  }
  for (uint64_t m = 0; m < run.settings.msgs; ++m) {
    const std::string body = make_body(i, m, run.size);
    try {
      // An accept id of its own, so that the day meters count the message
      // and the acceptance ledger holds it, as for any accepted mail.
      run.store.deliver_accounted(run.tenant_id, *address, "INBOX", body, {}, core::uuid_v4());
      run.messages.fetch_add(1);
    } catch (const tolvin::Error&) {
      run.errors.fetch_add(1);
    }
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A line every 10 seconds until stopped.
class Progress {
 public:
  Progress(Run& run, std::chrono::steady_clock::time_point start)
      : thread_([this, &run, start] { loop(run, start); }) {}
  ~Progress() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void loop(Run& run, std::chrono::steady_clock::time_point start) {
    uint64_t last = 0;
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, std::chrono::seconds(10), [this] { return stop_; })) {
      const uint64_t messages = run.messages.load();
      const uint64_t rate = (messages - last) / 10;
      last = messages;
      char line[256];
      std::snprintf(line, sizeof line, "  \xE2\x80\xA6 accounts=%llu delivered=%llu errors=%llu (%llu msg/s, %.0fs)\n",
                    static_cast<unsigned long long>(run.accounts.load()), static_cast<unsigned long long>(messages),
                    static_cast<unsigned long long>(run.errors.load()), static_cast<unsigned long long>(rate),
                    seconds_since(start));
      say(line);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

int run(const Settings& s, uint64_t size, const std::string& password, const store::Store& store,
        const admin::ProvisionRegistry& registry, const std::string& cell) {
  std::string tenant_id;
  if (auto found = registry.tenant_id_by_name(s.tenant)) {
    tenant_id = *found;
  } else {
    tenant_id = registry.create_tenant(s.tenant, "default", cell).id;
  }

  Run run{s, size, password, store, registry, tenant_id};
  const auto start = std::chrono::steady_clock::now();
  {
    Progress progress(run, start);
    std::atomic<uint64_t> next{0};
    auto worker = [&] {
      for (uint64_t k = next.fetch_add(1); k < s.mailboxes; k = next.fetch_add(1)) {
        try {
          seed_account(run, s.start + k);
        } catch (...) {
          run.errors.fetch_add(1);  // an internal fault ends this account only
        }
      }
    };
    std::vector<std::thread> threads;
    const uint64_t n = std::min(s.concurrency, s.mailboxes);
    threads.reserve(n);
    for (uint64_t t = 0; t < n; ++t) threads.emplace_back(worker);
    for (auto& t : threads) t.join();
  }
  char line[256];
  std::snprintf(line, sizeof line, "done: %llu accounts, %llu messages, %llu errors in %.0fs\n",
                static_cast<unsigned long long>(run.accounts.load()),
                static_cast<unsigned long long>(run.messages.load()),
                static_cast<unsigned long long>(run.errors.load()), seconds_since(start));
  say(line);
  return run.errors.load() == 0 ? 0 : 1;
}

}  // namespace tolvin::programs::seed
