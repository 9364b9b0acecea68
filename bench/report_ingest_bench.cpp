// DMARC reports ingested per second from a mailbox of 1,000 gzip reports of
// 20 rows, with the bodies inline and in a local s3rver, beside the embedded
// engine's rate for the same database work done bare (one read transaction
// of a message record and its body, one write transaction of a summary, and
// for the second mailbox the object-store GET of the body);
// then the time and peak memory of one report at the decompression cap.
// Usage: report_ingest_bench [--reports N] (from a release build; s3rver
// comes from the npm tools of scripts/install-deps).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "store/s3_server.hpp"
#include "report_mail.hpp"
#include "temp_dir.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/reports/dmarc_report.hpp"
#include "tolvin/reports/ingest.hpp"
#include "tolvin/reports/report_parser.hpp"
#include "tolvin/reports/report_rows.hpp"
#include "tolvin/reports/rua_ingest.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"

using namespace tolvin;
namespace rm = tolvin::test_support::reports;
using Clock = std::chrono::steady_clock;

namespace {

struct Quiet final : tolvin::reports::ingest::Output {
  size_t bytes = 0;
  void err(std::string_view t) override { bytes += t.size(); }
  void out(std::string_view t) override { bytes += t.size(); }
};

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string report_mail(const std::string& prefix, int i) {
  rm::DmarcDoc doc{.report_id = prefix + std::to_string(i), .begin = 1711929600 + static_cast<uint64_t>(i) * 600};
  for (int r = 0; r < 20; ++r)
    doc.rows.push_back({.source_ip = "198.51.100." + std::to_string(r),
                        .count = static_cast<uint64_t>(r + 1),
                        .dkim = r % 4 == 0 ? "fail" : "pass",
                        .spf = r % 4 == 0 ? "fail" : "pass"});
  return rm::message({{"application/gzip", "google.com!acme.example!1!2.xml.gz", rm::gzip(rm::dmarc_xml(doc))}});
}

// A DMARC report whose XML just fits under the decompression cap.
std::string cap_mail() {
  rm::DmarcDoc doc{.report_id = "cap"};
  std::string xml;
  const size_t cap = reports::parser::kLimits.max_document;
  for (int i = 0;; ++i) {
    doc.rows.push_back({.source_ip = "203.0.113." + std::to_string(i % 250), .count = 1, .dkim = i % 3 ? "pass" : "fail"});
    if (i % 1000 == 999) {
      xml = rm::dmarc_xml(doc);
      if (xml.size() > cap - 600'000) break;
    }
  }
  std::printf("at the cap: %.1f MiB of XML in %zu records\n", xml.size() / 1048576.0, doc.rows.size());
  return rm::message({{"application/gzip", "cap.xml.gz", rm::gzip(xml)}});
}

// --parse FILE: parses one report mail in a fresh process, so that the peak
// memory printed is the parse's own.
int parse_one(const char* file) {
  const std::string mail = store::blobtest::read_file(file);
  struct rusage before;
  getrusage(RUSAGE_SELF, &before);
  auto t0 = Clock::now();
  auto parsed = reports::dmarc_report::parse_aggregate_report(mail);
  if (!parsed) {
    std::printf("not a report: %s\n", parsed.error.c_str());
    return 1;
  }
  store::DmarcSummary s = tolvin::reports::dmarc_ingest::summary_of(*parsed.view);
  tolvin::reports::fit(s);
  const std::string value = store::encode_dmarc_summary(s);
  const double secs = since(t0);
  struct rusage after;
  getrusage(RUSAGE_SELF, &after);
  std::printf("  mail %.0f KiB -> %zu rows: %.3f s, peak RSS %ld KiB (%ld KiB before), stored value %zu bytes\n",
              mail.size() / 1024.0, parsed.view->rows.size(), secs, after.ru_maxrss, before.ru_maxrss, value.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int reports = 1000;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--reports") && i + 1 < argc) reports = std::atoi(argv[++i]);
    if (!std::strcmp(argv[i], "--parse") && i + 1 < argc) return parse_one(argv[i + 1]);
    if (!std::strcmp(argv[i], "--make-cap") && i + 1 < argc) {
      store::blobtest::write_file(argv[i + 1], cap_mail());
      return 0;
    }
  }

  test_support::TempDir dir;
  {
    // Both in processes of their own, started while this one is small: a
    // process's peak memory counts what it was started from.
    const std::string file = dir / "cap.eml";
    auto made = test_support::run_to_end({"/proc/self/exe", "--make-cap", file});
    std::fputs(made.out.c_str(), stdout);
    auto r = test_support::run_to_end({"/proc/self/exe", "--parse", file});
    std::fputs(r.out.c_str(), stdout);
  }

  fdb::Database db = fdb::Database::open_embedded(dir.path() + "/cell");
  store::blobtest::S3Server s3;
  const store::BlobConfig config = s3.config("reportbench");
  store::Store st(db, store::BlobStore::connect(config));
  st.blob()->ensure_bucket();
  admin::ProvisionRegistry registry(db);
  const std::string tenant = registry.create_tenant("acme", "plan", "cell").id;
  const std::string account = registry.create_account_full(tenant, "rua", "acme.example", "", "", {}, 0).address;

  // Different report ids in the two mailboxes, so that the first run over
  // each writes new keys, and later runs rewrite them.
  size_t bytes = 0;
  st.with_inline_max(90000);
  for (int i = 0; i < reports; ++i) {
    const std::string m = report_mail("inline-", i);
    bytes += m.size();
    st.append_message(tenant, account, "Inline", m, {});
  }
  st.with_inline_max(0);
  for (int i = 0; i < reports; ++i) st.append_message(tenant, account, "S3", report_mail("s3-", i), {});
  std::printf("%d reports of 20 rows, %.1f KiB of mail each\n", reports, bytes / 1024.0 / reports);

  {
    // The parse alone, for where the time goes.
    const std::string m = report_mail("parse-", 0);
    auto t0 = Clock::now();
    size_t rows = 0;
    for (int i = 0; i < reports; ++i) rows += reports::dmarc_report::parse_aggregate_report(m).view->rows.size();
    std::printf("parse alone: %.0f reports/s (%zu rows)\n", reports / since(t0), rows);
  }

  const tolvin::reports::dmarc_ingest::Program program;
  // Rounds alternate the two mailboxes with the bare engine work, so that
  // each ratio compares runs under the same load.
  for (int round = 0; round < 3; ++round)
    for (const char* mailbox : {"Inline", "S3"}) {
      // The database work of one report done bare: read a message record
      // and its inline body in one transaction, write one summary-sized
      // value in another (new keys in the first round, rewritten after).
      const std::string value(800, 'v');
      auto t1 = Clock::now();
      for (int i = 0; i < reports; ++i) {
        const std::string mailbox_meta = store::Keyspace::message(tenant, account, mailbox, static_cast<uint64_t>(i + 1));
        auto m = fdb::read(db, [&](fdb::Transaction& tx) {
          auto m = tx.get(mailbox_meta).get();
          if (m && m->size() >= 32) (void)tx.get("blobdata" + std::string(1, '\0') + m->substr(0, 32)).get();
          return m;
        });
        // A body that is not inline comes from the object store.
        if (std::string(mailbox) == "S3" && m && m->size() >= 32) {
          store::Hash32 sha{};
          std::copy_n(reinterpret_cast<const uint8_t*>(m->data()), 32, sha.begin());
          (void)st.blob()->get(store::BlobId(sha));
        }
        const std::string key = std::string("bench") + mailbox + std::to_string(i);
        fdb::run(db, [&](fdb::Transaction& tx) { tx.set(key, value); });
      }
      const double peer = since(t1);

      tolvin::reports::ingest::Options o{.address = account, .mailbox = mailbox, .domain = "acme.example"};
      Quiet out;
      auto t0 = Clock::now();
      tolvin::reports::ingest::run(program, o, registry, st, out);
      const double secs = since(t0);
      std::printf("round %d %-7s %8.0f reports/s  engine bare %8.0f read+write pairs/s  ratio %.2f\n", round,
                  mailbox, reports / secs, reports / peer, peer / secs);
    }
  return 0;
}
