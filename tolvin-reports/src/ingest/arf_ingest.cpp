/*
 * Turns an abuse complaint mailed as a feedback report into one stored ArfComplaint. Program::step
 * parses the mail, looks for a sending account among the addresses the report names, has to_record
 * build the record and hands the write to Step::put. A complaint without an account is still
 * stored, while one without a subject domain is not, since records are filed by domain. The
 * outcomes go into the counters that closing_line prints, and trend lists what the store then
 * holds.
 */
#include "tolvin/reports/arf_ingest.hpp"

#include <fmt/format.h>

#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/runtime.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/reports/trend.hpp"
#include "tolvin/store/blob.hpp"

namespace tolvin::reports::arf_ingest {

using tolvin::reports::arf::ArfReport;
using tolvin::store::ArfComplaint;

namespace {

bool has_control(std::string_view s) {
  // The bytes are read as unsigned: where char is signed, those of a UTF-8 letter such as é would
  // be negative, fall below 0x20 and count as controls.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// "mid:" and the Message-ID without its brackets; a Message-ID that is empty
// without them, or holds a control byte (which no key segment may carry),
// gives "sha:" and the first half of the body's SHA-256 instead.
std::string report_id(const ArfReport& report, std::string_view raw) {
  if (report.message_id) {
    // Trimmed both before and after the brackets go, as blanks may stand on either side of them: "
    // < abc > " becomes "mid:abc".
    std::string_view id = tolvin::core::trim_unicode_ws(*report.message_id);
    while (!id.empty() && (id.front() == '<' || id.front() == '>')) id.remove_prefix(1);
    while (!id.empty() && (id.back() == '<' || id.back() == '>')) id.remove_suffix(1);
    id = tolvin::core::trim_unicode_ws(id);
    if (!id.empty() && !has_control(id)) return "mid:" + std::string(id);
  }
  const tolvin::store::BlobId digest = tolvin::store::BlobId::for_bytes(raw);
  // Derived from the bytes of the mail, the id comes out the same when a later run reads the same
  // message.
  return "sha:" + digest.hex().substr(0, 32);
}

}  // namespace

std::optional<ArfComplaint> to_record(const ArfReport& report, std::string_view raw, Attribution attribution) {
  auto domain = report.subject_domain();
  if (!domain) return std::nullopt;
  ArfComplaint c;
  c.report_id = report_id(report, raw);
  c.domain = std::move(*domain);
  c.feedback_type = report.feedback_type;
  c.reporter = report.user_agent ? *report.user_agent : report.reporting_mta.value_or("unknown");
  // The arrival date wins over the message's own date. With neither, arrival is 0 and dated is
  // false, which the trend needs to tell an undated complaint from one of the first day of the
  // epoch.
  const std::optional<int64_t> when = report.arrival_date ? report.arrival_date : report.message_date;
  c.arrival = when ? static_cast<uint64_t>(*when) : 0;
  c.dated = when.has_value();
  c.incidents = report.incidents;
  c.source_ip = report.source_ip;
  c.original_mail_from = report.envelope.original_mail_from;
  if (attribution) {
    c.account = std::move(attribution->first);
    c.attributed_by = attribution->second;
  }
  return c;
}

std::optional<std::string> delivery_account(const tolvin::admin::ProvisionRegistry& registry,
                                            std::string_view address) {
  // A lookup that throws tolvin::Error counts as no account for this address, so one odd address
  // in a report does not end the run.
  try {
    auto found = registry.account_for_delivery(address);
    if (!found) return std::nullopt;
    return found->first.address;
  } catch (const tolvin::Error&) {
    return std::nullopt;
  }
}

void trend(const tolvin::store::Store& store, const std::string& tenant, std::optional<std::string_view> domain,
           ingest::Output& output) {
  output.out(trend::arf(store.list_arf_complaints(tenant, domain), domain).out);
}

void Program::step(std::string_view body, ingest::Step& step) const {
  auto parsed = tolvin::reports::arf::parse_feedback_report(body);
  if (!parsed) {
    ++step.counters.skipped;
    return;
  }
  ++step.counters.parsed;
  const ArfReport& report = *parsed.view;
  Attribution attribution = attribute(report.candidates_with_source(),
                                      [&](const std::string& a) { return delivery_account(step.registry, a); });
  // Counted before the domain is looked at, so one report can raise parsed, unattributed and
  // no_domain together.
  if (!attribution) ++step.counters.unattributed;
  auto record = to_record(report, body, std::move(attribution));
  if (!record) {
    ++step.counters.no_domain;
    step.output.err(fmt::format("  uid {}: {} (no domain to file it under)\n", step.uid, trend::shown(report.summary())));
    return;
  }
  // Leaves before put, so a dry run shows the account found and stored stays at 0.
  if (step.options.dry_run) {
    step.output.err(fmt::format("  [dry-run] {} -> {}\n", trend::shown(report.summary()),
                                trend::shown(record->account.value_or("(unattributed)"))));
    return;
  }
  step.put([&] { step.store.put_arf_complaint(step.owner.tenant, *record); });
}

std::string Program::closing_line(const ingest::Counters& c) const {
  return fmt::format("parsed {}, stored {}, skipped {} (not a complaint), {} unattributed, {} with no domain\n",
                     c.parsed, c.stored, c.skipped, c.unattributed, c.no_domain);
}

void Program::trend(const tolvin::store::Store& store, const std::string& tenant, const ingest::Options& options,
                    ingest::Output& output) const {
  std::optional<std::string_view> domain;
  // Without a domain the view stays unset and the listing spans the tenant.
  if (options.domain) domain = *options.domain;
  arf_ingest::trend(store, tenant, domain, output);
}

}  // namespace tolvin::reports::arf_ingest
