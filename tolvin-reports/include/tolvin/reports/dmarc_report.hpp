#pragma once
// The typed view of one DMARC aggregate report (RFC 7489 appendix C), with
// its message totals and its one-line summary.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/reports/parsed.hpp"
#include "tolvin/reports/report_parser.hpp"

namespace tolvin::reports::dmarc_report {

struct ReportRow {
  std::string source_ip;    // "unknown" when the record has none
  std::string disposition;  // "none", "pass", "quarantine", "reject" or "unspecified"
  std::string header_from;
  uint32_t count = 0;
  bool dkim_pass = false;
  bool spf_pass = false;
  bool pass = false;  // dkim_pass or spf_pass
  bool operator==(const ReportRow&) const = default;
};

class AggregateReport {
 public:
  static AggregateReport from_parsed(const parser::DmarcReport& report);

  std::string org;
  std::string report_id;
  std::string domain;  // of the published policy, as written
  std::string policy;  // "none", "quarantine", "reject" or "unspecified"
  std::vector<ReportRow> rows;
  uint64_t begin = 0;
  uint64_t end = 0;

  uint64_t total_messages() const;
  uint64_t passing_messages() const;
  uint64_t failing_messages() const;
  std::string summary() const;
};

// A bare XML document is not accepted: the bytes must be a mail message.
Parsed<AggregateReport> parse_aggregate_report(std::string_view raw);

}  // namespace tolvin::reports::dmarc_report
