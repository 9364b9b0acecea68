#include "tolvin/backfill/fts_text.hpp"

#include <algorithm>

#include "tolvin/core/text.hpp"

namespace tolvin::backfill::fts_text {

namespace {

// Every occurrence of `from`, left to right without overlaps, becomes one space.
std::string replace_with_space(std::string_view text, std::string_view from) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (;;) {
    size_t hit = text.find(from, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at));
    out.push_back(' ');
    at = hit + from.size();
  }
  out.append(text.substr(at));
  return out;
}

// UTF-8 decoding with U+FFFD for each invalid sequence. ASCII runs are copied
// whole; an ASCII byte never belongs to a sequence, valid or not, so decoding
// only the runs between them gives the same text as decoding it all.
void append_lossy(std::string& out, std::string_view bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = at;
    while (end < bytes.size() && static_cast<unsigned char>(bytes[end]) < 0x80) ++end;
    out.append(bytes.substr(at, end - at));
    at = end;
    while (end < bytes.size() && static_cast<unsigned char>(bytes[end]) >= 0x80) ++end;
    if (end > at) out.append(tolvin::core::utf8_lossy(bytes.substr(at, end - at)));
    at = end;
  }
}

bool wanted_field(std::string_view name) {
  static constexpr std::string_view kFields[] = {"to", "cc", "from", "sender", "subject", "reply-to"};
  if (name.size() > 8) return false;
  char lower[8];
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view l(lower, name.size());
  return std::find(std::begin(kFields), std::end(kFields), l) != std::end(kFields);
}

void take_line(std::string_view line, std::string& out) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view name = tolvin::core::trim_unicode_ws(line.substr(0, colon));
  if (name.empty() || !wanted_field(name)) return;
  out.append(tolvin::core::trim_unicode_ws(line.substr(colon + 1)));
  out.push_back(' ');
}

}  // namespace

std::string searchable_text(std::string_view message) {
  // A CR LF CR LF anywhere wins over an earlier LF LF; the service splits the
  // same way, and the terms must agree with its own.
  size_t header_end = message.size();
  size_t separator = 0;
  if (size_t crlf = message.find("\r\n\r\n"); crlf != std::string_view::npos) {
    header_end = crlf;
    separator = 4;
  } else if (size_t lf = message.find("\n\n"); lf != std::string_view::npos) {
    header_end = lf;
    separator = 2;
  }

  std::string header;
  header.reserve(header_end);
  append_lossy(header, message.substr(0, header_end));
  header = replace_with_space(header, "\r\n\t");
  header = replace_with_space(header, "\r\n ");

  std::string out;
  std::string_view rest(header);
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (lf == std::string_view::npos) {
      rest = {};
    } else {
      rest.remove_prefix(lf + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    take_line(line, out);
  }

  size_t body_start = std::min(header_end + separator, message.size());
  std::string_view body = message.substr(body_start, kBodyWindow);
  out.reserve(out.size() + body.size());
  append_lossy(out, body);
  return out;
}

}  // namespace tolvin::backfill::fts_text
