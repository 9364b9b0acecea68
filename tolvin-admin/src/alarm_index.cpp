/*
 * Walks tenants, accounts, calendar collections and objects, works out each object's next alarm
 * and stores the results in batches. index gathers the tenant ids and calls index_tenant for each;
 * that fills a batch and passes it to one Scheduler shared by the whole walk. The Scheduler writes
 * on another thread, but the shared totals change only on the walking thread, so they need no
 * lock. Most failures are printed, counted and passed over, and the exit status is settled from
 * the totals at the end.
 */
#include "tolvin/admin/alarm_index.hpp"

#include <future>
#include <string>
#include <utility>
#include <vector>

#include "tolvin/admin/provision/error.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/lines.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/ical/next_firing.hpp"
#include "tolvin/ical/recur.hpp"
#include "tolvin/store/dav.hpp"
#include "tolvin/store/error.hpp"

namespace tolvin::admin::alarms {
namespace {

namespace core = tolvin::core;
namespace ical = tolvin::ical;
namespace store = tolvin::store;

// The page size for both the tenant and the account listing.
constexpr uint32_t kPage = 200;

struct IndexTotals {
  uint64_t accounts = 0, collections = 0, objects = 0, scheduled = 0, unreadable = 0, errors = 0;
};

using tolvin::core::lines::err;
using tolvin::core::lines::out;
// Names and error texts come from stored data: control characters escaped.
using tolvin::core::lines::safe;
using provision::ProvisionRegistry;

// Writes the batches of schedules on a thread of its own while the walk
// reads on: one batch is written while the next one fills.
class Scheduler {
 public:
  // Keeps references, so the store and the totals must outlive the Scheduler; index declares the
  // totals before it for that reason.
  Scheduler(const store::Store& st, IndexTotals& totals) : st_(st), totals_(totals) {}
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  ~Scheduler() {
    // The running task uses the store through this object, so it must end before the members go.
    // This waits without counting; a normal end calls finish first.
    if (writing_.valid()) writing_.wait();
  }

  // Hands a batch over once the one before it is written.
  void submit(std::string tenant, std::vector<store::Store::AccountAlarmSchedule> batch) {
    // An empty batch returns before the wait, so callers can flush freely without stalling on the
    // write in progress.
    if (batch.empty()) return;
    // Holds the walk until the previous write ends, so at most one batch is in flight and batches
    // are written in the order they were submitted.
    finish();
    // Tenant and batch are moved into the task, leaving the walk free to refill its own vector.
    // The launch policy forces a real thread; a deferred task would write only when finish asked
    // for it.
    writing_ = std::async(std::launch::async, [this, tenant = std::move(tenant), batch = std::move(batch)]() {
      // The batch comes back with the outcome, because finish needs its size on success and its
      // object names on failure.
      Written w{std::move(batch), std::nullopt};
      try {
        st_.alarm_schedule_batch(tenant, w.batch);
      } catch (const store::StoreError& e) {
        w.error = e.what();
      }
      return w;
    });
  }

  // Waits for the batch being written and counts it.
  void finish() {
    // No write is pending before the first submit or after an earlier finish, since get leaves the
    // future invalid. That makes repeated calls harmless.
    if (!writing_.valid()) return;
    Written w = writing_.get();
    if (!w.error) {
      totals_.scheduled += w.batch.size();
      return;
    }
    // A failed batch counts as failed for each of its objects: three schedules in it give three
    // error lines and add 3 to the errors, and none to scheduled.
    for (const auto& p : w.batch) {
      err("schedule " + safe(p.schedule.collection) + "/" + safe(p.schedule.object) + ": " + safe(*w.error));
      ++totals_.errors;
    }
  }

