/*
 * Reads iCalendar or vCard text into component trees and answers lookups on them. Folded physical
 * lines are first joined into logical ones; parse then cuts each into name, parameters and value
 * and keeps a stack of open components, which BEGIN pushes and END pops into the parent or the
 * roots. Any error is thrown as IcalError and no partial tree is returned. The lookups hand out
 * pointers and views into the tree, which hold only while it stays alive and unchanged.
 */
#include <utility>

#include "tolvin/core/text.hpp"
#include "tolvin/ical/ical.hpp"

namespace tolvin::ical {

namespace {

using sv = std::string_view;

// Touches only a-z, whatever the locale, so the bytes of multi-byte UTF-8 characters pass through
// unchanged.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string debug_optional(const std::optional<std::string>& v) {
  return v ? "Some(" + core::quoted(*v) + ")" : "None";
}

std::string debug_text(IcalError::Kind kind, const std::optional<std::string>& expected, const std::string& found,
                       const std::string& value) {
  switch (kind) {
    case IcalError::Kind::Mismatched:
      return "Mismatched { expected: " + debug_optional(expected) + ", found: " + core::quoted(found) + " }";
    case IcalError::Kind::Unterminated: return "Unterminated(" + core::quoted(value) + ")";
    case IcalError::Kind::PropertyOutsideComponent: return "PropertyOutsideComponent(" + core::quoted(value) + ")";
    case IcalError::Kind::MalformedLine: return "MalformedLine(" + core::quoted(value) + ")";
    case IcalError::Kind::LimitExceeded: return "LimitExceeded(" + core::quoted(value) + ")";
    case IcalError::Kind::UnexpectedRoot:
      return "UnexpectedRoot { expected: " + core::quoted(expected.value_or("")) + ", found: " + core::quoted(found) +
             " }";
    case IcalError::Kind::Empty: return "Empty";
  }
  return "Empty";
}

// The logical lines of the text: breaks at LF, CR and CR LF; a physical line
// beginning with a space or tab continues the one before, unless it would
// take it past the line limit (then it is dropped).
std::vector<std::string> logical_lines(sv text) {
  std::vector<std::string> out;
  std::string current;
  bool first = true;
  size_t i = 0;
  for (;;) {
    size_t brk = text.find_first_of("\r\n", i);
    sv line = text.substr(i, brk == sv::npos ? sv::npos : brk - i);
    // The first physical line has nothing to continue, so it is taken as it stands even if it
    // begins with a space.
    if (first) {
      current.assign(line);
      first = false;
    } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      // Only the one folding character goes: "SUMMARY:ab" followed by " cd" becomes
      // "SUMMARY:abcd". A piece that does not fit is dropped alone, and a later, shorter one may
      // still be appended.
      if (current.size() + (line.size() - 1) <= kMaxLineBytes) current.append(line.substr(1));
    } else {
      out.push_back(std::move(current));
      current.assign(line);
    }
    if (brk == sv::npos) break;
    i = brk + 1;
    // CR LF must count as one break. Taken as two, it would put an empty line in between, and a
    // following continuation would attach to that instead of the real line.
    if (text[brk] == '\r' && i < text.size() && text[i] == '\n') ++i;
  }
  out.push_back(std::move(current));
  return out;
}

// Shortens a line for the error text to at most 120 bytes plus an ellipsis. The cut moves back off
// UTF-8 continuation bytes: if byte 120 is the second of a two-byte character, 119 bytes are kept
// and the character is left out whole.
std::string malformed_text(sv line) {
  if (line.size() <= 120) return std::string(line);
  size_t cut = 120;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return std::string(line.substr(0, cut)) + "\xE2\x80\xA6";
}

// Strips one enclosing pair of quotes after trimming; white space inside the quotes stays, and a
// lone quote character is left as it is.
std::string unquoted(sv value) {
  sv v = trim(value);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

}  // namespace

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upper(c);
  return out;
}

std::string_view trim(std::string_view text) { return core::trim_unicode_ws(text); }

