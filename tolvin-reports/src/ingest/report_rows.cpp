#include "tolvin/reports/report_rows.hpp"

#include <algorithm>

#include "tolvin/core/jsonrec.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/blob.hpp"

namespace tolvin::reports {

using tolvin::store::DmarcSourceRow;
using tolvin::store::DmarcSummary;
using tolvin::store::TlsFailureRow;
using tolvin::store::TlsRptSummary;

std::string capped(std::string_view text, size_t max) {
  std::string valid = tolvin::core::valid_utf8(text) ? std::string(text) : tolvin::core::utf8_lossy(text);
  size_t end = 0;
  while (end < valid.size()) {
    char32_t cp;
    size_t n = tolvin::core::utf8_next(valid, end, &cp);
    if (n == 0 || end + n > max) break;
    end += n;
  }
  valid.resize(end);
  return valid;
}

std::string key_report_id(std::string_view id) {
  if (id.size() <= kReportIdCap && id.find('\0') == std::string_view::npos) return std::string(id);
  std::string_view head = id.substr(0, id.find('\0'));
  return capped(head, 180) + "#" + tolvin::store::BlobId::for_bytes(id).hex();
}

namespace {

void cap(std::string& s) { s = capped(s, kTextCap); }
void cap(std::optional<std::string>& s) {
  if (s) cap(*s);
}

// Encoded size of a DMARC row in the version-2 value.
size_t dmarc_row_size(const DmarcSourceRow& r) {
  return 2 + r.source_ip.size() + 8 + 2 + r.disposition.size() + 1 + 2 + r.header_from.size();
}

}  // namespace

void fit(TlsRptSummary& s) {
  s.report_id = key_report_id(s.report_id);
  cap(s.org);
  for (auto& t : s.policy_types) cap(t);
  if (s.failures.size() > tolvin::store::kTlsRptMaxFailures) s.failures.resize(tolvin::store::kTlsRptMaxFailures);
  for (TlsFailureRow& f : s.failures) {
    cap(f.result);
    cap(f.sending_mta_ip);
    cap(f.receiving_mx);
    cap(f.receiving_ip);
    cap(f.reason);
  }
  TlsRptSummary head = s;
  head.failures.clear();
  size_t size = tolvin::json::write(head).size();
  size_t keep = 0;
  for (; keep < s.failures.size(); ++keep) {
    size += tolvin::json::write(s.failures[keep]).size() + 1;
    if (size > kValueBudget) break;
  }
  s.failures.resize(keep);
}

void fit(DmarcSummary& s) {
  s.report_id = key_report_id(s.report_id);
  cap(s.org);
  cap(s.policy);
  for (DmarcSourceRow& r : s.rows) {
    cap(r.source_ip);
    cap(r.disposition);
    cap(r.header_from);
  }
  size_t size = 41 + 3 * 2 + s.report_id.size() + s.org.size() + s.policy.size() + 2;
  size_t total = size;
  for (const DmarcSourceRow& r : s.rows) total += dmarc_row_size(r);
  if (s.rows.size() <= tolvin::store::kDmarcMaxRows && total <= kValueBudget) return;
  // The rows that fail carry what an operator acts on: they are kept first.
  std::stable_partition(s.rows.begin(), s.rows.end(), [](const DmarcSourceRow& r) { return !r.passes(); });
  size_t keep = 0;
  for (; keep < s.rows.size() && keep < tolvin::store::kDmarcMaxRows; ++keep) {
    size += dmarc_row_size(s.rows[keep]);
    if (size > kValueBudget) break;
  }
  s.rows.resize(keep);
}

}  // namespace tolvin::reports
