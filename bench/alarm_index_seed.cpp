// Seeds an embedded cell for the alarm index benchmark: tenants, accounts
// (through the registry) and one calendar per account holding a mix of
// objects: one-off events with e-mail reminders, weekly series, display-only
// alarms and plain events. Object rows are written in batches, in the layout
// the DAV store writes.
// Usage: alarm_index_seed --dir DIR [--calendars 2000] [--objects 50] [--now UNIX]
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/dav.hpp"
#include "tolvin/store/keyspace.hpp"

using namespace tolvin;

namespace {

std::string stamp(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string object(std::mt19937_64& rng, int64_t now, const std::string& uid) {
  const int64_t start = now + static_cast<int64_t>(rng() % (30 * 86400));
  const unsigned kind = rng() % 20;
  std::string body = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//tolvin bench//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
                     "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:" + stamp(start) + "\r\nDURATION:PT1H\r\n"
                     "SUMMARY:Planning meeting with the team about the next quarter\r\n"
                     "DESCRIPTION:Agenda: review\\, estimates\\, risks. Bring the numbers.\r\n"
                     "LOCATION:Room 4\r\nORGANIZER:mailto:lead@example.com\r\n"
                     "ATTENDEE;CN=Someone;RSVP=TRUE:mailto:someone@example.com\r\n";
  if (kind >= 12 && kind < 17) body += "RRULE:FREQ=WEEKLY;BYDAY=MO,WE\r\n";
  if (kind < 17) body += "BEGIN:VALARM\r\nACTION:EMAIL\r\nTRIGGER:-PT15M\r\nSUMMARY:Reminder\r\nEND:VALARM\r\n";
  else if (kind < 19) body += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\n";
  return body + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  long calendars = 2000, per_calendar = 50;
  int64_t now = std::time(nullptr);
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--dir") dir = argv[i + 1];
    else if (a == "--calendars") calendars = std::atol(argv[i + 1]);
    else if (a == "--objects") per_calendar = std::atol(argv[i + 1]);
    else if (a == "--now") now = std::atoll(argv[i + 1]);
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: alarm_index_seed --dir DIR [--calendars N] [--objects N] [--now UNIX]\n");
    return 2;
  }
  fdb::Database db = fdb::Database::open_embedded(dir);
  admin::provision::ProvisionRegistry registry(db);
  std::mt19937_64 rng(7);
  constexpr long kAccountsPerTenant = 100;
  constexpr size_t kBatch = 250;
  std::string tenant;
  std::vector<std::pair<std::string, std::string>> batch;
  auto flush = [&] {
    fdb::run(db, [&](fdb::Transaction& tx) {
      for (const auto& [k, v] : batch) tx.set(k, v);
    });
    batch.clear();
  };
  for (long c = 0; c < calendars; ++c) {
    if (c % kAccountsPerTenant == 0) tenant = registry.create_tenant("bench-" + std::to_string(c), "p", "cell").id;
    const std::string account =
        registry.create_account_full(tenant, "user" + std::to_string(c), "example.com", "d", "u", {}, 0).address;
    batch.emplace_back(store::Keyspace::dav_collection(tenant, account, "cal", "home"),
                       store::dav::encode_collection_meta("home", store::dav::default_components(), {}));
    for (long o = 0; o < per_calendar; ++o) {
      const std::string uid = "e" + std::to_string(o) + ".ics";
      const std::string body = object(rng, now, uid + "-" + std::to_string(c));
      batch.emplace_back(store::Keyspace::dav_object(tenant, account, "cal", "home", uid),
                         *core::unhex(store::dav::etag_of(body)) + body);
      if (batch.size() >= kBatch) flush();
    }
  }
  flush();
  std::printf("seeded %ld calendars, %ld objects\n", calendars, calendars * per_calendar);
  return 0;
}
