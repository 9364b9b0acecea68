#pragma once
// tolvin-arf-ingest: feedback-loop complaints out of the abuse mailbox, each
// attributed to the hosted account that sent the reported mail (any tenant's)
// and stored under the complaint's own domain for the mailbox owner's tenant.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/reports/arf.hpp"
#include "tolvin/reports/ingest.hpp"
#include "tolvin/store/reports.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::reports::arf_ingest {

// (canonical address of the account, the source of the candidate that found it)
using Attribution = std::optional<std::pair<std::string, const char*>>;

// The complaint record of a report; none without a subject domain.
std::optional<tolvin::store::ArfComplaint> to_record(const tolvin::reports::arf::ArfReport& report,
                                                     std::string_view raw, Attribution attribution);

// The first candidate, in order, for which lookup finds an account.
template <class Lookup>
Attribution attribute(const std::vector<tolvin::reports::arf::Candidate>& candidates, Lookup&& lookup) {
  for (const auto& [address, source] : candidates)
    if (std::optional<std::string> account = lookup(address)) return std::make_pair(std::move(*account), source);
  return std::nullopt;
}

// The canonical address of the account a delivery to the address reaches,
// across the whole registry; a registry error counts as none.
std::optional<std::string> delivery_account(const tolvin::admin::ProvisionRegistry& registry,
                                            std::string_view address);

void trend(const tolvin::store::Store& store, const std::string& tenant, std::optional<std::string_view> domain,
           ingest::Output& output);

class Program final : public ingest::Program {
 public:
  void step(std::string_view body, ingest::Step& step) const override;
  std::string closing_line(const ingest::Counters& counters) const override;
  void trend(const tolvin::store::Store& store, const std::string& tenant, const ingest::Options& options,
             ingest::Output& output) const override;
};

}  // namespace tolvin::reports::arf_ingest
