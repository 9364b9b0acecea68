/*
 * Builds the mail that tells a sender that a message could not be delivered, as a multipart/report
 * text with CRLF line ends. build_dsn puts it together: it flattens the remote reply with
 * flat_reply, formats the time with dsn_date and strips control characters from the values it
 * places on single lines. enhanced_status and header_block run before it, in the callers, which
 * pass their results in as the record's status and the optional header block. The functions work
 * on their arguments alone and share no state.
 */
#include "tolvin/queue/dsn.hpp"

#include <vector>

#include "tolvin/core/text.hpp"

namespace tolvin::queue {
namespace {

bool is_code(std::string_view t) {
  size_t d1 = t.find('.');
  if (d1 == std::string_view::npos) return false;
  size_t d2 = t.find('.', d1 + 1);
  if (d2 == std::string_view::npos || t.find('.', d2 + 1) != std::string_view::npos) return false;
  std::string_view a = t.substr(0, d1), b = t.substr(d1 + 1, d2 - d1 - 1), c = t.substr(d2 + 1);
  auto digits = [](std::string_view s) {
    if (s.empty() || s.size() > 3) return false;
    for (char ch : s)
      if (ch < '0' || ch > '9') return false;
    return true;
  };
  return (a == "2" || a == "4" || a == "5") && digits(b) && digits(c);
}

// Splits at Unicode white space, "," and ";"; empty tokens kept.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0, i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    size_t len = core::utf8_next(s, i, &cp);
    // A length of zero means that no character could be read at i. The byte stays in the current
    // token and is stepped over, or the loop would stand still.
    if (len == 0) {
      ++i;
      continue;
    }
    if (cp == ',' || cp == ';' || core::is_white_space(cp)) {
      out.push_back(s.substr(start, i - start));
      start = i + len;
    }
    i += len;
  }
  // What follows the last separator, empty if the text is empty or ends in one, so the result
  // holds at least one token.
  out.push_back(s.substr(start));
  return out;
}

// The text without trailing Unicode white space.
std::string_view trim_end(std::string_view s) {
  std::string_view t = core::trim_unicode_ws(s);
  if (t.empty()) return t;
  // trim_unicode_ws cuts both ends; counting from the start of s to the end of t puts the leading
  // white space back. This relies on t being a view into s.
  return s.substr(0, static_cast<size_t>(t.data() - s.data()) + t.size());
}

// s[max] is the first byte to be dropped. If it continues a character, the cut moves back to that
// character's lead byte: with max 500 and a three-byte character starting at 499, the result ends
// at 499.
std::string_view cut_utf8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

// Tab, CR and LF go too, so a value cannot start a new line in the message. Bytes from 0x80 up
// stay, which keeps UTF-8 text whole.
std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    out += c;
  }
  return out;
}

// The first code from the left wins, a whole token being tried before its hyphenated pieces. In
// "550-5.1.1 No such user" the first token fails as a whole, then "550" fails and "5.1.1" is
// returned. The expired flag matters only when the reply holds no code.
std::string enhanced_status(std::string_view reply, bool expired) {
  for (std::string_view tok : tokens(reply)) {
    if (is_code(tok)) return std::string(tok);
    size_t start = 0;
    for (;;) {
      size_t dash = tok.find('-', start);
      std::string_view piece = tok.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
      if (is_code(piece)) return std::string(piece);
      if (dash == std::string_view::npos) break;
      start = dash + 1;
    }
  }
  return expired ? "5.4.7" : "5.0.0";
}

