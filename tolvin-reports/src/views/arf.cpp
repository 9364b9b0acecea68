/*
 * Turns a raw feedback mail into an ArfReport and answers who and which domain the complaint is
 * about. parse_feedback_report() reads the feedback fields first, then outer_facts() walks the
 * mail's parts for the message id, the date and the headers of the message complained about, and
 * project() joins the two into normalized values. The sender candidates are worked out from the
 * stored envelope on each call, and subject_domain() and summary() both take the first. Failures
 * come back as a failed Parsed result, not as an exception.
 */
#include "tolvin/reports/arf.hpp"

#include <fmt/format.h>

#include "parser/mime.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/reports/names.hpp"

namespace tolvin::reports::arf {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool has_white_space(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = core::utf8_next(s, i, &cp);
    if (n == 0) {
      // No character could be decoded here; stepping one byte keeps the loop moving.
      ++i;
      continue;
    }
    if (core::is_white_space(cp)) return true;
    i += n;
  }
  return false;
}

std::string_view trim_ascii_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The first window of a text, cut back to a character boundary.
std::string_view window(std::string_view text) {
  if (text.size() <= kHeaderWindow) return text;
  // text[cut] is the first byte left out. While it is a UTF-8 continuation byte (10xxxxxx) the cut
  // falls inside a character, so it moves back to that character's lead byte, which is then left
  // out whole.
  size_t cut = kHeaderWindow;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

const char* feedback_word(parser::FeedbackType t) {
  switch (t) {
    case parser::FeedbackType::Abuse: return "abuse";
    case parser::FeedbackType::AuthFailure: return "auth-failure";
    case parser::FeedbackType::Fraud: return "fraud";
    case parser::FeedbackType::NotSpam: return "not-spam";
    case parser::FeedbackType::Other: return "other";
    case parser::FeedbackType::Virus: return "virus";
  }
  // Reached only by a value outside the listed ones; having no default case lets the compiler warn
  // when a new one is added.
  return "other";
}

const char* auth_word(parser::AuthFailure a) {
  switch (a) {
    case parser::AuthFailure::Adsp: return "adsp";
    case parser::AuthFailure::Bodyhash: return "bodyhash";
    case parser::AuthFailure::Revoked: return "revoked";
    case parser::AuthFailure::Signature: return "signature";
    case parser::AuthFailure::Spf: return "spf";
    case parser::AuthFailure::Dmarc: return "dmarc";
    case parser::AuthFailure::Unspecified: break;
  }
  return "unspecified";
}

const char* delivery_word(parser::DeliveryResult d) {
  switch (d) {
    case parser::DeliveryResult::Delivered: return "delivered";
    case parser::DeliveryResult::Spam: return "spam";
    case parser::DeliveryResult::Policy: return "policy";
    case parser::DeliveryResult::Reject: return "reject";
    case parser::DeliveryResult::Other: return "other";
    case parser::DeliveryResult::Unspecified: break;
  }
  return "unspecified";
}

// A domain as a complaint may be filed under it, or none: the store cuts
// it to 256 bytes, so its length does not matter, but a control byte or a
// blank (a zero byte would end the key segment early) makes it no domain.
std::optional<std::string> usable_domain(std::string domain) {
  if (!is_domain_name_any_length(domain)) return std::nullopt;
  return domain;
}

}  // namespace

std::optional<std::string> owned(const std::optional<std::string>& value) {
  // A value of white space alone counts as absent; any other is returned as it came, untrimmed.
  if (!value || core::trim_unicode_ws(*value).empty()) return std::nullopt;
  return value;
}

std::optional<std::string> address_of(std::string_view text) {
  std::string_view s = core::trim_unicode_ws(text);
  // The last pair of angle brackets holds the address, so brackets in a display name do no harm:
  // "Sales <A@B>" gives "a@b". An empty "<>" is not unwrapped and fails for want of an @.
  const size_t lt = s.rfind('<'), gt = s.rfind('>');
  if (lt != std::string_view::npos && gt != std::string_view::npos && lt + 1 < gt) s = s.substr(lt + 1, gt - lt - 1);
  s = core::trim_unicode_ws(s);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  // Trimmed again because blanks may have stood inside the quotes.
  s = core::trim_unicode_ws(s);
  if (s.empty() || s.size() > kMaxAddress) return std::nullopt;
  // Exactly one @ is accepted.
  const size_t at = s.find('@');
  if (at == std::string_view::npos || s.find('@', at + 1) != std::string_view::npos) return std::nullopt;
  if (has_white_space(s)) return std::nullopt;
  return ascii_lower(s);
}

std::optional<std::string> embedded_header(std::string_view text, std::string_view name) {
  const std::string_view scan = window(text);
  std::optional<std::string> value;
  size_t lines = 0, pos = 0;
  while (pos < scan.size()) {
    size_t nl = scan.find('\n', pos);
    std::string_view line = scan.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? scan.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A blank line ends the headers, so text in the body cannot pass for a field.
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      // Folded lines join the value with one space, and those of other fields are skipped. Once
      // the value is past kUnfoldLimit, further folds are dropped.
      if (value && value->size() <= kUnfoldLimit) {
        *value += ' ';
        *value += core::trim_unicode_ws(line);
      }
      continue;
    }
    // A line that is not folded ends the value already found, so the first of several equal fields
    // counts.
    if (value) break;
    // Folded lines are not counted; lines without a colon are.
    if (++lines > kMaxHeaderLines) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view field = trim_ascii_ws(line.substr(0, colon));
    // The lengths are compared first to spare lowering names that cannot match. A field with
    // nothing after its colon gives an empty string, not nullopt.
    if (field.size() == name.size() && ascii_lower(field) == ascii_lower(name))
      value = std::string(core::trim_unicode_ws(line.substr(colon + 1)));
  }
  return value;
}