// The base class is initialised before the members, so the message is built from the arguments
// before they are moved away.
IcalError::IcalError(Kind kind, std::optional<std::string> expected, std::string found, std::string value)
    : tolvin::Error(debug_text(kind, expected, found, value)),
      kind_(kind),
      expected_(std::move(expected)),
      found_(std::move(found)),
      value_(std::move(value)) {}

IcalError IcalError::mismatched(std::optional<std::string> expected, std::string found) {
  return IcalError(Kind::Mismatched, std::move(expected), std::move(found), {});
}
IcalError IcalError::unterminated(std::string name) { return IcalError(Kind::Unterminated, {}, {}, std::move(name)); }
IcalError IcalError::property_outside_component(std::string name) {
  return IcalError(Kind::PropertyOutsideComponent, {}, {}, std::move(name));
}
IcalError IcalError::malformed_line(std::string text) { return IcalError(Kind::MalformedLine, {}, {}, std::move(text)); }
IcalError IcalError::limit_exceeded(std::string label) {
  return IcalError(Kind::LimitExceeded, {}, {}, std::move(label));
}
IcalError IcalError::unexpected_root(std::string expected, std::string found) {
  return IcalError(Kind::UnexpectedRoot, std::move(expected), std::move(found), {});
}
IcalError IcalError::empty() { return IcalError(Kind::Empty, {}, {}, {}); }

std::optional<std::string_view> Property::param(std::string_view name) const {
  for (const Param& p : params) {
    if (!equals_ascii_ci(p.name, name)) continue;
    if (p.values.empty()) return std::nullopt;
    return std::string_view(p.values.front());
  }
  return std::nullopt;
}

const Property* Component::get(std::string_view name) const {
  for (const Property& p : properties)
    if (equals_ascii_ci(p.name, name)) return &p;
  return nullptr;
}

std::optional<std::string_view> Component::value(std::string_view name) const {
  const Property* p = get(name);
  if (!p) return std::nullopt;
  return std::string_view(p->value);
}

// A UID property with an empty value still counts as found and ends the search.
std::optional<std::string_view> Component::uid() const {
  if (auto v = value("UID")) return v;
  for (const Component& c : children)
    if (auto v = c.uid()) return v;
  return std::nullopt;
}

// Splitting a;"b;c";d at semicolons gives a, "b;c" and d. After an unpaired quote the rest of the
// text is one piece. An empty text yields one empty piece, which is what keeps Param::values from
// being empty after parsing.
std::vector<std::string_view> split_unquoted(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      quoted = !quoted;
    } else if (text[i] == separator && !quoted) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(text.substr(start));
  return out;
}