// Joins the lines with "; ": "550-5.1.1 No such user\r\n550 5.1.1 Try again\r\n" becomes
// "550-5.1.1 No such user; 550 5.1.1 Try again". Lines that are blank after trimming add no
// separator, and white space at the start of a line is kept.
std::string flat_reply(std::string_view reply) {
  std::string out;
  size_t start = 0;
  while (start < reply.size()) {
    size_t nl = reply.find('\n', start);
    std::string_view line = reply.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // No CR survives: one before the line feed goes with it, a bare one is dropped.
    std::string clean;
    for (char c : line)
      if (c != '\r') clean += c;
    std::string_view kept = trim_end(clean);
    if (!kept.empty()) {
      if (!out.empty()) out += "; ";
      out += kept;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::string(cut_utf8(out, 500));
}

// Keeps the line end of the last header but not the empty line: for "A: b\r\n\r\nbody" p is 4 and
// six bytes come back. Without an empty line the text from its start counts as headers. The
// 8192-byte limit may cut inside a line; build_dsn then adds the missing line end.
std::string header_block(std::string_view m) {
  constexpr size_t kMax = 8192;
  if (m.size() >= 4) {
    size_t p = m.find("\r\n\r\n");
    if (p != std::string_view::npos) return std::string(m.substr(0, std::min(p + 2, kMax)));
  }
  size_t p = m.find("\n\n");
  if (p != std::string_view::npos) return std::string(m.substr(0, std::min(p + 1, kMax)));
  return std::string(m.substr(0, std::min(m.size(), kMax)));
}

// Traced for 951782400: days is 11016, and 11016 % 7 is 5, "Tue". The steps below give y 1999, doy
// 365 and mp 11, hence day 29 of month 2, and y goes up to 2000: "Tue, 29 Feb 2000 00:00:00
// +0000".
std::string dsn_date(uint64_t now) {
  // Day 0 is 1 January 1970, a Thursday, so the table has to start there.
  static const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const uint64_t days = now / 86400;
  const uint64_t secs = now % 86400;
  // Civil from days (proleptic Gregorian).
  const int64_t z = static_cast<int64_t>(days) + 719468;
  // z counts days from 1 March of year 0. Starting years in March puts the leap day last, so month
  // starts follow one formula; 146097 is the length of a 400-year cycle in days.
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so their calendar year is one higher.
  if (m <= 2) ++y;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02lld %s %lld %02llu:%02llu:%02llu +0000", kDays[days % 7],
                static_cast<long long>(d), kMonths[m - 1], static_cast<long long>(y),
                static_cast<unsigned long long>(secs / 3600), static_cast<unsigned long long>(secs / 60 % 60),
                static_cast<unsigned long long>(secs % 60));
  return buf;
}

std::string build_dsn(std::string_view host_in, const DsnDue& rec, const std::optional<std::string>& block,
                      uint64_t now) {
  const std::string host = without_controls(host_in);
  const std::string sender = without_controls(rec.entry.sender);
  const std::string qid = without_controls(rec.entry.qid);
  const std::string status = without_controls(rec.status);
  const std::string mta = without_controls(rec.remote_mta);
  // flat_reply has to run first: it needs the line feeds to find the lines, and without_controls
  // would remove them and run the lines together.
  const std::string flat = without_controls(flat_reply(rec.reply));
  const std::string date = dsn_date(now);
  // The boundary stands inside quotes and on lines of its own, so only ASCII letters, digits and
  // hyphens of the queue id go into it.
  std::string boundary = "=_vrm_dsn_";
  for (char c : rec.entry.qid)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') boundary += c;

  std::string out;
  out.reserve(2048);
  auto line = [&](std::string_view s) {
    out += s;
    out += "\r\n";
  };
  line("From: MAILER-DAEMON@" + host);
  line("To: " + sender);
  line("Subject: Undelivered Mail Returned to Sender");
  line("Date: " + date);
  line("Message-ID: <dsn-" + qid + "-" + std::to_string(now) + "@" + host + ">");
  line("Auto-Submitted: auto-replied");
  line("MIME-Version: 1.0");
  line("Content-Type: multipart/report; report-type=delivery-status;");
  line("\tboundary=\"" + boundary + "\"");
  line("");
  line("This is a MIME-encapsulated message.");
  line("");
  line("--" + boundary);
  line("Content-Type: text/plain; charset=utf-8");
  line("");
  line("This is the mail system at host " + host + ".");
  line("");
  line("I'm sorry to have to inform you that your message could not");
  line("be delivered to one or more recipients.");
  line("");
  for (const auto& r : rec.entry.rcpts) line("<" + without_controls(r) + ">: " + (rec.reply.empty() ? std::string("delivery failed") : flat));
  line("");
  line("--" + boundary);
  line("Content-Type: message/delivery-status");
  line("");
  line("Reporting-MTA: dns; " + host);
  line("Arrival-Date: " + date);
  line("");
  // Each recipient gets its own group of fields, closed by an empty line that parts it from the
  // next group.
  for (const auto& r : rec.entry.rcpts) {
    line("Final-Recipient: rfc822; " + without_controls(r));
    line("Action: failed");
    line("Status: " + status);
    if (!rec.remote_mta.empty()) line("Remote-MTA: dns; " + mta);
    if (!rec.reply.empty()) line("Diagnostic-Code: smtp; " + flat);
    line("");
  }
  if (block) {
    line("--" + boundary);
    line("Content-Type: text/rfc822-headers");
    line("");
    // The block goes in with its control characters, since its line breaks are what separates the
    // headers. A line end is added if the last one is missing, so that the boundary below starts
    // on a new line.
    out += *block;
    if (block->empty() || block->back() != '\n') out += "\r\n";
    out += "\r\n";
  }
  line("--" + boundary + "--");
  return out;
}

}  // namespace tolvin::queue
