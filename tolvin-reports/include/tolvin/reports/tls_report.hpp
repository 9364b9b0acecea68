#pragma once
// The typed view of one TLS-RPT report (RFC 8460), with its totals, its
// domains and its one-line summary.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/reports/parsed.hpp"
#include "tolvin/reports/report_parser.hpp"

namespace tolvin::reports::tls_report {

struct FailureRow {
  std::string result;  // one of the twelve result words
  std::optional<std::string> sending_mta_ip;
  std::optional<std::string> receiving_mx;
  std::optional<std::string> receiving_ip;
  std::optional<std::string> reason;  // the reason code, else the additional information
  uint32_t count = 0;
  bool operator==(const FailureRow&) const = default;
};

struct PolicyBlock {
  std::string policy_type;  // "tlsa", "sts", "no-policy-found" or "other"
  std::string domain;       // as written; may be empty
  std::vector<FailureRow> failures;
  uint64_t success = 0;
  uint64_t failure = 0;
};

class TlsRptReport {
 public:
  static TlsRptReport from_parsed(const parser::TlsReport& report);

  std::string org;  // "unknown" when the report names none
  std::string report_id;
  std::vector<PolicyBlock> policies;
  uint64_t begin = 0;  // Unix seconds; 0 for instants before 1970
  uint64_t end = 0;

  // Every row of every block, block by block.
  std::vector<const FailureRow*> failure_rows() const;
  uint64_t total_success() const;
  uint64_t total_failure() const;
  // The non-empty block domains, byte order, without duplicates; case kept.
  std::vector<std::string> domains() const;
  std::string summary() const;
};

FailureRow failure_row(const parser::TlsFailureDetails& details);

// A bare JSON document is not accepted: the bytes must be a mail message.
Parsed<TlsRptReport> parse_tls_report(std::string_view raw);

}  // namespace tolvin::reports::tls_report
