#include "tolvin/core/text.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/dav.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"

namespace tolvin::store::dav {

namespace {

using sv = std::string_view;

void put_escaped(std::string& out, sv text) {
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
  }
}

void put_string(std::string& out, sv text) {
  out += '"';
  put_escaped(out, text);
  out += '"';
}

sv trim(sv s) { return core::trim_unicode_ws(s); }

// The display name after its opening quote: escapes resolved, up to the
// closing quote; empty when the text ends first.
std::string read_display_name(sv rest) {
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == rest.size()) return {};
    switch (rest[i]) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default: out += rest[i];
    }
  }
  return {};
}

std::vector<std::string> read_components(sv text) {
  constexpr sv kPattern = "\"components\":[";
  size_t at = text.find(kPattern);
  if (at == sv::npos) return default_components();
  sv rest = text.substr(at + kPattern.size());
  size_t close = rest.find(']');
  if (close == sv::npos) return default_components();
  sv list = rest.substr(0, close);
  std::vector<std::string> out;
  for (;;) {
    size_t comma = list.find(',');
    sv piece = trim(list.substr(0, comma));
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == sv::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (out.empty()) return default_components();
  return out;
}

// The body of the props object, without its braces; nullopt when there is
// none or it does not end.
std::optional<sv> props_body(sv text) {
  constexpr sv kPattern = "\"props\":{";
  size_t at = text.find(kPattern);
  if (at == sv::npos) return std::nullopt;
  sv body = text.substr(at + kPattern.size());
  if (body.empty() || body.front() == '}') return std::nullopt;
  bool in_string = body.front() == '"';
  for (size_t i = 1; i < body.size(); ++i) {
    char c = body[i];
    if (c == '"') {
      in_string = !in_string;
    } else if (in_string && c == '\\') {
      ++i;
    } else if (!in_string && c == '}') {
      return body.substr(0, i);
    }
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> read_props(sv text) {
  std::vector<std::pair<std::string, std::string>> out;
  auto body = props_body(text);
  if (!body) return out;
  std::vector<sv> pieces;
  bool in_string = false;
  size_t start = 0;
  for (size_t i = 0; i < body->size(); ++i) {
    char c = (*body)[i];
    if (c == '"') {
      in_string = !in_string;
    } else if (in_string && c == '\\') {
      ++i;
    } else if (!in_string && c == ',') {
      pieces.push_back(body->substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(body->substr(std::min(start, body->size())));
  for (sv piece : pieces) {
    piece = trim(piece);
    size_t sep = piece.find("\":\"");
    if (sep == sv::npos) continue;
    sv name = piece.substr(0, sep);
    while (!name.empty() && name.front() == '"') name.remove_prefix(1);
    if (name.empty()) continue;
    sv value = piece.substr(sep + 3);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

std::optional<std::string> utf8_text(sv bytes) {
  if (!core::valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

}  // namespace

std::string_view key_word(DavKind kind) { return kind == DavKind::Calendar ? "cal" : "abook"; }

std::string_view state_name(DavKind kind) {
  return kind == DavKind::Calendar ? "CalendarEvent" : "ContactCard";
}

const std::vector<std::string>& default_components() {
  static const std::vector<std::string> kDefault{"VEVENT", "VTODO", "VJOURNAL"};
  return kDefault;
}

std::string prefix_end(std::string_view prefix) { return Keyspace::prefix_end(prefix); }

std::string hex(std::string_view bytes) { return core::hex(bytes); }

std::string etag_of(std::string_view bytes) { return hex(BlobId::for_bytes(bytes).raw().substr(0, DIGEST_SIZE)); }

std::string encode_collection_meta(std::string_view display_name, const std::vector<std::string>& components,
                                   const std::vector<std::pair<std::string, std::string>>& props) {
  std::string out = "{\"displayName\":";
  put_string(out, display_name);
  out += ",\"components\":[";
  for (size_t i = 0; i < components.size(); ++i) {
    if (i) out += ',';
    put_string(out, components[i]);
  }
  out += "],\"props\":{";
  for (size_t i = 0; i < props.size(); ++i) {
    if (i) out += ',';
    put_string(out, props[i].first);
    out += ':';
    put_string(out, props[i].second);
  }
  out += "}}";
  return out;
}

CollectionMeta decode_collection_meta(std::string_view value) {
  const std::string text = core::utf8_lossy(value);
  CollectionMeta meta;
  sv lead = text;
  for (;;) {
    char32_t cp;
    size_t n = lead.empty() ? 0 : core::utf8_next(lead, 0, &cp);
    if (n == 0 || !core::is_white_space(cp)) break;
    lead.remove_prefix(n);
  }
  if (lead.empty() || lead.front() != '{') {
    meta.display_name = text;
    meta.components = default_components();
    return meta;
  }
  constexpr sv kDisplay = "\"displayName\":\"";
  size_t at = sv(text).find(kDisplay);
  if (at != sv::npos) meta.display_name = read_display_name(sv(text).substr(at + kDisplay.size()));
  meta.components = read_components(text);
  meta.props = read_props(text);
  return meta;
}

std::optional<std::string> tail_segment(std::string_view key) {
  size_t zero = key.rfind('\0');
  if (zero == sv::npos) return std::nullopt;
  return utf8_text(key.substr(zero + 1));
}

std::optional<std::string> chunk_key_uid(std::string_view data_prefix, std::string_view key) {
  if (key.substr(0, data_prefix.size()) != data_prefix || key.size() < data_prefix.size() + 5) return std::nullopt;
  return utf8_text(key.substr(data_prefix.size(), key.size() - data_prefix.size() - 5));
}

std::vector<std::pair<std::string, std::string>> range_kv(fdb::Transaction& tx, std::string_view begin,
                                                          std::string_view end, bool snapshot) {
  return store::range_kv(tx, begin, end, kNoLimit, snapshot);
}

}  // namespace tolvin::store::dav