OuterFacts outer_facts(std::string_view raw) {
  OuterFacts f;
  auto msg = mime::Message::parse(raw);
  // An unreadable mail leaves the facts empty, and the report is still built from the feedback
  // fields.
  if (!msg) return f;
  f.message_id = msg->header("Message-ID");
  f.date = msg->date();
  for (const mime::Part& part : msg->parts()) {
    const bool headers = part.type == "text" && part.subtype == "rfc822-headers";
    if (headers && part.leaf && part.text) {
      // Eight bytes past the window, because the read may end inside a character. A character has
      // at most four bytes, so a torn one starts beyond the window and is never scanned.
      f.embedded = msg->text_head(part, kHeaderWindow + 8);
    } else if (headers && part.leaf) {
      if (auto bytes = msg->content_head(part, kHeaderWindow + 8)) f.embedded = core::utf8_lossy(*bytes);
    } else if (part.message) {
      if (auto bytes = msg->embedded_head(part, kHeaderWindow + 8)) f.embedded = core::utf8_lossy(*bytes);
    } else {
      continue;
    }
    // A part that gave no text does not end the search; the first that does is kept.
    if (f.embedded) break;
  }
  return f;
}

ArfReport project(const parser::FeedbackFields& r, OuterFacts facts) {
  ArfReport a;
  if (r.original_mail_from) a.envelope.original_mail_from = address_of(*r.original_mail_from);
  if (r.original_rcpt_to) a.envelope.original_rcpt_to = address_of(*r.original_rcpt_to);
  if (facts.embedded) {
    if (auto from = embedded_header(*facts.embedded, "From")) a.envelope.header_from = address_of(*from);
    if (auto rp = embedded_header(*facts.embedded, "Return-Path")) a.envelope.return_path = address_of(*rp);
  }
  a.feedback_type = feedback_word(r.feedback_type);
  a.auth_failure = auth_word(r.auth_failure);
  a.delivery_result = delivery_word(r.delivery_result);
  a.user_agent = owned(r.user_agent);
  a.reporting_mta = owned(r.reporting_mta);
  a.dkim_domain = owned(r.dkim_domain);
  a.dkim_selector = owned(r.dkim_selector);
  a.source_ip = r.source_ip;
  for (const std::string& d : r.reported_domains) {
    // Domains are lowered and trimmed, and blank ones dropped, so the first entry is one
    // subject_domain() can look at.
    std::string v = ascii_lower(core::trim_unicode_ws(d));
    if (!v.empty()) a.reported_domains.push_back(std::move(v));
  }
  a.message_id = std::move(facts.message_id);
  // Zero and negative times count as no date.
  if (r.arrival_date && *r.arrival_date > 0) a.arrival_date = r.arrival_date;
  if (facts.date && *facts.date > 0) a.message_date = facts.date;
  // A missing count and a count of 0 both become 1.
  a.incidents = std::max<uint32_t>(r.incidents.value_or(1), 1);
  a.has_embedded = facts.embedded.has_value();
  return a;
}

std::optional<std::string> ArfReport::subject_domain() const {
  if (!reported_domains.empty()) {
    std::string_view d = core::trim_unicode_ws(reported_domains.front());
    while (!d.empty() && d.front() == '.') d.remove_prefix(1);
    while (!d.empty() && d.back() == '.') d.remove_suffix(1);
    // A first domain of dots alone falls through to the sender candidates. One with other content
    // decides the result even when usable_domain() turns it down; the candidates are not tried
    // then.
    if (!d.empty()) return usable_domain(ascii_lower(d));
  }
  auto candidates = candidates_with_source();
  if (candidates.empty()) return std::nullopt;
  const std::string& address = candidates.front().first;
  // Takes what follows the last @; without an @, rfind gives npos, npos + 1 is 0 and the whole
  // text is used.
  return usable_domain(ascii_lower(std::string_view(address).substr(address.rfind('@') + 1)));
}

// The order is the precedence: envelope sender, From header, Return-Path. An address already
// listed is not repeated, so it keeps its earlier source. The recipient is never a candidate.
std::vector<Candidate> ArfReport::candidates_with_source() const {
  std::vector<Candidate> out;
  if (envelope.original_mail_from) out.emplace_back(*envelope.original_mail_from, kOriginalMailFrom);
  // An absent original_mail_from compares unequal to any present address, so the From header is
  // then listed first.
  if (envelope.header_from && envelope.header_from != envelope.original_mail_from)
    out.emplace_back(*envelope.header_from, kHeaderFrom);
  if (envelope.return_path) {
    bool seen = false;
    for (const auto& c : out) seen = seen || c.first == *envelope.return_path;
    if (!seen) out.emplace_back(*envelope.return_path, kReturnPath);
  }
  return out;
}

std::string ArfReport::summary() const {
  auto candidates = candidates_with_source();
  return fmt::format("{} complaint from {} about {} (sender {}, {} incident(s))", feedback_type,
                     user_agent.value_or("unknown reporter"), subject_domain().value_or("?"),
                     candidates.empty() ? std::string("unattributable") : candidates.front().first, incidents);
}

Parsed<ArfReport> parse_feedback_report(std::string_view raw) {
  try {
    parser::FeedbackFields fields;
    try {
      fields = parser::read_feedback(raw);
    } catch (const parser::ParseError& e) {
      return Parsed<ArfReport>::fail(e.what());
    }
    // This stands outside the inner try: whatever is thrown here, a ParseError included, gets the
    // fixed text of the outer catch.
    return Parsed<ArfReport>::ok(project(fields, outer_facts(raw)));
  } catch (...) {
    return Parsed<ArfReport>::fail("parsing panicked and was contained");
  }
}

}  // namespace tolvin::reports::arf
