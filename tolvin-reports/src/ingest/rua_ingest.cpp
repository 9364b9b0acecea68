/*
 * Files TLS reports and DMARC aggregate reports as summaries under their policy domains. Both step
 * methods follow the same path: parse the mail, refuse a domain that is no domain name, build a
 * summary, fit it to the stored size, then print it in a dry run or write it through Step::put.
 * The trend functions read the summaries back from the store and send the rendered text to the
 * stream it belongs to. A TLS report can name several domains and is written once for each, a
 * DMARC report is written once.
 */
#include "tolvin/reports/rua_ingest.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tolvin/core/text.hpp"
#include "tolvin/reports/names.hpp"
#include "tolvin/reports/report_rows.hpp"
#include "tolvin/reports/trend.hpp"

namespace tolvin::reports {
namespace {

void print(ingest::Output& output, const trend::Text& text) {
  // The renderers fill one stream or the other: with nothing stored, the TLS text goes to standard
  // output and the DMARC text to standard error.
  if (!text.out.empty()) output.out(text.out);
  if (!text.err.empty()) output.err(text.err);
}

// A domain that is no domain name would become a key segment of its own
// (a zero byte would even file the report under another domain), so the
// whole report is refused.
bool refuse_domain(ingest::Step& step, std::string_view domain) {
  // True means that the report is refused, already counted and reported; the caller has only to
  // return.
  if (tolvin::reports::is_domain_name(domain)) return false;
  ++step.counters.skipped;
  step.output.err(fmt::format("  uid {}: report skipped: policy domain {} is not a domain name\n", step.uid,
                              tolvin::core::quoted(domain)));
  return true;
}

}  // namespace

namespace tlsrpt_ingest {

using tolvin::reports::tls_report::TlsRptReport;
using tolvin::store::TlsFailureRow;
using tolvin::store::TlsRptSummary;

TlsRptSummary summary_of(const TlsRptReport& report) {
  TlsRptSummary s;
  s.report_id = report.report_id;
  s.org = report.org;
  s.date_begin = report.begin;
  s.date_end = report.end;
  // The totals come from the report itself, not from the failure rows, so they stay right when fit
  // drops rows or the reporter listed none.
  s.success = report.total_success();
  s.failure = report.total_failure();
  for (const auto& b : report.policies) s.policy_types.push_back(b.policy_type);
  // std::unique removes equal neighbours only, hence the sort: sts, tlsa, sts becomes sts, sts,
  // tlsa and then sts, tlsa.
  std::sort(s.policy_types.begin(), s.policy_types.end());
  s.policy_types.erase(std::unique(s.policy_types.begin(), s.policy_types.end()), s.policy_types.end());
  for (const auto* f : report.failure_rows())
    s.failures.push_back(TlsFailureRow{f->result, f->count, f->sending_mta_ip, f->receiving_mx, f->receiving_ip,
                                       f->reason});
  return s;
}

void trend(const tolvin::store::Store& store, const std::string& tenant, std::string_view domain,
           ingest::Output& output) {
  print(output, trend::tlsrpt(store.list_tlsrpt_summaries(tenant, domain), domain));
}

void Program::step(std::string_view body, ingest::Step& step) const {
  auto parsed = tolvin::reports::tls_report::parse_tls_report(body);
  if (!parsed) {
    ++step.counters.skipped;
    return;
  }
  const TlsRptReport& report = *parsed.view;
  const std::vector<std::string> domains = report.domains();
  // The domains are checked before the first write, so a report with one bad name among good ones
  // stores nothing at all.
  for (const std::string& d : domains)
    if (refuse_domain(step, d)) return;
  ++step.counters.parsed;
  TlsRptSummary summary = summary_of(report);
  // Must come before the writes, as fit changes the summary in place and put stores it as it
  // stands.
  reports::fit(summary);
  if (step.options.dry_run) {
    step.output.err("  [dry-run] " + trend::shown(report.summary()) + "\n");
    return;
  }
  // The same summary goes under each domain, with the figures of the whole report. A write that
  // fails is counted by put and the next domain is still tried; two domains give parsed 1 and
  // stored 2.
  for (const std::string& d : domains)
    step.put([&] { step.store.put_tlsrpt_summary(step.owner.tenant, d, summary); });
}

std::string Program::closing_line(const ingest::Counters& c) const {
  // The skipped figure also takes in reports refused for their domain and messages that run turned
  // away before the parser saw them.
  return fmt::format("parsed {}, stored {}, skipped {} (not a TLS report)\n", c.parsed, c.stored, c.skipped);
}

void Program::trend(const tolvin::store::Store& store, const std::string& tenant, const ingest::Options& options,
                    ingest::Output& output) const {
  // An unset domain becomes the empty string here, where the complaint trend would cover the whole
  // tenant.
  tlsrpt_ingest::trend(store, tenant, options.domain.value_or(""), output);
}

}  // namespace tlsrpt_ingest

namespace dmarc_ingest {

using tolvin::reports::dmarc_report::AggregateReport;
using tolvin::store::DmarcSourceRow;
using tolvin::store::DmarcSummary;

DmarcSummary summary_of(const AggregateReport& report) {
  DmarcSummary s;
  s.report_id = report.report_id;
  s.org = report.org;
  s.policy = report.policy;
  s.rows.reserve(report.rows.size());
  // The rows keep the report's order, which fit changes only if it has to leave rows out.
  for (const auto& r : report.rows)
    s.rows.push_back(DmarcSourceRow{r.source_ip, r.disposition, r.header_from, r.count, r.dkim_pass, r.spf_pass});
  s.date_begin = report.begin;
  s.date_end = report.end;
  // The trend subtracts the failing rows it finds from failing_messages to learn how many messages
  // lost their row, so these totals must be those of the full report.
  s.total_messages = report.total_messages();
  s.passing_messages = report.passing_messages();
  s.failing_messages = report.failing_messages();
  return s;
}

void trend(const tolvin::store::Store& store, const std::string& tenant, std::string_view domain,
           ingest::Output& output) {
  print(output, trend::dmarc(store.list_dmarc_summaries(tenant, domain), domain));
}

void Program::step(std::string_view body, ingest::Step& step) const {
  auto parsed = tolvin::reports::dmarc_report::parse_aggregate_report(body);
  if (!parsed) {
    ++step.counters.skipped;
    return;
  }
  const AggregateReport& report = *parsed.view;
  // A report without a policy domain is filed under the empty domain, which
  // no other record's range can reach.
  if (!report.domain.empty() && refuse_domain(step, report.domain)) return;
  ++step.counters.parsed;
  DmarcSummary summary = summary_of(report);
  // fit trims the summary and returns what it cut. It runs before the dry-run test so that the
  // preview can name the cuts a real run would make.
  const std::string cuts = reports::describe(reports::fit(summary));
  if (step.options.dry_run) {
    step.output.err("  [dry-run] " + trend::shown(report.summary()) + (cuts.empty() ? "" : "; " + cuts) + "\n");
    return;
  }
  // One report makes one write, so stored rises by at most 1 here.
  step.put([&] { step.store.put_dmarc_summary(step.owner.tenant, report.domain, summary); });
}

std::string Program::closing_line(const ingest::Counters& c) const {
  return fmt::format("parsed {}, stored {}, skipped {} (not a report)\n", c.parsed, c.stored, c.skipped);
}

void Program::trend(const tolvin::store::Store& store, const std::string& tenant, const ingest::Options& options,
                    ingest::Output& output) const {
  dmarc_ingest::trend(store, tenant, options.domain.value_or(""), output);
}

}  // namespace dmarc_ingest
}  // namespace tolvin::reports
