#pragma once
// The report steps and trends of tolvin-tlsrpt-ingest and tolvin-dmarc-ingest.
#include <string>
#include <string_view>

#include "tolvin/reports/dmarc_report.hpp"
#include "tolvin/reports/ingest.hpp"
#include "tolvin/reports/tls_report.hpp"
#include "tolvin/store/reports.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::reports::tlsrpt_ingest {

// The stored summary of a report, before it is fitted to the database.
tolvin::store::TlsRptSummary summary_of(const tolvin::reports::tls_report::TlsRptReport& report);

// Lists the domain's summaries and prints their trend.
void trend(const tolvin::store::Store& store, const std::string& tenant, std::string_view domain,
           ingest::Output& output);

class Program final : public ingest::Program {
 public:
  void step(std::string_view body, ingest::Step& step) const override;
  std::string closing_line(const ingest::Counters& counters) const override;
  void trend(const tolvin::store::Store& store, const std::string& tenant, const ingest::Options& options,
             ingest::Output& output) const override;
};

}  // namespace tolvin::reports::tlsrpt_ingest

namespace tolvin::reports::dmarc_ingest {

tolvin::store::DmarcSummary summary_of(const tolvin::reports::dmarc_report::AggregateReport& report);

void trend(const tolvin::store::Store& store, const std::string& tenant, std::string_view domain,
           ingest::Output& output);

class Program final : public ingest::Program {
 public:
  void step(std::string_view body, ingest::Step& step) const override;
  std::string closing_line(const ingest::Counters& counters) const override;
  void trend(const tolvin::store::Store& store, const std::string& tenant, const ingest::Options& options,
             ingest::Output& output) const override;
};

}  // namespace tolvin::reports::dmarc_ingest