// Empty pieces are kept: "a,,b" at commas gives "a", "" and "b", and an empty text gives one empty
// piece.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::vector<Component> parse(std::string_view text) {
  // A leading UTF-8 byte order mark is not white space to trim, so left in place it would become
  // part of the first name and hide its BEGIN.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<Component> roots;
  std::vector<Component> open;
  size_t begins = 0;
  for (const std::string& stored : logical_lines(text)) {
    const sv line = stored;
    if (trim(line).empty()) continue;
    // Joining never pushes a line past the limit, so this catches a single physical line that is
    // too long by itself.
    if (line.size() > kMaxLineBytes) throw IcalError::limit_exceeded("line length");

    // Finds the first colon outside quotes and the first such semicolon before it. In
    // ATTENDEE;CN="a:b;c":mailto:x the semicolon is at 8 and the value is mailto:x; the scan stops
    // at that colon, so quotes and separators in the value play no part. A quote left open before
    // the colon hides it, and the line is malformed.
    bool quoted = false;
    size_t semi = sv::npos, colon = sv::npos;
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && c == ';' && semi == sv::npos) {
        semi = i;
      } else if (!quoted && c == ':') {
        colon = i;
        break;
      }
    }
    if (colon == sv::npos) throw IcalError::malformed_line(malformed_text(line));

    const sv name_part = line.substr(0, semi == sv::npos ? colon : semi);
    const sv param_part = semi == sv::npos ? sv() : line.substr(semi + 1, colon - semi - 1);
    const sv value = line.substr(colon + 1);

    Property prop;
    const size_t dot = name_part.find('.');
    // "item1.TEL" has the group "item1" and the name "TEL"; with a leading dot there is no group
    // and the dot stays in the name.
    if (dot != sv::npos && dot > 0) {
      prop.group = std::string(name_part.substr(0, dot));
      prop.name = std::string(trim(name_part.substr(dot + 1)));
    } else {
      prop.name = std::string(trim(name_part));
    }

    if (!param_part.empty()) {
      for (sv piece : split_unquoted(param_part, ';')) {
        // Blank pieces, as from a doubled semicolon, are skipped and do not count towards the
        // parameter limit.
        if (trim(piece).empty()) continue;
        if (prop.params.size() == kMaxParams) throw IcalError::limit_exceeded("parameter count");
        const size_t eq = piece.find('=');
        Param param;
        param.name = std::string(trim(piece.substr(0, eq)));
        // A parameter without "=" has its whole piece as the name and gets a single empty value.
        const sv values = eq == sv::npos ? sv() : piece.substr(eq + 1);
        // Quotes must survive the split and go only afterwards: "a,b",c gives the two values a,b
        // and c.
        for (sv v : split_unquoted(values, ',')) param.values.push_back(unquoted(v));
        prop.params.push_back(std::move(param));
      }
    }

    // BEGIN and END are recognised after the group is taken off, and their parameters are ignored.
    if (equals_ascii_ci(prop.name, "END")) {
      std::string found = ascii_upper(trim(value));
      if (open.empty()) throw IcalError::mismatched(std::nullopt, std::move(found));
      // The component leaves the stack first, so that the new top is its parent; with nothing left
      // open it is a root. Attaching at END means a component is moved only once its own children
      // are complete.
      Component closed = std::move(open.back());
      open.pop_back();
      if (!equals_ascii_ci(closed.name, found)) throw IcalError::mismatched(std::move(closed.name), std::move(found));
      (open.empty() ? roots : open.back().children).push_back(std::move(closed));
    } else if (equals_ascii_ci(prop.name, "BEGIN")) {
      if (open.size() == kMaxDepth) throw IcalError::limit_exceeded("nesting depth");
      // Counts every BEGIN in the text, across all roots, whereas the property limit below applies
      // to each component separately.
      if (++begins > kMaxComponents) throw IcalError::limit_exceeded("component count");
      Component c;
      c.name = ascii_upper(trim(value));
      open.push_back(std::move(c));
    } else {
      if (open.empty()) throw IcalError::property_outside_component(std::move(prop.name));
      if (open.back().properties.size() == kMaxProperties) throw IcalError::limit_exceeded("property count");
      prop.value = std::string(value);
      open.back().properties.push_back(std::move(prop));
    }
  }
  // Names the innermost open component: a text that stops inside a VEVENT of a VCALENDAR reports
  // VEVENT.
  if (!open.empty()) throw IcalError::unterminated(std::move(open.back().name));
  if (roots.empty()) throw IcalError::empty();
  return roots;
}

namespace {
// The whole text is parsed before any root is checked, so a syntax error anywhere is reported
// ahead of a wrong root.
std::vector<Component> parse_rooted(std::string_view text, std::string_view expected) {
  std::vector<Component> roots = parse(text);
  for (const Component& root : roots)
    if (!equals_ascii_ci(root.name, expected)) throw IcalError::unexpected_root(std::string(expected), root.name);
  return roots;
}
}  // namespace

std::vector<Component> parse_icalendar(std::string_view text) { return parse_rooted(text, "VCALENDAR"); }
std::vector<Component> parse_vcard(std::string_view text) { return parse_rooted(text, "VCARD"); }

}  // namespace tolvin::ical
