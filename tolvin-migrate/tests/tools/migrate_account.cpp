// Copies one source account into the cell of the environment (default
// cluster file, TOLVIN_S3_*, TOLVIN_BLOB_INLINE_MAX), as a run would, so
// that tests can kill it in the middle or run it under injected faults.
//   migrate_account HOST PORT USER PASSWORD DEST [RATE [BODY_BATCH [UID_WINDOW]]]
// Prints "migrated=N existing=N error=TEXT" and exits 0 when it got that far.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tolvin/fdb/fdb.hpp"
#include "tolvin/migrate/cell.hpp"
#include "tolvin/migrate/engine.hpp"

int main(int argc, char** argv) {
  using namespace tolvin::migrate;
  if (argc < 6) {
    std::fprintf(stderr, "usage: migrate_account HOST PORT USER PASSWORD DEST [RATE [BODY_BATCH [UID_WINDOW]]]\n");
    return 2;
  }
  tolvin::fdb::Network network;
  Cell cell = open_cell();
  ThrottleConfig t;
  t.rate = argc > 6 ? std::atof(argv[6]) : 0;
  if (argc > 7) t.body_batch = std::strtoul(argv[7], nullptr, 10);
  if (argc > 8) t.uid_window = std::strtoull(argv[8], nullptr, 10);
  Migrator m(MigrateOptions{}, cell.store, cell.registry, std::make_shared<Throttle>(t));
  AccountJob job;
  job.source.host = argv[1];
  job.source.port = static_cast<uint16_t>(std::atoi(argv[2]));
  job.source.user = argv[3];
  job.source.password = argv[4];
  job.source.tls = TlsMode::None;
  job.dest = argv[5];
  AccountOutcome out = account_task(m, job, true, false);
  std::printf("migrated=%llu existing=%llu error=%s\n", static_cast<unsigned long long>(out.report.migrated),
              static_cast<unsigned long long>(out.report.skipped_existing), out.report.error.c_str());
  return 0;
}
