// libFuzzer target: the same bytes go to every reader of the report parser
// layer, as a whole message and as a bare attachment, and the properties
// that must hold whatever a reporter sends are checked.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tolvin/reports/arf.hpp"
#include "tolvin/reports/dmarc_report.hpp"
#include "tolvin/reports/names.hpp"
#include "tolvin/reports/report_parser.hpp"
#include "tolvin/reports/tls_report.hpp"

using namespace tolvin::reports;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Small limits, so that the fuzzer reaches them.
constexpr parser::Limits kSmall{.max_document = 64 * 1024, .max_members = 8, .max_depth = 16};

template <class F>
void quietly(F&& f) {
  try {
    f();
  } catch (const parser::ParseError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The views never throw; a view that comes back is internally consistent.
  auto tls = tls_report::parse_tls_report(bytes);
  if (!tls) check(!tls.error.empty());
  if (tls) {
    const auto& v = *tls.view;
    uint64_t rows = 0;
    for (const auto& b : v.policies) rows += b.failures.size();
    check(v.failure_rows().size() == rows);
    auto domains = v.domains();
    for (size_t i = 1; i < domains.size(); ++i) check(domains[i - 1] < domains[i]);
    for (const auto& d : domains) check(!d.empty());
    (void)v.summary();
  }
  auto dmarc = dmarc_report::parse_aggregate_report(bytes);
  if (dmarc) {
    const auto& v = *dmarc.view;
    check(v.passing_messages() <= v.total_messages());
    check(v.failing_messages() == v.total_messages() - v.passing_messages());
    for (const auto& r : v.rows) check(r.pass == (r.dkim_pass || r.spf_pass));
    (void)v.summary();
  }

  auto arf = arf::parse_feedback_report(bytes);
  if (arf) {
    const auto& v = *arf.view;
    check(v.incidents >= 1);
    auto candidates = v.candidates_with_source();
    for (size_t i = 0; i < candidates.size(); ++i)
      for (size_t k = i + 1; k < candidates.size(); ++k) check(candidates[i].first != candidates[k].first);
    if (auto d = v.subject_domain()) check(is_domain_name_any_length(*d));
    (void)v.summary();
  }
  if (auto a = arf::address_of(bytes)) {
    check(!a->empty() && a->size() <= arf::kMaxAddress);
    check(a->find('@') != std::string::npos && a->find('@') == a->rfind('@'));
    for (char c : *a) check(c < 'A' || c > 'Z');
  }
  (void)arf::embedded_header(bytes, "From");

  // The readers on their own, with limits small enough to be met.
  quietly([&] {
    auto r = parser::read_tls_json(bytes, kSmall);
    (void)r;
  });
  quietly([&] {
    auto r = parser::read_dmarc_xml(bytes, kSmall);
    (void)r;
  });
  quietly([&] { check(parser::gunzip(bytes, kSmall).size() <= kSmall.max_document); });
  quietly([&] {
    size_t total = 0, members = 0;
    parser::each_zip_member(bytes, kSmall, [&](std::string_view, std::string content) {
      total += content.size();
      ++members;
      return false;
    });
    check(total <= kSmall.max_document && members <= kSmall.max_members);
  });
  quietly([&] {
    auto r = parser::parse_tls_message(bytes, kSmall);
    (void)r;
  });
  quietly([&] {
    auto r = parser::parse_dmarc_message(bytes, kSmall);
    (void)r;
  });
  if (auto ip = parser::ip_text(bytes)) check(parser::ip_text(*ip) == ip);
  if (is_domain_name(bytes)) check(bytes.find('\0') == std::string_view::npos && bytes.size() <= 254);
  (void)parser::rfc3339_seconds(bytes);
  return 0;
}
