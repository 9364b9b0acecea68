#pragma once
// Report records shaped to fit the database before they are stored: report
// text comes from anyone who mails the report address, while a key may hold
// 10,000 bytes and a value 100,000.
#include <cstddef>
#include <string>
#include <string_view>

#include "tolvin/store/reports.hpp"

namespace tolvin::reports {

// Bytes kept of any one text of a stored report.
inline constexpr size_t kTextCap = 1024;
// Report ids longer than this, or holding a zero byte, are stored in their
// hashed form.
inline constexpr size_t kReportIdCap = 256;
// Bytes of one encoded record, under the 100,000 the database takes for a
// value; fit() keeps a record within it.
inline constexpr size_t kValueBudget = 99'000;

// The longest prefix of valid UTF-8 (invalid bytes replaced first) of at
// most max bytes that ends on a character boundary.
std::string capped(std::string_view text, size_t max);

// The report id as a key segment: unchanged when short and free of zero
// bytes, else up to 180 bytes of it (before any zero byte), "#" and the hex
// SHA-256 of the whole id. The same id always gives the same segment.
std::string key_report_id(std::string_view id);

// Caps the texts, keys the report id and keeps the first failure rows that
// fit the budget (after the codec's own 256). Counts are left as they are.
void fit(tolvin::store::TlsRptSummary& summary);
// What fitting a DMARC summary left out or cut.
struct DmarcCuts {
  size_t rows_over_cap = 0;     // rows past the codec's 512
  size_t rows_over_budget = 0;  // rows left out for the value budget, after cutting the header From texts
  size_t froms_cut = 0;         // header From texts cut for the value budget
  size_t from_bytes = 0;        // ... to at most this many bytes each
  bool operator==(const DmarcCuts&) const = default;
};

// Caps the texts and keys the report id. With more rows than the codec
// keeps, the rows that pass neither DKIM nor SPF are kept first (each group
// in report order) and the rest dropped. When the rows do not fit the value
// budget, the longest header From texts are cut to one length, the longest
// that lets every row fit; rows are dropped (passing rows first) only when
// even that cannot make room. Counts are left as they are.
DmarcCuts fit(tolvin::store::DmarcSummary& summary);
// The cuts in words ("header From cut to 120 bytes in 512 row(s) to fit the
// stored value's 99000-byte size budget", ...), joined by "; "; empty
// without any.
std::string describe(const DmarcCuts& cuts);

}  // namespace tolvin::reports
