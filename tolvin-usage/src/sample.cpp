/*
 * Takes each tenant's stock sample by walking the registry page by page, and stores or prints the
 * result. The domain index is read once per run into DomainCounts, which is then handed unchanged
 * to sample_tenant for each tenant. Errors act at three levels: a failed quota, mailbox or domain
 * read leaves a sample that is marked incomplete; a failed page of accounts throws SampleFailed,
 * which sample_all turns into one failed tenant before going on; a failed page of tenants ends the
 * whole run.
 */
#include "tolvin/usage/sample.hpp"

#include <fmt/format.h>

#include "tolvin/backfill/walk.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/logsafe.hpp"
#include "tolvin/core/text.hpp"

namespace tolvin::usage::sampler {

namespace log = tolvin::log;
using tolvin::admin::provision::AccountStatus;
using tolvin::logsafe::Addr;
using tolvin::store::meter::StockSample;

DomainCounts DomainCounts::read(const tolvin::admin::domains::DomainRegistry& domains, std::size_t page_rows) {
  DomainCounts out;
  try {
    for (const auto& d : domains.list_paged(page_rows).records) ++out.per_tenant[d.tenant];
  } catch (const tolvin::Error& e) {
    // An error leaves the map empty, so no tenant is given a count from a half-read index.
    out.per_tenant.clear();
    out.error = e.what();
  }
  return out;
}

StockSample sample_tenant(const tolvin::store::Store& store, const tolvin::admin::ProvisionRegistry& registry,
                          const DomainCounts& domains, std::string_view tenant, const Limits& limits) {
  StockSample s;
  s.complete = true;
  std::optional<std::string> cursor;
  bool bounded = false;
  while (!bounded) {
    tolvin::admin::provision::Page page;
    try {
      page = registry.list_accounts(tenant, cursor, limits.account_page);
    } catch (const tolvin::Error& e) {
      throw SampleFailed(std::string("list accounts: ") + e.what());
    }
    for (const auto& a : page.items) {
      ++s.accounts;
      // Suspended and deleted accounts are left out of this count only; their bytes and mailboxes
      // are still added below. One account of each of the five statuses gives accounts 5 and
      // active 3.
      if (a.status == AccountStatus::Active || a.status == AccountStatus::Locked ||
          a.status == AccountStatus::Maintenance)
        ++s.active_accounts;
      try {
        s.storage_logical_bytes += store.quota_used(a.tenant_id, a.address);
      } catch (const tolvin::Error& e) {
        log::warn(kTarget, "usage sample could not read a quota; the sample is incomplete",
                  {log::field("account", Addr(a.address)), log::field("error", e.what())});
        s.complete = false;
      }
      try {
        // The limit caps what one account can add without touching complete: an account with
        // 25,000 mailboxes adds 10,000. Quota and mailboxes have separate try blocks, so that one
        // failing does not lose the other.
        s.mailboxes += store.mailbox_names(a.tenant_id, a.address, limits.mailbox_names).size();
      } catch (const tolvin::Error& e) {
        log::warn(kTarget, "usage sample could not list mailboxes; the sample is incomplete",
                  {log::field("account", Addr(a.address)), log::field("error", e.what())});
        s.complete = false;
      }
      // Tested after the account was added, so reaching the bound exactly is enough: with a bound
      // of 3, a tenant of three accounts is marked incomplete too.
      if (s.accounts >= limits.account_bound) {
        s.complete = false;
        log::warn(kTarget, "usage sample hit its account bound; the sample is incomplete and must not be billed from",
                  {log::field("tenant", tenant), log::field("bound", limits.account_bound)});
        // The break leaves only the loop over the page; the flag is what stops the paging.
        bounded = true;
        break;
      }
    }
    if (bounded || !page.next) break;
    cursor = std::move(page.next);
  }
  if (domains.error) {
    log::warn(kTarget, "usage sample could not list domains; the sample is incomplete",
              {log::field("tenant", tenant), log::field("error", *domains.error)});
    s.complete = false;
  } else if (auto it = domains.per_tenant.find(tenant); it != domains.per_tenant.end()) {
    s.domains = it->second;
  }
  return s;
}

SampleSummary sample_all(const tolvin::store::Store& store, const tolvin::admin::ProvisionRegistry& registry,
                         const tolvin::admin::domains::DomainRegistry& domains, uint64_t day, bool dry_run,
                         std::FILE* out, const Limits& limits) {
  SampleSummary sum;
  // The index is read once a run, not once a tenant; no page of it is one
  // transaction longer than it has to be.
  const DomainCounts counts = DomainCounts::read(domains, limits.domain_page_rows);
  std::optional<std::string> cursor;
  for (;;) {
    tolvin::admin::provision::TenantPage page;
    try {
      page = registry.list_tenants(cursor, limits.tenant_page);
    } catch (const tolvin::Error& e) {
      throw SampleFailed(std::string("list tenants: ") + e.what());
    }
    for (const auto& t : page.items) {
      StockSample s;
      try {
        s = sample_tenant(store, registry, counts, t.id, limits);
      } catch (const SampleFailed& e) {
        log::error(kTarget, "usage sample failed", {log::field("tenant", t.id), log::field("error", e.what())});
        ++sum.failed;
        // Nothing is written for this tenant, so a sample stored earlier for the same day stays.
        continue;
      }
      // Counted before the store is tried, so one tenant can add to both incomplete and failed.
      if (!s.complete) ++sum.incomplete;
      if (dry_run) {
        backfill::walk::write_line(out, fmt::format("[dry-run] {} accounts={} active={} mailboxes={} bytes={} domains={} "
                                           "complete={}\n",
                                           tolvin::core::escape_controls(t.id), s.accounts, s.active_accounts,
                                           s.mailboxes, s.storage_logical_bytes, s.domains, s.complete));
        ++sum.sampled;
        continue;
      }
      try {
        store.put_stock_sample(t.id, day, s);
        ++sum.sampled;
      } catch (const tolvin::Error& e) {
        log::error(kTarget, "could not store a usage sample",
                   {log::field("tenant", t.id), log::field("error", e.what())});
        ++sum.failed;
      }
    }
    if (!page.next) return sum;
    cursor = std::move(page.next);
  }
}

}  // namespace tolvin::usage::sampler
