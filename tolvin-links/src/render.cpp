// The terminal text of links: listing lines, the detail and the audit.
// Widths count characters, not bytes.
#include <fmt/format.h>
#include <unicode/uchar.h>

#include "tolvin/core/text.hpp"
#include "tolvin/links/ops.hpp"

namespace tolvin::links {

// Eight bytes make 16 hex digits, the width of the LINK column.
std::string LinkView::short_id() const {
  return core::hex(std::string_view(reinterpret_cast<const char*>(id.data()), 8));
}

namespace ops {

namespace {

constexpr std::string_view kDash = "\xE2\x80\x94";  // em dash

// The first n characters.
std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    char32_t cp = 0;
    const size_t len = core::utf8_next(s, i, &cp);
    // A length of 0 means a malformed sequence; stepping one byte keeps the loop moving and counts
    // that byte as a character.
    i += len == 0 ? 1 : len;
  }
  return std::string(s.substr(0, i));
}

std::string id_hex(const LinkId& id) {
  return core::hex(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

// Gives "3/10" with a cap and "3/-" without one.
std::string downloads_column(const LinkRecord& r) {
  return r.max_downloads ? fmt::format("{}/{}", r.downloads, *r.max_downloads) : fmt::format("{}/-", r.downloads);
}

}  // namespace

std::string iso8601(int64_t ms) {
  constexpr int64_t kDay = 86'400'000;
  int64_t days = ms / kDay;
  int64_t rem = ms % kDay;
  // Division truncates towards zero, so times before 1970 need a borrow: -1 ms gives day 0 and
  // remainder -1, which become day -1 and 86'399'999, printed as 1969-12-31T23:59:59Z.
  if (rem < 0) {
    rem += kDay;
    --days;
  }
  // Days since 1970-01-01 to the proleptic Gregorian calendar.
  const int64_t z = days + 719'468;
  // The shifted count starts on 1 March of year 0, which puts the leap day last in each year. An
  // era is 400 years; the subtraction for negative z makes the division round down. For
  // 1970-01-01, z is 719'468, era 4, doe 135'080, yoe 369 and doy 306.
  const int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const int64_t doe = z - era * 146'097;
  const int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March here, so doy 306 gives mp 10 and day 1. January and February, mp 10
  // and 11, belong to the following calendar year, hence the 1 added below: 369 + 1600 + 1 = 1970.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  const int64_t secs = rem / 1000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, secs / 3600, secs / 60 % 60, secs % 60);
}

// Record text passes through here before it reaches the terminal, so that control bytes in a
// filename cannot move the cursor or change colours. At most 120 characters are kept; dropped ones
// do not count towards that.
std::string safe(std::string_view text) {
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < text.size() && kept < 120;) {
    char32_t cp = 0;
    const size_t len = core::utf8_next(text, i, &cp);
    if (len == 0) {
      // One malformed byte becomes one replacement character, and decoding resumes at the next
      // byte.
      ++i;
      out += "\xEF\xBF\xBD";
      ++kept;
      continue;
    }
    const std::string_view ch = text.substr(i, len);
    i += len;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) continue;
    // Format characters include the bidirectional overrides and zero-width marks, which could make
    // a name display differently from its content.
    if (u_charType(static_cast<UChar32>(cp)) == U_FORMAT_CHAR) continue;
    out += ch;
    ++kept;
  }
  return out;
}

// The widths must match those in render_row. FILE comes last and unpadded because its length
// varies.
std::string list_header() {
  return fmt::format("{}  {}  {}  {} {}  {}  FILE", core::pad_end("LINK", 16), core::pad_end("CREATED", 20),
                     core::pad_end("EXPIRES", 20), core::pad_end("STATE", 9), core::pad_start("DOWNLOADS", 9),
                     core::pad_start("SIZE", 10));
}

