/*
 * Turns a parsed TLS report into a view of policy blocks, each holding its own failure rows, and
 * renders it as a one-line summary. parse_tls_report runs the parser, passes the result through
 * from_parsed and failure_row, and reports a standard exception as a failed Parsed. Totals,
 * domains and the flat list of failures are worked out from the blocks on each call.
 */
#include "tolvin/reports/tls_report.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tolvin::reports::tls_report {
namespace {

// The match is exact and case-sensitive; whatever is not in the list becomes "other", so the view
// holds a closed set of words.
std::string policy_word(std::string_view parsed) {
  for (std::string_view w : {"tlsa", "sts", "no-policy-found"})
    if (parsed == w) return std::string(w);
  return "other";
}

std::string result_word(std::string_view parsed) {
  static constexpr std::array<std::string_view, 11> kWords = {
      "starttls-not-supported", "certificate-host-mismatch", "certificate-expired", "certificate-not-trusted",
      "validation-failure",     "tlsa-invalid",              "dnssec-invalid",      "dane-required",
      "sts-policy-fetch-error", "sts-policy-invalid",        "sts-webpki-invalid"};
  for (std::string_view w : kWords)
    if (parsed == w) return std::string(w);
  return "other";
}

// The parser's times are signed and the view's are not. Clamping keeps -1 from turning into a huge
// unsigned time.
uint64_t seconds_or_zero(int64_t s) { return s > 0 ? static_cast<uint64_t>(s) : 0; }

}  // namespace

FailureRow failure_row(const parser::TlsFailureDetails& d) {
  FailureRow r;
  r.result = result_word(d.result_type);
  r.sending_mta_ip = d.sending_mta_ip;
  r.receiving_mx = d.receiving_mx_hostname;
  r.receiving_ip = d.receiving_ip;
  // A reason code that is present wins; the additional information is used only in its absence.
  r.reason = d.failure_reason_code ? d.failure_reason_code : d.additional_information;
  r.count = d.failed_session_count;
  return r;
}

TlsRptReport TlsRptReport::from_parsed(const parser::TlsReport& p) {
  TlsRptReport r;
  r.org = p.organization_name.value_or("unknown");
  r.report_id = p.report_id;
  r.begin = seconds_or_zero(p.start_datetime);
  r.end = seconds_or_zero(p.end_datetime);
  r.policies.reserve(p.policies.size());
  for (const parser::TlsPolicy& pol : p.policies) {
    PolicyBlock b;
    b.policy_type = policy_word(pol.policy_type);
    b.domain = pol.policy_domain;
    b.success = pol.total_successful_session_count;
    b.failure = pol.total_failure_session_count;
    b.failures.reserve(pol.failure_details.size());
    for (const auto& d : pol.failure_details) b.failures.push_back(failure_row(d));
    r.policies.push_back(std::move(b));
  }
  return r;
}

// The pointers lead into this report's own policies, so they dangle once the report is destroyed
// or its vectors reallocate. The order is block by block, as in the report.
std::vector<const FailureRow*> TlsRptReport::failure_rows() const {
  std::vector<const FailureRow*> out;
  for (const PolicyBlock& b : policies)
    for (const FailureRow& f : b.failures) out.push_back(&f);
  return out;
}

uint64_t TlsRptReport::total_success() const {
  uint64_t n = 0;
  for (const PolicyBlock& b : policies) n += b.success;
  return n;
}

// Sums the failure count each block states, not the counts of its failure rows, so the two can
// differ when the details do not add up to the stated total.
uint64_t TlsRptReport::total_failure() const {
  uint64_t n = 0;
  for (const PolicyBlock& b : policies) n += b.failure;
  return n;
}

std::vector<std::string> TlsRptReport::domains() const {
  std::vector<std::string> out;
  for (const PolicyBlock& b : policies)
    if (!b.domain.empty()) out.push_back(b.domain);
  // std::unique drops only adjacent duplicates, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string TlsRptReport::summary() const {
  return fmt::format("TLS report {} from {} for {} [{}..{}]: {} ok, {} failed, {} policy block(s)", report_id, org,
                     fmt::join(domains(), ","), begin, end, total_success(), total_failure(), policies.size());
}

Parsed<TlsRptReport> parse_tls_report(std::string_view raw) {
  try {
    return Parsed<TlsRptReport>::ok(TlsRptReport::from_parsed(parser::parse_tls_message(raw)));
  } catch (const std::exception& e) {
    return Parsed<TlsRptReport>::fail(e.what());
  }
}

}  // namespace tolvin::reports::tls_report
