#pragma once
// The per-day trends that end every report-ingest run: the stored records of
// one domain (or a tenant's complaints) bucketed by UTC day, the breakdown
// of what failed or who complained, and fixed advice for the operator.
// Rendering is separate from listing so that the texts can be checked alone.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/store/reports.hpp"

namespace tolvin::reports::trend {

// Fixed-width columns: padded with blanks to width code points (text to the
// left, numbers to the right), never cut.
std::string left(std::string_view text, size_t width);
std::string right(std::string_view text, size_t width);
// Text out of reports and stored records, with control characters escaped
// so that it cannot drive the terminal.
std::string shown(std::string_view text);

struct Text {
  std::string out;  // standard output
  std::string err;  // standard error
};

// The records in listing order (domain, then begin time, then report id).
Text tlsrpt(const std::vector<tolvin::store::TlsRptSummary>& summaries, std::string_view domain);
Text dmarc(const std::vector<tolvin::store::DmarcSummary>& summaries, std::string_view domain);
// The complaints of one domain, or of every domain of the tenant without one.
Text arf(const std::vector<tolvin::store::ArfComplaint>& complaints, std::optional<std::string_view> domain);

}  // namespace tolvin::reports::trend
