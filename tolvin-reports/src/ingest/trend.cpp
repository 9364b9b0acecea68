/*
 * Renders stored summaries and complaints as fixed-width text tables with advice below them. The
 * three renderers work alike: a notice when nothing is stored, else one pass that adds the records
 * up by day, then a breakdown of causes, sources or accounts. They read nothing but their
 * arguments and return the text, so the caller decides where it is printed. Grouping uses the
 * stored text as it is, and shown escapes it only when a line is built.
 */
#include "tolvin/reports/trend.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "tolvin/core/civil.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/reports/report_rows.hpp"

namespace tolvin::reports::trend {

using tolvin::store::DmarcSourceRow;
using tolvin::store::DmarcSummary;
using tolvin::store::TlsRptSummary;

namespace {

size_t code_points(std::string_view s) {
  size_t n = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted, so "é", two bytes long,
  // counts as 1. Counting bytes instead would pad accented text too little and shift the columns
  // after it.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string num(uint64_t v) { return std::to_string(v); }

}  // namespace

std::string left(std::string_view text, size_t width) {
  std::string s(text);
  size_t n = code_points(text);
  // Tested before subtracting, as width - n would wrap for a longer text. Such a text is returned
  // whole and pushes the rest of its line to the right.
  if (n < width) s.append(width - n, ' ');
  return s;
}

std::string right(std::string_view text, size_t width) {
  size_t n = code_points(text);
  std::string s = n < width ? std::string(width - n, ' ') : std::string();
  s += text;
  return s;
}

std::string shown(std::string_view text) { return tolvin::core::escape_controls(text); }

Text tlsrpt(const std::vector<TlsRptSummary>& summaries, std::string_view domain_text) {
  Text t;
  // Escaped once here, as the domain goes into the notice and into the heading.
  const std::string domain = shown(domain_text);
  if (summaries.empty()) {
    t.out = "no stored TLS reports for " + domain +
            "\n"
            "\n"
            "That is not necessarily a fault: reporters send daily at most, and only\n"
            "if they have traffic to us. Check the record is published and resolves:\n"
            "  dig +short TXT _smtp._tls." +
            domain + "\n";
    return t;
  }
  struct Day {
    uint64_t ok = 0, failed = 0, reports = 0;
  };
  std::map<std::string, Day> days;
  uint64_t total_ok = 0, total_failed = 0;
  for (const TlsRptSummary& s : summaries) {
    // A report counts in full on the day it begins, even if it runs into the next one. The map
    // creates a day at zero on first use and keeps the days sorted by their text.
    Day& d = days[core::civil::day_of(s.date_begin)];
    d.ok += s.success;
    d.failed += s.failure;
    d.reports += 1;
    total_ok += s.success;
    total_failed += s.failure;
  }
  std::string& o = t.out;
  o += fmt::format("TLS reports for {}: {} report(s)\n\n", domain, summaries.size());
  o += left("day", 12) + " " + right("ok", 10) + " " + right("failed", 10) + " " + right("reports", 8) + "\n";
  for (const auto& [day, d] : days)
    o += left(day, 12) + " " + right(num(d.ok), 10) + " " + right(num(d.failed), 10) + " " + right(num(d.reports), 8) +
         (d.failed != 0 ? "  <-- failures" : "") + "\n";
  o += fmt::format("\ntotal: {} ok, {} failed\n", total_ok, total_failed);

  struct Cause {
    uint64_t sessions = 0;
    std::vector<std::string> ips;
  };
  // Keyed by result and MX together, so one kind of failure on two hosts gives two lines. Sessions
  // add up over reports and days.
  std::map<std::pair<std::string, std::string>, Cause> causes;
  for (const TlsRptSummary& s : summaries)
    for (const auto& row : s.failures) {
      // Rows that name no MX share the "(unnamed)" line of their result. A row without a sending
      // address still adds its sessions; an address seen before is not listed twice.
      Cause& c = causes[{row.result, row.receiving_mx.value_or("(unnamed)")}];
      c.sessions += row.count;
      if (row.sending_mta_ip && std::find(c.ips.begin(), c.ips.end(), *row.sending_mta_ip) == c.ips.end())
        c.ips.push_back(*row.sending_mta_ip);
    }
  // The failed total comes from the summaries and the causes from their rows, so there can be
  // failures to count and no cause to list.
  if (causes.empty()) {
    o += "\n";
    if (total_failed != 0)
      o += fmt::format(
          "{} failed session(s) reported with NO failure details \xE2\x80\x94 the reporter counted them without "
          "saying why (RFC 8460 makes the detail optional). Nothing to act on from this report.\n",
          total_failed);
    else
      o += "no failures reported.\n";
    return t;
  }
  o += "\nfailures by cause:\n";
  o += left("result", 28) + " " + left("our MX", 26) + " " + right("sessions", 8) + "  sending IPs\n";
  for (const auto& [key, c] : causes) {
    std::string ips;
    // The first four addresses are shown in the order they were met and the rest only counted: six
    // give four and " (+2 more)".
    for (size_t i = 0; i < c.ips.size() && i < 4; ++i) ips += (i ? ", " : "") + shown(c.ips[i]);
    if (c.ips.size() > 4) ips += fmt::format(" (+{} more)", c.ips.size() - 4);
    o += left(shown(key.first), 28) + " " + left(shown(key.second), 26) + " " + right(num(c.sessions), 8) + "  " +
         ips + "\n";
  }
  o += "\n"
       "READ THIS BEFORE ACTING: `sts-policy-fetch-error` and `sts-policy-invalid`\n"
       "are about the policy HOST, not the mail host. `certificate-*` and\n"
       "`validation-failure` name a specific MX above. `starttls-not-supported`\n"
       "from a host we do serve STARTTLS on usually means a middlebox stripped it.\n";
  return t;
}

Text dmarc(const std::vector<DmarcSummary>& summaries, std::string_view domain_text) {
  Text t;
  const std::string domain = shown(domain_text);
  if (summaries.empty()) {
    // With nothing stored, out stays empty and the notice goes to standard error, unlike in the
    // other two renderers.
    t.err = "no stored reports for " + domain + "\n";
    return t;
  }
  struct Day {
    uint64_t messages = 0, pass = 0, fail = 0;
  };
  std::map<std::string, Day> days;
  for (const DmarcSummary& s : summaries) {
    Day& d = days[core::civil::day_of(s.date_begin)];
    d.messages += s.total_messages;
    d.pass += s.passing_messages;
    d.fail += s.failing_messages;
  }
  std::string& o = t.out;
  o += fmt::format("{}: {} report(s)\n", domain, summaries.size());
  o += left("day", 12) + " " + right("messages", 10) + " " + right("pass", 10) + " " + right("fail", 10) + " " +
       right("fail%", 8) + "\n";
  uint64_t messages_total = 0, fail_total = 0;
  for (const auto& [day, d] : days) {
    // The rate comes from the day's sums, not from an average over its reports: 1 failure in 10
    // messages and 0 in 90 give 1.00%, not 5.00%. A day with no messages shows 0.00 instead of
    // dividing by zero.
    const double pct = d.messages == 0 ? 0.0 : static_cast<double>(d.fail) * 100.0 / static_cast<double>(d.messages);
    // The number takes seven columns and the percent sign one, which matches the eight of the
    // "fail%" heading.
    o += left(day, 12) + " " + right(num(d.messages), 10) + " " + right(num(d.pass), 10) + " " +
         right(num(d.fail), 10) + " " + fmt::format("{:>7.2f}", pct) + "%\n";
    messages_total += d.messages;
    fail_total += d.fail;
  }
  // Decided by the totals, not by the rows, so failing messages whose rows were not kept still
  // lead on to the sections below.
  if (fail_total == 0) {
    o += "\nNo failing messages on record: the policy can be tightened.\n";
    return t;
  }
  // Pointers into summaries, which the caller keeps alive for the whole call; the summary is
  // needed beside the row for its day and reporter.
  std::vector<std::pair<const DmarcSummary*, const DmarcSourceRow*>> failing;
  for (const DmarcSummary& s : summaries)
    for (const DmarcSourceRow& r : s.rows)
      if (!r.dkim_pass && !r.spf_pass) failing.emplace_back(&s, &r);
  // Failing messages without a listed row: a summary with no rows at all was
  // stored in the first form, before rows were kept; one with all the rows a
  // summary keeps lost the rows over that cap, which no re-run can bring
  // back; one with fewer lost rows to the value's size budget (rows are left
  // out for it only when cutting their header From texts could not make
  // room, which a report's rows never need).
  uint64_t before_rows = 0, over_cap = 0, over_budget = 0;
  for (const DmarcSummary& s : summaries) {
    // A row fails only if DKIM and SPF both fail; one pass is enough. This must be the same test
    // as for the list above, or messages would be missed or counted twice.
    uint64_t kept = 0;
    for (const DmarcSourceRow& r : s.rows)
      if (!r.dkim_pass && !r.spf_pass) kept += r.count;
    // With 50 failing messages and failing rows that add up to 30, 20 are missing. If the rows add
    // up to more than the total, the result is 0, since an unsigned subtraction would wrap. The
    // whole difference goes to one of the three counts, chosen by how many rows the summary holds.
    const uint64_t missing = s.failing_messages > kept ? s.failing_messages - kept : 0;
    (s.rows.empty()                                   ? before_rows
     : s.rows.size() >= tolvin::store::kDmarcMaxRows ? over_cap
                                                      : over_budget) += missing;
  }
  if (!failing.empty()) {
    o += "\nfailing sources:\n";
    o += left("day", 12) + " " + left("reporter", 16) + " " + left("source ip", 18) + " " + right("msgs", 5) + "  " +
         left("verdicts", 19) + " " + left("disposition", 11) + " header From\n";
    // Listed in the order of the summaries and of their rows, one line per row: a source that
    // fails in two reports appears twice.
    for (const auto& [s, r] : failing) {
      const std::string verdicts =
          fmt::format("dkim={} spf={}", r->dkim_pass ? "pass" : "fail", r->spf_pass ? "pass" : "fail");
      o += left(core::civil::day_of(s->date_begin), 12) + " " + left(shown(s->org), 16) + " " +
           left(shown(r->source_ip), 18) + " " + right(num(r->count), 5) + "  " + left(verdicts, 19) + " " +
           left(shown(r->disposition), 11) + " " + shown(r->header_from) + "\n";
    }
  }
  // The three notices do not exclude each other, as different summaries can have lost rows for
  // different reasons.
  if (before_rows > 0)
    o += fmt::format(
        "\n{} failing message(s) have no stored source rows (stored before row support) \xE2\x80\x94 re-run the "
        "ingest without --report to upgrade them.\n",
        before_rows);
  if (over_cap > 0)
    o += fmt::format(
        "\n{} failing message(s) have no stored source rows: their reports held more source rows than a stored "
        "summary keeps ({} at most), and a re-run cannot bring the rest back.\n",
        over_cap, tolvin::store::kDmarcMaxRows);
  if (over_budget > 0)
    o += fmt::format(
        "\n{} failing message(s) have no stored source rows: their rows did not fit the stored value's size budget "
        "({} bytes) and were left out \xE2\x80\x94 re-run the ingest without --report to store them, with long "
        "header From texts cut instead.\n",
        over_budget, kValueBudget);
  o += fmt::format(
      "\n{} of {} messages failed DMARC alignment. Check each source above: an unfamiliar IP spoofing the domain "
      "means the policy is WORKING; a legitimate forwarder there means p=quarantine is discarding real mail.\n",
      fail_total, messages_total);
  return t;
}

Text arf(const std::vector<tolvin::store::ArfComplaint>& complaints, std::optional<std::string_view> domain) {
  Text t;
  // The words for a missing domain are used in the notice and in the heading alike.
  const std::string scope = domain ? shown(*domain) : std::string("all domains");
  std::string& o = t.out;
  if (complaints.empty()) {
    o = "no stored complaints for " + scope +
        "\n"
        "\n"
        "That is good news rather than missing data \xE2\x80\x94 providers send a report only\n"
        "when a recipient presses \"this is spam\". If it stays empty while real mail\n"
        "is flowing, check the feedback loops are still enrolled and that reports\n"
        "are reaching the abuse mailbox at all.\n";
    return t;
  }
  uint64_t total = 0, undated = 0, unattributed = 0;
  std::map<std::string, uint64_t> days, reporters;
  struct Account {
    uint64_t incidents = 0;
    std::map<std::string, uint64_t> methods;  // records per attribution method
  };
  std::map<std::string, Account> accounts;
  for (const auto& c : complaints) {
    // A record can stand for several incidents, and the tables add up incidents: two records with
    // 1 and 3 give "2 complaint report(s)" and "4 complaint(s) in total".
    total += c.incidents;
    // Without this test, an undated complaint, stored with arrival 0, would show up under the
    // first day of the epoch.
    if (c.dated) days[core::civil::day_of(c.arrival)] += c.incidents;
    else undated += c.incidents;
    reporters[c.reporter] += c.incidents;
    Account& a = accounts[c.account.value_or("(unattributed)")];
    a.incidents += c.incidents;
    // Counts records where the column beside it counts incidents, so the numbers after the methods
    // need not add up to the complaints of the line.
    a.methods[c.attributed_by.value_or("-")] += 1;
    if (!c.account) unattributed += c.incidents;
  }
  o += fmt::format("{} complaint report(s) for {}, {} complaint(s) in total\n", complaints.size(), scope, total);
  // Left out when no complaint has a date; the undated line below then stands alone.
  if (!days.empty()) {
    o += "\n" + left("day", 12) + " " + right("complaints", 12) + "\n";
    for (const auto& [day, n] : days) o += left(day, 12) + " " + right(num(n), 12) + "\n";
  }
  if (undated != 0) o += left("undated", 12) + " " + right(num(undated), 12) + "   (the report gave no date)\n";
  o += "\n" + left("reporter", 34) + " " + right("complaints", 12) + "\n";
  for (const auto& [reporter, n] : reporters) o += left(shown(reporter), 34) + " " + right(num(n), 12) + "\n";
  // A map cannot be ordered by its values, so the accounts are copied out. The sort is stable, so
  // accounts with the same number of complaints stay in the order of their names.
  std::vector<std::pair<std::string, Account>> ordered(accounts.begin(), accounts.end());
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.second.incidents > b.second.incidents; });
  o += "\n" + left("sending account", 40) + " " + right("complaints", 12) + "  attributed by\n";
  for (const auto& [account, a] : ordered) {
    std::string methods;
    // Two records by header-from and one by return-path read "header-fromx2, return-pathx1"; a
    // record that names no method counts under "-".
    for (const auto& [method, n] : a.methods) methods += (methods.empty() ? "" : ", ") + shown(method) + "x" + num(n);
    o += left(shown(account), 40) + " " + right(num(a.incidents), 12) + "  " + methods + "\n";
  }
  o += "\n";
  // Printed only if some incidents have no account; both figures count incidents, as the table
  // does.
  if (unattributed != 0)
    o += fmt::format(
        "{} of {} complaint(s) could not be attributed to an account. The report named no sender we host \xE2\x80\x94 "
        "usually a forwarder, a report about mail we did not send, or a reporter that redacts the sender.\n",
        unattributed, total);
  o += "READ THIS BEFORE ACTING: a complaint is a CLAIM. `abuse@` is a published address anybody can mail, and an "
       "attribution rests on what the report says. Rows attributed by `original-mail-from` rest on a value our own "
       "MTA wrote; rows attributed by `header-from` or `return-path` rest on a header out of a message somebody "
       "forwarded to us. Nothing here suspends anything.\n";
  return t;
}

}  // namespace tolvin::reports::trend
