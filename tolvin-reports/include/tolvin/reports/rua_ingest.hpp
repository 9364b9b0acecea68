#pragma once
// The report steps and trends of tolvin-tlsrpt-ingest and tolvin-dmarc-ingest.
#include <string>
#include <string_view>

#include "tolvin/mailauth/dmarc_report.hpp"
#include "tolvin/mailauth/tls_report.hpp"
#include "tolvin/store/reports.hpp"
#include "tolvin/store/store.hpp"
#include "tolvind/ingest.hpp"

namespace tolvind::tlsrpt_ingest {

// The stored summary of a report, before it is fitted to the database.
tolvin::store::TlsRptSummary summary_of(const tolvin::mailauth::tls_report::TlsRptReport& report);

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

}  // namespace tolvind::tlsrpt_ingest

namespace tolvind::dmarc_ingest {

tolvin::store::DmarcSummary summary_of(const tolvin::mailauth::dmarc_report::AggregateReport& report);

void trend(const tolvin::store::Store& store, const std::string& tenant, std::string_view domain,
           ingest::Output& output);

class Program final : public ingest::Program {
 public:
  void step(std::string_view body, ingest::Step& step) const override;
  std::string closing_line(const ingest::Counters& counters) const override;
  void trend(const tolvin::store::Store& store, const std::string& tenant, const ingest::Options& options,
             ingest::Output& output) const override;
};

}  // namespace tolvind::dmarc_ingest
