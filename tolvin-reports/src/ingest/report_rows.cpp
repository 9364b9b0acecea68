/*
 * Shrinks report summaries until they can be stored. Both fit functions first shorten the report
 * id and the texts, then cap the number of rows, then bring the estimated size within
 * kValueBudget. A TLS summary loses its last failure rows for that; a DMARC summary has long
 * header From texts cut, and fit returns what was lost as DmarcCuts for describe to put into
 * words. Message and session totals are left as they were, so they can exceed what the kept rows
 * add up to.
 */
#include "tolvin/reports/report_rows.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tolvin/core/jsonrec.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/blob.hpp"

namespace tolvin::reports {

using tolvin::store::DmarcSourceRow;
using tolvin::store::DmarcSummary;
using tolvin::store::TlsFailureRow;
using tolvin::store::TlsRptSummary;

std::string capped(std::string_view text, size_t max) {
  // Repaired before it is measured, so max applies to the valid text, which can be longer than the
  // input.
  std::string valid = tolvin::core::valid_utf8(text) ? std::string(text) : tolvin::core::utf8_lossy(text);
  size_t end = 0;
  while (end < valid.size()) {
    char32_t cp;
    size_t n = tolvin::core::utf8_next(valid, end, &cp);
    // A character is kept whole or dropped: "aé" with max 2 gives "a", as é would end at byte 3.
    if (n == 0 || end + n > max) break;
    end += n;
  }
  valid.resize(end);
  return valid;
}

std::string key_report_id(std::string_view id) {
  if (id.size() <= kReportIdCap && id.find('\0') == std::string_view::npos) return std::string(id);
  std::string_view head = id.substr(0, id.find('\0'));
  // The digest covers the whole id, so two long ids with the same first 180 bytes stay apart. At
  // most 180 + 1 + 64 = 245 bytes result.
  return capped(head, 180) + "#" + tolvin::store::BlobId::for_bytes(id).hex();
}

namespace {

void cap(std::string& s) { s = capped(s, kTextCap); }
void cap(std::optional<std::string>& s) {
  if (s) cap(*s);
}

// Encoded size of a DMARC row in the version-2 value, without the bytes of
// its header From text.
size_t dmarc_row_size_but_from(const DmarcSourceRow& r) {
  // A 9-byte source_ip and a 4-byte disposition give 2 + 9 + 8 + 2 + 4 + 1 + 2 = 28. The sum has
  // to follow the stored encoding, or the budget test in fit goes wrong.
  return 2 + r.source_ip.size() + 8 + 2 + r.disposition.size() + 1 + 2;
}

// The largest length L for which the texts, each cut to L, take at most
// room bytes in all.
size_t common_cut(std::vector<size_t> lengths, size_t room) {
  std::sort(lengths.begin(), lengths.end());
  size_t below = 0;  // bytes of the texts shorter than the cut
  for (size_t k = 0; k < lengths.size(); ++k) {
    // Texts shorter than an even share leave their rest to the longer ones. Lengths 10, 50, 60
    // with room 90: 90/3 = 30 keeps the 10 whole, then (90 - 10)/2 = 40 is below 50 and is the
    // cut, for 10 + 40 + 40 = 90 bytes.
    const size_t cut = (room - below) / (lengths.size() - k);
    if (cut < lengths[k]) return cut;
    below += lengths[k];
  }
  return lengths.empty() ? 0 : lengths.back();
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
  // keep ends as the number of leading rows that fit; the first row over the budget goes with
  // those after it, even if a later one is smaller. With a budget of 100, a head of 40 and rows of
  // 29 + 1, the sums 70 and 100 pass, 130 does not, and keep is 2.
  for (; keep < s.failures.size(); ++keep) {
    size += tolvin::json::write(s.failures[keep]).size() + 1;
    if (size > kValueBudget) break;
  }
  s.failures.resize(keep);
}

DmarcCuts fit(DmarcSummary& s) {
  DmarcCuts cuts;
  s.report_id = key_report_id(s.report_id);
  cap(s.org);
  cap(s.policy);
  for (DmarcSourceRow& r : s.rows) {
    cap(r.source_ip);
    cap(r.disposition);
    cap(r.header_from);
  }
  // The rows that fail carry what an operator acts on: they are kept first.
  bool failing_first = false;
  auto put_failing_first = [&] {
    // Runs at most once, and only when rows may be lost; otherwise the report's own order stands.
    // The partition is stable, so that order also holds within the failing and the passing rows.
    if (!std::exchange(failing_first, true))
      std::stable_partition(s.rows.begin(), s.rows.end(), [](const DmarcSourceRow& r) { return !r.passes(); });
  };
  if (s.rows.size() > tolvin::store::kDmarcMaxRows) {
    put_failing_first();
    // Taken before the resize, which would leave nothing to subtract.
    cuts.rows_over_cap = s.rows.size() - tolvin::store::kDmarcMaxRows;
    s.rows.resize(tolvin::store::kDmarcMaxRows);
  }
  size_t fixed = 1 + 5 * 8 + 3 * 2 + s.report_id.size() + s.org.size() + s.policy.size() + 2;
  for (const DmarcSourceRow& r : s.rows) fixed += dmarc_row_size_but_from(r);
  // Without their header From texts, the rows of a report always fit (the
  // other texts are an address and a word); the last rows go only for rows
  // made otherwise.
  if (fixed > kValueBudget) put_failing_first();
  // Rows go from the back, so after the partition passing rows are lost before failing ones.
  while (fixed > kValueBudget && !s.rows.empty()) {
    fixed -= dmarc_row_size_but_from(s.rows.back());
    s.rows.pop_back();
    ++cuts.rows_over_budget;
  }
  std::vector<size_t> froms;
  froms.reserve(s.rows.size());
  size_t from_total = 0;
  for (const DmarcSourceRow& r : s.rows) {
    froms.push_back(r.header_from.size());
    from_total += r.header_from.size();
  }
  if (fixed + from_total <= kValueBudget) return cuts;
  // While rows remain, the loop above has brought fixed down to the budget, so the subtraction
  // cannot wrap.
  const size_t cut = common_cut(std::move(froms), kValueBudget - fixed);
  cuts.from_bytes = cut;
  for (DmarcSourceRow& r : s.rows)
    if (r.header_from.size() > cut) {
      // May end below cut bytes, as capped does not split a character; from_bytes reports the
      // limit, not the length reached.
      r.header_from = capped(r.header_from, cut);
      ++cuts.froms_cut;
    }
  return cuts;
}

std::string describe(const DmarcCuts& cuts) {
  // Stays empty when nothing was cut, and the text is then empty too, which the dry run tests to
  // leave out the separator.
  std::vector<std::string> parts;
  if (cuts.rows_over_cap)
    parts.push_back(fmt::format("{} source row(s) left out: a stored summary keeps {} at most", cuts.rows_over_cap,
                                tolvin::store::kDmarcMaxRows));
  if (cuts.froms_cut)
    parts.push_back(fmt::format(
        "header From cut to {} bytes in {} row(s) to fit the stored value's {}-byte size budget", cuts.from_bytes,
        cuts.froms_cut, kValueBudget));
  if (cuts.rows_over_budget)
    parts.push_back(fmt::format("{} source row(s) left out by the stored value's {}-byte size budget",
                                cuts.rows_over_budget, kValueBudget));
  return fmt::to_string(fmt::join(parts, "; "));
}

}  // namespace tolvin::reports