// 20 is the length of an iso8601 time with a four-digit year, and 9 that of the longest state
// names, "exhausted" and "reclaimed".
std::string render_row(const LinkView& v) {
  const LinkRecord& r = v.record;
  return fmt::format("{}  {}  {}  {} {}  {}  {}", core::pad_end(v.short_id(), 16),
                     core::pad_end(iso8601(r.created_ms), 20), core::pad_end(iso8601(r.expires_ms), 20),
                     core::pad_end(state_name(v.state), 9), core::pad_start(downloads_column(r), 9),
                     core::pad_start(std::to_string(r.size), 10), safe(r.filename));
}

// Prints all 64 digits of the id, unlike the listing. Optional fields either get their own line or
// a phrase saying that the value is unknown or absent.
std::string render_detail(const LinkView& v) {
  const LinkRecord& r = v.record;
  std::string out;
  auto line = [&](const std::string& s) { out += s + "\n"; };
  line("link       " + id_hex(v.id));
  line("           (the sha256 of the token: it names the link and is NOT a URL)");
  line(fmt::format("state      {}", state_name(v.state)));
  line("tenant     " + safe(r.tenant));
  line("owner      " + safe(r.owner));
  line("file       " + safe(r.filename));
  line(fmt::format("type       {} ({} bytes)", safe(r.content_type), r.size));
  line("blob       " + safe(r.blob_sha_hex));
  line("created    " + iso8601(r.created_ms));
  line("expires    " + iso8601(r.expires_ms));
  line(fmt::format("downloads  {}{}", r.downloads,
                   r.max_downloads ? fmt::format(" of {}", *r.max_downloads) : std::string(" (no cap)")));
  // Only the presence of a password is shown; the stored hash is never printed.
  if (r.password_phc)
    line(fmt::format("password   yes {} the URL alone is not enough; the sender shared a secret out of band", kDash));
  if (r.revoked) line("revoked    " + (r.revoked_ms ? iso8601(*r.revoked_ms) : std::string("yes, when unknown")));
  if (r.reclaimed_ms)
    line(fmt::format("reclaimed  {} {} THE BYTES ARE GONE; the record survives so the URL still 410s",
                     iso8601(*r.reclaimed_ms), kDash));
  if (!r.av) {
    line("malware    not scanned (no verdict is cached for this link)");
  } else {
    const AvVerdict& av = *r.av;
    line(fmt::format("malware    {}{} {} {} at {}", safe(av.state),
                     av.signature ? " (" + safe(*av.signature) + ")" : std::string(), kDash,
                     av.engine.empty() ? std::string("unknown engine") : safe(av.engine), iso8601(av.scanned_ms)));
    line("           signatures " + (av.signatures
                                         ? std::to_string(*av.signatures)
                                         : std::string("unknown (so the verdict is re-taken on every fetch)")));
  }
  return out;
}

// The file and owner lines come from the view, the attempts from the rows in the order given. With
// no rows the result ends after a single sentence, without a table header.
std::string render_audit(const LinkView& v, const std::vector<AuditRow>& rows) {
  std::string out = "link       " + id_hex(v.id) + "\nfile       " + safe(v.record.filename) + "\nowner      " +
                    safe(v.record.owner) + "\n\n";
  if (rows.empty()) return out + "no download attempts recorded for this link\n";
  out += fmt::format("{} {} {} PEER / AGENT\n", core::pad_end("WHEN (UTC)", 22), core::pad_end("BYTES", 10),
                     core::pad_end("OUTCOME", 18));
  // The widths 22, 10 and 18 repeat those of the header. The agent is cleaned first and then cut,
  // so its 60 characters are counted on the text that is displayed.
  for (const AuditRow& row : rows)
    out += fmt::format("{} {} {} {} {}\n", core::pad_end(iso8601(row.at_ms), 22),
                       core::pad_end(std::to_string(row.bytes), 10), core::pad_end(safe(row.outcome), 18),
                       safe(row.peer), first_chars(safe(row.user_agent), 60));
  out += fmt::format(
      "\n{} attempt{}. The peer is the SOCKET address; behind a proxy that is the proxy, because a forwarded header "
      "is written by the downloader.\n",
      rows.size(), rows.size() == 1 ? "" : "s");
  return out;
}

}  // namespace ops

}  // namespace tolvin::links
