/*
 * Turns a parsed DMARC aggregate report into a flat view with one row per record and renders it as
 * a one-line summary. parse_aggregate_report runs the parser, hands the result to from_parsed and
 * turns a standard exception from either into a failed Parsed. Message totals are not stored but
 * summed from the rows on each call, so they follow a later change to the rows.
 */
#include "tolvin/reports/dmarc_report.hpp"

#include <fmt/format.h>

namespace tolvin::reports::dmarc_report {
namespace {

std::string disposition_word(parser::Disposition d) {
  switch (d) {
    case parser::Disposition::None: return "none";
    case parser::Disposition::Pass: return "pass";
    case parser::Disposition::Quarantine: return "quarantine";
    case parser::Disposition::Reject: return "reject";
    // Leaves the switch to reach the shared return below, which also catches a value that matches
    // no enumerator.
    case parser::Disposition::Unspecified: break;
  }
  return "unspecified";
}

std::string policy_word(parser::PolicyP p) {
  switch (p) {
    case parser::PolicyP::None: return "none";
    case parser::PolicyP::Quarantine: return "quarantine";
    case parser::PolicyP::Reject: return "reject";
    case parser::PolicyP::Unspecified: break;
  }
  return "unspecified";
}

}  // namespace

AggregateReport AggregateReport::from_parsed(const parser::DmarcReport& p) {
  AggregateReport r;
  r.rows.reserve(p.records.size());
  for (const parser::DmarcRecord& rec : p.records) {
    ReportRow row;
    row.source_ip = rec.source_ip.value_or("unknown");
    row.disposition = disposition_word(rec.disposition);
    row.header_from = rec.header_from;
    row.count = rec.count;
    row.dkim_pass = rec.dkim == parser::Verdict::Pass;
    row.spf_pass = rec.spf == parser::Verdict::Pass;
    // One passing check is enough: a row of 10 messages with DKIM failed and SPF passed adds 10 to
    // passing_messages and nothing to failing_messages.
    row.pass = row.dkim_pass || row.spf_pass;
    r.rows.push_back(std::move(row));
  }
  r.org = p.org_name;
  r.report_id = p.report_id;
  r.domain = p.domain;
  r.policy = policy_word(p.p);
  r.begin = p.begin;
  r.end = p.end;
  return r;
}

uint64_t AggregateReport::total_messages() const {
  uint64_t n = 0;
  for (const ReportRow& r : rows) n += r.count;
  return n;
}

uint64_t AggregateReport::passing_messages() const {
  uint64_t n = 0;
  for (const ReportRow& r : rows)
    if (r.pass) n += r.count;
  return n;
}

// Passing rows are a subset of all rows, so the difference is exactly the sum over the rows with
// pass unset.
uint64_t AggregateReport::failing_messages() const { return total_messages() - passing_messages(); }

std::string AggregateReport::summary() const {
  return fmt::format("DMARC report {} from {} for {} [{}..{}]: {} msgs, {} pass, {} fail, policy p={}, {} source rows",
                     report_id, org, domain, begin, end, total_messages(), passing_messages(), failing_messages(),
                     policy, rows.size());
}

Parsed<AggregateReport> parse_aggregate_report(std::string_view raw) {
  try {
    return Parsed<AggregateReport>::ok(AggregateReport::from_parsed(parser::parse_dmarc_message(raw)));
  } catch (const std::exception& e) {
    return Parsed<AggregateReport>::fail(e.what());
  }
}

}  // namespace tolvin::reports::dmarc_report
