#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tolvin/core/text.hpp"
#include "tolvin/migrate/report.hpp"

namespace tolvin::migrate {
namespace {

using Json = nlohmann::ordered_json;

Json training_json(const TrainingReport& t) {
  Json by = Json::object();
  for (const auto& [k, n] : t.by_evidence) by[k] = n;
  return Json{{"spam", t.spam},
              {"ham", t.ham},
              {"spamConsidered", t.spam_considered},
              {"hamConsidered", t.ham_considered},
              {"already", t.already},
              {"declined", t.declined},
              {"declinedReason", t.declined_reason},
              {"capped", t.capped},
              {"byEvidence", by}};
}

Json finding_json(const Finding& f) {
  Json j{{"kind", json_name(f.kind)}, {"account", f.account}, {"sourceFolder", f.source_folder},
         {"destMailbox", f.dest_mailbox}};
  if (f.source_uid) j["sourceUid"] = *f.source_uid;
  if (f.source_uidvalidity) j["sourceUidvalidity"] = *f.source_uidvalidity;
  if (f.dest_uid) j["destUid"] = *f.dest_uid;
  j["expected"] = f.expected;
  j["actual"] = f.actual;
  j["detail"] = f.detail;
  return j;
}

Json folder_json(const FolderReport& f) {
  return Json{{"sourceFolder", f.source_folder}, {"destMailbox", f.dest_mailbox},
              {"sourceUidvalidity", f.source_uidvalidity}, {"sourceMessages", f.source_messages},
              {"migrated", f.migrated}, {"skippedExisting", f.skipped_existing},
              {"verified", f.verified}, {"destMessages", f.dest_messages},
              {"bytes", f.bytes}, {"discrepancies", f.discrepancies}};
}

Json account_json(const AccountReport& a) {
  Json folders = Json::array(), skipped = Json::array();
  for (const auto& f : a.folders) folders.push_back(folder_json(f));
  for (const auto& s : a.skipped_folders) skipped.push_back(Json{{"sourceFolder", s.source_folder}, {"reason", s.reason}});
  return Json{{"sourceUser", a.source_user}, {"destAddress", a.dest_address}, {"tenantId", a.tenant_id},
              {"folders", folders}, {"skippedFolders", skipped}, {"sourceMessages", a.source_messages},
              {"migrated", a.migrated}, {"skippedExisting", a.skipped_existing}, {"verified", a.verified},
              {"bytes", a.bytes}, {"discrepancies", a.discrepancies}, {"training", training_json(a.training)},
              {"error", a.error}, {"verifiedRereadThisRun", a.verified_reread},
              {"verifiedByEarlierMark", a.verified_by_earlier_mark}};
}

std::string dump(const Json& j, int indent) {
  return core::json_terminal_safe(j.dump(indent, ' ', false, Json::error_handler_t::replace));
}

// The shortest digits that read back to v, and where the decimal point goes:
// v = 0.DIGITS x 10^point.
struct Shortest {
  bool negative = false;
  std::string digits;
  int point = 0;
};
Shortest shortest(double v) {
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  std::string_view s(buf, static_cast<size_t>(end - buf));
  Shortest out;
  if (s.front() == '-') {
    out.negative = true;
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') out.digits += c;
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  out.point = exp + 1;
  return out;
}

// Plain decimal, the fewest digits that read back, no fraction when whole.
std::string plain_number(double v) {
  if (!std::isfinite(v)) return fmt::format("{}", v);
  const Shortest s = shortest(v);
  const int n = static_cast<int>(s.digits.size());
  std::string out = s.negative ? "-" : "";
  if (s.digits == "0") return "0";
  if (s.point <= 0) return out + "0." + std::string(-s.point, '0') + s.digits;
  if (s.point >= n) return out + s.digits + std::string(s.point - n, '0');
  return out + s.digits.substr(0, s.point) + "." + s.digits.substr(s.point);
}

// The shortest form that reads back, as JSON writes a double: a whole
// number keeps ".0", and very large or small ones take an exponent.
std::string json_number(double v) {
  const Shortest s = shortest(v);
  const int n = static_cast<int>(s.digits.size());
  const int k = s.point - n;
  std::string out = s.negative ? "-" : "";
  if (k >= 0 && s.point <= 16) return out + s.digits + std::string(k, '0') + ".0";
  if (s.point > 0 && s.point <= 16) return out + s.digits.substr(0, s.point) + "." + s.digits.substr(s.point);
  if (s.point > -5 && s.point <= 0) return out + "0." + std::string(-s.point, '0') + s.digits;
  out += s.digits.substr(0, 1);
  if (n > 1) out += "." + s.digits.substr(1);
  return out + "e" + std::to_string(s.point - 1);
}

std::string safe(std::string_view text) { return core::escape_controls(text); }

}  // namespace

std::string to_json(const Finding& finding) { return dump(finding_json(finding), -1); }

std::string to_json(const MigrationReport& r) {
  Json accounts = Json::array(), findings = Json::array();
  for (const auto& a : r.accounts) accounts.push_back(account_json(a));
  for (const auto& f : r.findings) findings.push_back(finding_json(f));
  // Written by hand below: the JSON library's own double form pads exponents.
  const std::string rate = std::isfinite(r.throttle.rate_per_sec) ? json_number(r.throttle.rate_per_sec) : "null";
  Json j{{"tool", r.tool},
         {"version", r.version},
         {"job", r.job},
         {"startedAt", r.started_at},
         {"finishedAt", r.finished_at},
         {"sourceHost", r.source_host},
         {"sourcePort", r.source_port},
         {"sourceTls", r.source_tls},
         {"throttle", Json{{"ratePerSec", nullptr},
                           {"accountConcurrency", r.throttle.account_concurrency},
                           {"bodyBatch", r.throttle.body_batch},
                           {"batchBytes", r.throttle.batch_bytes},
                           {"uidWindow", r.throttle.uid_window}}},
         {"accounts", accounts},
         {"sourceMessages", r.source_messages},
         {"migrated", r.migrated},
         {"skippedExisting", r.skipped_existing},
         {"verified", r.verified},
         {"bytes", r.bytes},
         {"discrepancyCount", r.discrepancy_count},
         {"findings", findings},
         {"training", training_json(r.training)},
         {"findingsTruncated", r.findings_truncated},
         {"findingsFile", r.findings_file},
         {"verdict", r.verdict},
         {"verifiedBy", r.verified_by},
         {"interrupted", r.interrupted},
         {"verifiedRereadThisRun", r.verified_reread},
         {"verifiedByEarlierMark", r.verified_by_earlier_mark}};
  // Escaped text cannot hold this member's name followed by a quote, so the
  // first match is the member.
  std::string text = dump(j, 2);
  const std::string member = "\"ratePerSec\": null";
  const size_t at = text.find(member);
  text.replace(at + member.size() - 4, 4, rate);
  return text;
}

std::string MigrationReport::human_summary() const {
  std::string out;
  auto line = [&](std::string text) { out += text + "\n"; };
  // The connection in words; the JSON keeps the mode's name.
  const std::string tls = source_tls == "Implicit" ? "implicit TLS"
                          : source_tls == "StartTls" ? "STARTTLS"
                          : source_tls == "None"     ? "no TLS"
                                                     : safe(source_tls);
  line(fmt::format("tolvin-migrate {} job={} source={}:{} ({})", version, safe(job), safe(source_host), source_port,
                   tls));
  line(fmt::format("  {} -> {}", started_at, finished_at));
  line(fmt::format("  throttle: {} msg/s global, {} accounts in parallel, batches of {} (<= {} bytes)",
                   plain_number(throttle.rate_per_sec), throttle.account_concurrency, throttle.body_batch,
                   throttle.batch_bytes));
  line(fmt::format("  accounts={} source_messages={} migrated={} already_present={} verified={} bytes={}",
                   accounts.size(), source_messages, migrated, skipped_existing, verified, bytes));
  if (!verified_by.empty())
    line(fmt::format("  verification: {} re-read from source and destination in this run, {} checked against the "
                     "source digest of an earlier verification",
                     verified_reread, verified_by_earlier_mark));
  if (!training.empty()) line("  spam corpus: " + safe(training.line(training_cap)));
  for (const AccountReport& a : accounts) {
    // A planned folder whose copy failed holds mail that no folder line shows.
    std::string not_copied;
    for (const auto& [name, count] : a.not_copied) {
      not_copied += not_copied.empty() ? "" : ", ";
      not_copied += safe(name) + (count ? fmt::format(": {} message{}", *count, *count == 1 ? "" : "s") : "");
    }
    if (!not_copied.empty())
      not_copied = fmt::format(", {} folder{} NOT copied ({})", a.not_copied.size(), a.not_copied.size() == 1 ? "" : "s",
                               not_copied);
    line(fmt::format("  - {} -> {}: {} folders, {} source, {} migrated, {} verified, {} discrepancies{}{}",
                     safe(a.source_user), safe(a.dest_address), a.folders.size(), a.source_messages, a.migrated,
                     a.verified, a.discrepancies, not_copied, a.error.empty() ? "" : " [ERROR: " + safe(a.error) + "]"));
    if (!a.training.empty()) line("      spam corpus: " + safe(a.training.line(training_cap)));
    for (const FolderReport& f : a.folders)
      line(fmt::format("      {} -> {} (uidvalidity {}): src={} migrated={} existing={} verified={} dest_total={}",
                       safe(f.source_folder), safe(f.dest_mailbox), f.source_uidvalidity, f.source_messages,
                       f.migrated, f.skipped_existing, f.verified, f.dest_messages));
    for (const SkippedFolder& s : a.skipped_folders)
      line(fmt::format("      SKIPPED {} ({})", safe(s.source_folder), safe(s.reason)));
  }
  uint64_t notices = 0, listed = 0;
  for (const Finding& f : findings) ++(is_discrepancy(f.kind) ? listed : notices);
  if (discrepancy_count != 0) {
    line(fmt::format("  DISCREPANCIES ({}):", discrepancy_count));
    for (const Finding& f : findings)
      if (is_discrepancy(f.kind)) line("    ! " + safe(f.line()));
    if (findings_truncated) {
      const uint64_t more = discrepancy_count > listed ? discrepancy_count - listed : 0;
      // The file is named as complete only when it holds every one.
      const uint64_t in_file = findings_file_discrepancies.value_or(0);
      if (findings_file.empty())
        line(fmt::format("    ... {} more; the COMPLETE list is in (no findings file was written \xE2\x80\x94 pass "
                         "--findings)",
                         more));
      else if (in_file >= discrepancy_count)
        line(fmt::format("    ... {} more; the COMPLETE list is in {}", more, safe(findings_file)));
      else
        line(fmt::format("    ... {} more; {} holds {} of the {}", more, safe(findings_file), in_file,
                         discrepancy_count));
    }
  } else {
    line("  discrepancies: none");
  }
  if (notices != 0) {
    line(fmt::format("  NOTICES ({}): kept in the cell, no longer at the source", notices));
    for (const Finding& f : findings)
      if (!is_discrepancy(f.kind)) line("    ~ " + safe(f.line()));
  }
  std::string upper = verdict;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (interrupted)
    line(fmt::format("  INTERRUPTED by {}: the work in flight was committed; run the same command again (same --job) "
                     "to resume",
                     stopped_by.empty() ? std::string("a signal") : safe(stopped_by)));
  line("  VERDICT: " + upper);
  return out;
}

}  // namespace tolvin::migrate
