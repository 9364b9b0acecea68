// The machine-readable part of abuse reports (RFC 5965, 6591, 6430).
#include "tolvin/reports/feedback.hpp"

#include <gmime/gmime.h>

#include "parser/mime.hpp"
#include "tolvin/core/numbers.hpp"
#include "tolvin/core/text.hpp"

namespace tolvin::reports::parser {
namespace {

// Only A to Z change, whatever the locale, so the bytes of UTF-8 sequences pass through untouched.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The result is a view into the argument's own bytes, so it must not outlive them; callers that
// keep it copy it into a string.
std::string_view trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Gives seconds since the Unix epoch with the zone offset applied: "Thu, 1 Jan 1970 01:00:00
// +0100" gives 0. The decoded GDateTime is owned here and must be released after the seconds are
// read.
std::optional<int64_t> date_of(const std::string& text) {
  GDateTime* dt = g_mime_utils_header_decode_date(text.c_str());
  if (!dt) return std::nullopt;
  const int64_t secs = g_date_time_to_unix(dt);
  g_date_time_unref(dt);
  return secs;
}

// Calls field(name in lower case, value) for each field line with its
// continuations joined (the line breaks removed, the folding blanks kept).
// One field at a time: a part of millions of lines costs no more than its
// longest field.
template <class Field>
void each_field(std::string_view body, Field field) {
  // Both strings are reused from field to field, so the callback has to copy whatever it keeps.
  std::string name, value;
  bool open = false;
  // A field can only be handed over once the line after it is known not to continue it. Clearing
  // open keeps it from being reported twice.
  auto close = [&] {
    if (open) field(name, value);
    open = false;
  };
  size_t pos = 0;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? body.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A folded line with no open field before it is dropped. An empty line is no continuation: it
    // ends the field, but reading goes on after it.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (open) value += line;
      continue;
    }
    // Must run before name and value are overwritten below, or the pending field would be lost.
    close();
    size_t colon = line.find(':');
    // open stays false here, so continuations of a line without a colon are dropped too.
    if (colon == std::string_view::npos) continue;
    open = true;
    name = lower(trim_ws(line.substr(0, colon)));
    value.assign(line.substr(colon + 1));
  }
  // The last field has no line after it to close it.
  close();
}

}  // namespace

FeedbackFields read_feedback_fields(std::string_view body) {
  FeedbackFields f;
  std::optional<std::string> type;
  std::optional<std::string> auth, delivery, arrival, incidents, source;
  each_field(body, [&](const std::string& n, const std::string& raw_value) {
    std::string value(trim_ws(raw_value));
    // A value that is not UTF-8 counts as if its field were absent, so an earlier valid one of the
    // same name stands.
    if (!core::valid_utf8(value)) return;
    // When a field repeats, its last value wins, except reported-domain, which collects them all
    // in order.
    if (n == "feedback-type") type = std::move(value);
    else if (n == "auth-failure") auth = std::move(value);
    else if (n == "delivery-result") delivery = std::move(value);
    else if (n == "user-agent") f.user_agent = std::move(value);
    else if (n == "reporting-mta") f.reporting_mta = std::move(value);
    else if (n == "source-ip") source = std::move(value);
    else if (n == "reported-domain") f.reported_domains.push_back(std::move(value));
    else if (n == "original-mail-from") f.original_mail_from = std::move(value);
    else if (n == "original-rcpt-to") f.original_rcpt_to = std::move(value);
    else if (n == "dkim-domain") f.dkim_domain = std::move(value);
    else if (n == "dkim-selector") f.dkim_selector = std::move(value);
    else if (n == "arrival-date") arrival = std::move(value);
    else if (n == "incidents") incidents = std::move(value);
  });
  if (!type) throw ParseError("MissingFeedbackType");
  const std::string t = lower(*type);
  // The type is required and must be known; the optional fields below keep their defaults when
  // their word is not recognised.
  if (t == "abuse") f.feedback_type = FeedbackType::Abuse;
  else if (t == "auth-failure") f.feedback_type = FeedbackType::AuthFailure;
  else if (t == "fraud") f.feedback_type = FeedbackType::Fraud;
  else if (t == "not-spam") f.feedback_type = FeedbackType::NotSpam;
  else if (t == "other") f.feedback_type = FeedbackType::Other;
  else if (t == "virus") f.feedback_type = FeedbackType::Virus;
  else throw ParseError("UnknownFeedbackType(" + core::quoted(*type) + ")");
  if (auth) {
    const std::string a = lower(*auth);
    if (a == "adsp") f.auth_failure = AuthFailure::Adsp;
    else if (a == "bodyhash") f.auth_failure = AuthFailure::Bodyhash;
    else if (a == "revoked") f.auth_failure = AuthFailure::Revoked;
    else if (a == "signature") f.auth_failure = AuthFailure::Signature;
    else if (a == "spf") f.auth_failure = AuthFailure::Spf;
    else if (a == "dmarc") f.auth_failure = AuthFailure::Dmarc;
  }
  if (delivery) {
    const std::string d = lower(*delivery);
    if (d == "delivered") f.delivery_result = DeliveryResult::Delivered;
    else if (d == "spam") f.delivery_result = DeliveryResult::Spam;
    else if (d == "policy") f.delivery_result = DeliveryResult::Policy;
    else if (d == "reject") f.delivery_result = DeliveryResult::Reject;
    else if (d == "other") f.delivery_result = DeliveryResult::Other;
  }
  // "dns; mx.example.com" becomes "mx.example.com". The prefix is matched in lower case only;
  // other values stay whole.
  if (f.reporting_mta && f.reporting_mta->rfind("dns;", 0) == 0)
    f.reporting_mta = std::string(trim_ws(std::string_view(*f.reporting_mta).substr(4)));
  if (source) f.source_ip = ip_text(std::string_view(*source).substr(0, source->find_first_of(" \t")));
  if (arrival) f.arrival_date = date_of(*arrival);
  if (incidents) {
    // A count that does not parse or exceeds 32 bits, such as 4294967296, is ignored rather than
    // failing the report.
    auto n = core::parse_u64(*incidents);
    if (n && *n <= UINT32_MAX) f.incidents = static_cast<uint32_t>(*n);
  }
  return f;
}

FeedbackFields read_feedback(std::string_view raw, const Limits& limits) {
  auto msg = mime::Message::parse(raw, limits);
  if (!msg) throw ParseError("Mime(\"the message cannot be parsed\")");
  // The first feedback-report leaf in document order decides: if it throws, no later part is
  // tried.
  for (const mime::Part& part : msg->parts()) {
    if (!part.leaf || part.type != "message" || part.subtype != "feedback-report") continue;
    auto body = msg->content(part, limits.max_document);
    if (!body) throw ParseError("TooLarge");
    return read_feedback_fields(*body);
  }
  throw ParseError("NoFeedbackReport");
}

}  // namespace tolvin::reports::parser
