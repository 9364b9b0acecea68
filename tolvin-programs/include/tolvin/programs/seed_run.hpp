#pragma once
// The seeding run of tolvin-seed: numbered accounts in one tenant, each with
// the password and generated messages delivered to its INBOX, worked by a
// bounded number of threads, with a progress line every 10 seconds and a
// summary line on standard error.
#include <cstdint>
#include <string>

#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/programs/seed.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::programs::seed {

struct Settings {
  uint64_t mailboxes = 1'000'000;
  uint64_t start = 0;  // the first account's index
  uint64_t msgs = 20;  // per account
  std::string profile = "nvme_8tb";
  uint64_t bytes = 1'300'000;  // of mail per account
  std::string domain{kDefaultDomain};
  std::string tenant = "LoadTest";  // by name, created in `cell` when missing
  uint64_t concurrency = 512;       // accounts worked at once
};

// Exit status 0 when every account and message was seeded, 1 otherwise.
int run(const Settings& settings, uint64_t message_size, const std::string& password,
        const tolvin::store::Store& store, const tolvin::admin::ProvisionRegistry& registry,
        const std::string& cell);

}  // namespace tolvin::programs::seed