 private:
  struct Written {
    std::vector<store::Store::AccountAlarmSchedule> batch;
    std::optional<std::string> error;
  };
  const store::Store& st_;
  IndexTotals& totals_;
  std::future<Written> writing_;
};

// One tenant: its accounts, their calendar collections and their objects.
// The error text when the account listing fails; everything else is
// printed, counted and passed over.
std::optional<std::string> index_tenant(const store::Store& st, const ProvisionRegistry& registry,
                                        const std::string& tenant, int64_t now, IndexTotals& totals, bool dry_run,
                                        ical::alarms::Refusals& refusals, Scheduler& scheduler) {
  // The tenant's objects are scheduled many to a transaction, across its
  // accounts; each object's rows are replaced together with the others'.
  std::vector<store::Store::AccountAlarmSchedule> pending;
  std::string pending_tenant;  // the tenant of the pending accounts' records
  // The exchange leaves pending as a known empty vector, ready for the next batch. pending_tenant
  // is copied, since it stays in use for later accounts.
  auto schedule = [&] { scheduler.submit(pending_tenant, std::exchange(pending, {})); };
  std::optional<std::string> cursor;
  do {
    admin::provision::Page page;
    try {
      page = registry.list_accounts(tenant, cursor, kPage);
    } catch (const admin::provision::AdminError& e) {
      // Flushes what earlier pages produced, so a listing failure on a later page does not lose
      // schedules already worked out.
      schedule();
      return std::string(e.what());
    }
    for (const auto& account : page.items) {
      ++totals.accounts;
      const std::string& t = account.tenant_id;
      const std::string& a = account.address;
      // A batch is written under a single tenant, so a change of tenant sends the old batch first.
      // On the first account the names differ too, but the batch is empty and submit ignores it.
      if (t != pending_tenant) {
        schedule();
        pending_tenant = t;
      }
      std::vector<store::DavCollection> collections;
      try {
        collections = st.dav_list_collections(t, a, store::DavKind::Calendar);
      } catch (const store::StoreError& e) {
        err("collections for " + safe(a) + ": " + safe(e.what()));
        ++totals.errors;
        continue;
      }
      for (const auto& collection : collections) {
        // Reserved scheduling collections are left out before counting, so they do not appear in
        // the collections total.
        if (ical::scheduling::reserved(collection.name)) continue;
        ++totals.collections;
        const std::string& c = collection.name;
        std::vector<store::DavObjectRef> objects;
        try {
          objects = st.dav_list_objects(t, a, store::DavKind::Calendar, c);
        } catch (const store::StoreError& e) {
          err("objects in " + safe(a) + "/" + safe(c) + ": " + safe(e.what()));
          ++totals.errors;
          continue;
        }
        for (const auto& ref : objects) {
          ++totals.objects;
          std::optional<store::DavObject> object;
          try {
            object = st.dav_get_object(t, a, store::DavKind::Calendar, c, ref.uid);
          } catch (const store::StoreError& e) {
            err("read " + safe(c) + "/" + safe(ref.uid) + ": " + safe(e.what()));
            ++totals.errors;
            continue;
          }
          // The object was listed but is no longer there on reading. It stays in the objects total
          // and is not an error.
          if (!object) continue;
          // Tested before the text reaches next_firing. Such an object counts as unreadable, not
          // as an error, yet it still makes the run return 1.
          if (!core::valid_utf8(object->bytes)) {
            ++totals.unreadable;
            continue;
          }
          // Refusals gathers the reasons for series that could not be expanded, across all
          // tenants. Without a firing time there is nothing to queue for the object.
          const auto at = ical::alarms::next_firing(object->bytes, now, &refusals);
          if (!at) continue;
          if (dry_run) {
            // A dry run counts here because nothing goes to the Scheduler; a real run counts in
            // finish, once the write has succeeded.
            ++totals.scheduled;
            continue;
          }
          pending.push_back({a, {c, ref.uid, *at}});
          // Flushing at exactly the store's batch size keeps a batch from growing past it.
          if (pending.size() == store::Store::kAlarmBatch) schedule();
        }
      }
    }
    cursor = page.next;
  } while (cursor);
  // Sends the last partial batch. Its write may still be running on return; the next submit or the
  // finish in index collects it.
  schedule();
  return std::nullopt;
}

}  // namespace

int index(const store::Store& st, const provision::ProvisionRegistry& registry,
          const std::optional<std::string>& tenant, bool dry_run) {
  // Read once, so every object is measured against the same moment however long the walk takes.
  const int64_t now = static_cast<int64_t>(store::now_secs());

  std::vector<std::string> tenants;
  uint64_t undecodable = 0;
  if (tenant) {
    // A named tenant goes straight into the list without a lookup.
    tenants.push_back(*tenant);
  } else {
    try {
      std::optional<std::string> cursor;
      do {
        admin::provision::TenantPage page = registry.list_tenants(cursor, kPage);
        for (auto& t : page.items) tenants.push_back(std::move(t.id));
        for (const auto& id : page.undecodable) {
          err("tenant record " + core::quoted(id) + " does not decode; skipped");
          // Tenants that do not decode are skipped but enter the error total below, so the run
          // returns 1 even if all others succeed.
          ++undecodable;
        }
        cursor = page.next;
      } while (cursor);
    } catch (const admin::provision::AdminError& e) {
      // A failed tenant listing ends the run before any tenant is walked, even if earlier pages
      // had been read.
      err(std::string("list tenants: ") + tolvin::core::escape_controls(e.what()));
      return 1;
    }
  }
  err("walking " + std::to_string(tenants.size()) + " tenant(s)" + (dry_run ? " (dry run)" : ""));

  IndexTotals totals;
  totals.errors = undecodable;
  ical::alarms::Refusals refusals;
  {
    // The inner scope makes finish, and then the destructor, run before the totals are reported;
    // otherwise the last batch would be missing from them.
    Scheduler scheduler(st, totals);
    for (const std::string& t : tenants) {
      if (auto e = index_tenant(st, registry, t, now, totals, dry_run, refusals, scheduler)) {
        err("tenant " + safe(t) + ": " + safe(*e));
        ++totals.errors;
      }
    }
    scheduler.finish();
  }
  if (refusals.total() > 0) {
    std::string line = "series not expanded:";
    // The position in by_reason is the numeric value of the RecurError, so the two must keep the
    // same order. These counts only inform; the exit status does not depend on them.
    for (size_t i = 0; i < refusals.by_reason.size(); ++i)
      line += " " + std::string(ical::recur_error_name(static_cast<ical::RecurError>(i))) + "=" +
              std::to_string(refusals.by_reason[i]);
    err(line);
  }
  out("accounts=" + std::to_string(totals.accounts) + " collections=" + std::to_string(totals.collections) +
      " objects=" + std::to_string(totals.objects) + " scheduled=" + std::to_string(totals.scheduled) +
      " unreadable=" + std::to_string(totals.unreadable) + " errors=" + std::to_string(totals.errors));
  // Anything that could not be read or armed fails the run, as the usage says.
  return totals.errors > 0 || totals.unreadable > 0 ? 1 : 0;
}

}  // namespace tolvin::admin::alarms
