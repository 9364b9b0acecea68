#include "tolvin/core/jsonrec.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "tolvin/core/text.hpp"

namespace tolvin::json {
namespace detail {
namespace {

// Nesting at which the usual Rust reader gives up; also keeps the recursive
// walks below off deep stacks.
constexpr std::size_t kMaxDepth = 127;

Token make(Kind k) {
  Token t;
  t.kind = k;
  return t;
}

Token error_token(std::string message) {
  Token t = make(Kind::error);
  t.s = std::move(message);
  return t;
}

// nlohmann's message without its "[json.exception...] parse error at ...: " prefix.
std::string syntax_description(const nlohmann::detail::exception& ex) {
  std::string_view m = ex.what();
  if (m.find("unexpected end of input") != std::string_view::npos) return "EOF while parsing a value";
  if (ex.id == 406) return "number out of range";
  if (auto p = m.find("] "); p != std::string_view::npos) m.remove_prefix(p + 2);
  if (m.starts_with("parse error")) {
    if (auto p = m.find(": "); p != std::string_view::npos) m.remove_prefix(p + 2);
  }
  return core::escape_controls(m);
}

// Collects the SAX events of one text as tokens; a syntax error ends the
// stream with an error token, so that errors met earlier in the text win.
class Collector {
 public:
  using J = nlohmann::json;
  explicit Collector(std::vector<Token>& out) : out_(out) {}

  bool null() { return push(make(Kind::null)); }
  bool boolean(bool v) {
    Token t = make(Kind::boolean);
    t.b = v;
    return push(std::move(t));
  }
  bool number_integer(J::number_integer_t v) {
    // Only texts with a minus sign get here; "-0" is a float to the Rust reader.
    if (v == 0) return number_float(-0.0, {});
    Token t = make(Kind::signed_int);
    t.i = v;
    return push(std::move(t));
  }
  bool number_unsigned(J::number_unsigned_t v) {
    Token t = make(Kind::unsigned_int);
    t.u = v;
    return push(std::move(t));
  }
  bool number_float(J::number_float_t v, const J::string_t&) {
    Token t = make(Kind::floating);
    t.f = v;
    return push(std::move(t));
  }
  bool string(J::string_t& v) {
    Token t = make(Kind::string);
    t.s = std::move(v);
    return push(std::move(t));
  }
  bool binary(J::binary_t&) { return push(error_token("invalid JSON: binary value")); }
  bool key(J::string_t& v) {
    Token t = make(Kind::key);
    t.s = std::move(v);
    return push(std::move(t));
  }
  bool start_object(std::size_t) { return open(Kind::begin_object); }
  bool end_object() { return close(Kind::end_object); }
  bool start_array(std::size_t) { return open(Kind::begin_array); }
  bool end_array() { return close(Kind::end_array); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    out_.push_back(error_token(syntax_description(ex)));
    return false;
  }

 private:
  bool push(Token t) {
    out_.push_back(std::move(t));
    return true;
  }
  bool open(Kind k) {
    if (++depth_ > kMaxDepth) {
      out_.push_back(error_token("recursion limit exceeded"));
      return false;
    }
    return push(make(k));
  }
  bool close(Kind k) {
    --depth_;
    return push(make(k));
  }

  std::vector<Token>& out_;
  std::size_t depth_ = 0;
};

template <class J>
bool tokens_of(const J& v, std::vector<Token>& out, std::size_t depth) {
  using V = nlohmann::detail::value_t;
  switch (v.type()) {
    case V::null:
    case V::discarded:
      out.push_back(make(Kind::null));
      return true;
    case V::boolean: {
      Token t = make(Kind::boolean);
      t.b = v.template get<bool>();
      out.push_back(std::move(t));
      return true;
    }
    case V::number_integer: {
      auto i = v.template get<std::int64_t>();
      Token t = make(i < 0 ? Kind::signed_int : Kind::unsigned_int);
      if (i < 0) t.i = i;
      else t.u = static_cast<std::uint64_t>(i);
      out.push_back(std::move(t));
      return true;
    }
    case V::number_unsigned: {
      Token t = make(Kind::unsigned_int);
      t.u = v.template get<std::uint64_t>();
      out.push_back(std::move(t));
      return true;
    }
    case V::number_float: {
      Token t = make(Kind::floating);
      t.f = v.template get<double>();
      out.push_back(std::move(t));
      return true;
    }
    case V::string: {
      Token t = make(Kind::string);
      t.s = v.template get_ref<const std::string&>();
      out.push_back(std::move(t));
      return true;
    }
    case V::binary:
      out.push_back(error_token("invalid type: byte array"));
      return false;
    case V::array:
    case V::object:
      break;
  }
  if (depth + 1 > kMaxDepth) {
    out.push_back(error_token("recursion limit exceeded"));
    return false;
  }
  if (v.is_array()) {
    out.push_back(make(Kind::begin_array));
    for (const auto& e : v)
      if (!tokens_of(e, out, depth + 1)) return false;
    out.push_back(make(Kind::end_array));
  } else {
    out.push_back(make(Kind::begin_object));
    for (auto it = v.begin(); it != v.end(); ++it) {
      Token k = make(Kind::key);
      k.s = it.key();
      out.push_back(std::move(k));
      if (!tokens_of(it.value(), out, depth + 1)) return false;
    }
    out.push_back(make(Kind::end_object));
  }
  return true;
}

// Shortest round-trip digits, laid out as the Rust float formatter does:
// plain notation for exponents up to 16 and down to -5, else "1.5e30".
std::string format_float(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  std::string_view exp_text = sci.substr(epos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  const int len = static_cast<int>(digits.size());
  const int kk = exp + 1;  // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - len;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string unexpected(const Token& t) {
  switch (t.kind) {
    case Kind::begin_object:
      return "map";
    case Kind::begin_array:
      return "sequence";
    case Kind::string:
      return "string " + core::quoted(t.s);
    case Kind::boolean:
      return t.b ? "boolean `true`" : "boolean `false`";
    case Kind::null:
      return "null";
    case Kind::unsigned_int:
      return fmt::format("integer `{}`", t.u);
    case Kind::signed_int:
      return fmt::format("integer `{}`", t.i);
    case Kind::floating:
      return fmt::format("floating point `{}`", format_float(t.f));
    default:
      return "end of value";
  }
}

std::string one_of(const std::string_view* names, std::size_t n) {
  if (n == 0) return "there are no variants";
  if (n == 1) return fmt::format("expected `{}`", names[0]);
  if (n == 2) return fmt::format("expected `{}` or `{}`", names[0], names[1]);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

[[noreturn]] void fail(std::string message) { throw DecodeError(std::move(message)); }

// Length of the well-formed UTF-8 prefix of s.
std::size_t utf8_valid_prefix(std::string_view s) {
  std::size_t i = 0;
  char32_t cp;
  while (i < s.size()) {
    std::size_t len = core::utf8_next(s, i, &cp);
    if (len == 0) return i;
    i += len;
  }
  return i;
}

void write_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\t':
        esc = "\\t";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\f':
        esc = "\\f";
        break;
      case '\r':
        esc = "\\r";
        break;
      default:
        if (c >= 0x20) continue;
    }
    out.append(s.substr(run, i - run));
    run = i + 1;
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  out.append(s.substr(run));
  out += '"';
}

template <class J>
void write_generic(std::string& out, const J& v) {
  using V = nlohmann::detail::value_t;
  switch (v.type()) {
    case V::null:
    case V::discarded:
      out += "null";
      return;
    case V::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case V::number_integer:
      write_signed(out, v.template get<std::int64_t>());
      return;
    case V::number_unsigned:
      write_unsigned(out, v.template get<std::uint64_t>());
      return;
    case V::number_float:
      write_float(out, v.template get<double>());
      return;
    case V::string:
      write_string(out, v.template get_ref<const std::string&>());
      return;
    case V::binary: {
      // As the Rust writer does with bytes: an array of numbers.
      out += '[';
      bool first = true;
      for (std::uint8_t byte : v.get_binary()) {
        if (!first) out += ',';
        first = false;
        write_unsigned(out, byte);
      }
      out += ']';
      return;
    }
    case V::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        write_generic(out, e);
      }
      out += ']';
      return;
    }
    case V::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        write_string(out, it.key());
        out += ':';
        write_generic(out, it.value());
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

Reader Reader::from_text(std::string_view text) {
  std::vector<Token> toks;
  // nlohmann skips a byte order mark; the record rules allow only white space.
  if (text.starts_with("\xEF\xBB\xBF")) {
    toks.push_back(error_token("expected value"));
    return Reader(std::move(toks), false);
  }
  // nlohmann's lexer takes a NUL byte for the end of the input. A raw NUL is
  // never valid JSON, so the text ends there and the NUL itself is an error.
  const std::size_t nul = text.find('\0');
  const std::string_view head = text.substr(0, nul);
  Collector c(toks);
  if (nlohmann::json::sax_parse(head.begin(), head.end(), &c, nlohmann::json::input_format_t::json,
                                /*strict=*/true, /*ignore_comments=*/false)) {
    toks.push_back(nul == std::string_view::npos ? make(Kind::end) : error_token("trailing characters"));
  }
  return Reader(std::move(toks), false);
}

Reader Reader::from_value(const nlohmann::json& value) {
  std::vector<Token> toks;
  if (tokens_of(value, toks, 0)) toks.push_back(make(Kind::end));
  return Reader(std::move(toks), true);
}

Reader Reader::from_value(const nlohmann::ordered_json& value) {
  std::vector<Token> toks;
  if (tokens_of(value, toks, 0)) toks.push_back(make(Kind::end));
  return Reader(std::move(toks), true);
}

const Token& Reader::raw() const {
  static const Token end_token;
  return pos_ < toks_.size() ? toks_[pos_] : end_token;
}

const Token& Reader::peek() {
  const Token& t = raw();
  if (t.kind == Kind::error) fail(t.s);
  return t;
}

void Reader::invalid_type(const Token& found, std::string_view expected) {
  fail(fmt::format("invalid type: {}, expected {}", unexpected(found), expected));
}

std::string Reader::read_string() {
  const Token& t = peek();
  if (t.kind != Kind::string) invalid_type(t, "a string");
  std::string s = std::move(toks_[pos_].s);
  advance();
  return s;
}

bool Reader::read_bool() {
  const Token& t = peek();
  if (t.kind != Kind::boolean) invalid_type(t, "a boolean");
  advance();
  return t.b;
}

std::uint64_t Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
  const Token& t = peek();
  if (t.kind == Kind::unsigned_int) {
    if (t.u > max) fail(fmt::format("invalid value: integer `{}`, expected {}", t.u, expected));
    advance();
    return t.u;
  }
  if (t.kind == Kind::signed_int) fail(fmt::format("invalid value: integer `{}`, expected {}", t.i, expected));
  invalid_type(t, expected);
}

std::int64_t Reader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
  const Token& t = peek();
  if (t.kind == Kind::unsigned_int) {
    if (t.u > static_cast<std::uint64_t>(max))
      fail(fmt::format("invalid value: integer `{}`, expected {}", t.u, expected));
    advance();
    return static_cast<std::int64_t>(t.u);
  }
  if (t.kind == Kind::signed_int) {
    if (t.i < min) fail(fmt::format("invalid value: integer `{}`, expected {}", t.i, expected));
    advance();
    return t.i;
  }
  invalid_type(t, expected);
}

double Reader::read_float(std::string_view expected, double max) {
  const Token& t = peek();
  double v;
  switch (t.kind) {
    case Kind::unsigned_int:
      v = static_cast<double>(t.u);
      break;
    case Kind::signed_int:
      v = static_cast<double>(t.i);
      break;
    case Kind::floating:
      v = t.f;
      break;
    default:
      invalid_type(t, expected);
  }
  // A narrower float would hold infinity, which writes as null and never
  // reads back.
  if (std::fabs(v) > max) fail(fmt::format("invalid value: floating point `{}`, expected {}", format_float(v), expected));
  advance();
  return v;
}

bool Reader::read_null() {
  if (peek().kind != Kind::null) return false;
  advance();
  return true;
}

void Reader::begin_array(std::string_view expected) {
  const Token& t = peek();
  if (t.kind != Kind::begin_array) invalid_type(t, expected);
  advance();
}

bool Reader::end_array() {
  if (peek().kind != Kind::end_array) return false;
  advance();
  return true;
}

void Reader::begin_object(std::string_view expected) {
  const Token& t = peek();
  if (t.kind != Kind::begin_object) invalid_type(t, expected);
  advance();
}

std::optional<std::string> Reader::next_key() {
  const Token& t = peek();
  if (t.kind == Kind::end_object) {
    advance();
    return std::nullopt;
  }
  std::string k = std::move(toks_[pos_].s);
  advance();
  return k;
}

void Reader::duplicate_key(std::string_view key) {
  fail(fmt::format("duplicate field `{}`", core::escape_controls(key)));
}

void Reader::skip_value() {
  std::size_t depth = 0;
  do {
    switch (peek().kind) {
      case Kind::begin_object:
      case Kind::begin_array:
        ++depth;
        break;
      case Kind::end_object:
      case Kind::end_array:
        --depth;
        break;
      default:
        break;
    }
    advance();
  } while (depth > 0);
}

std::size_t Reader::count_remaining(Kind closer) {
  std::size_t n = 0;
  while (peek().kind != closer) {
    if (peek().kind == Kind::key) advance();
    skip_value();
    ++n;
  }
  return n;
}

std::size_t Reader::read_enum(const std::string_view* names, std::size_t count) {
  auto find = [&](const std::string& s) {
    for (std::size_t i = 0; i < count; ++i)
      if (names[i] == s) return i;
    fail(fmt::format("unknown variant `{}`, {}", core::escape_controls(s), one_of(names, count)));
  };
  const Token& t = peek();
  if (t.kind == Kind::string) {
    std::size_t i = find(t.s);
    advance();
    return i;
  }
  if (t.kind != Kind::begin_object) invalid_type(t, generic_ ? "string or map" : "variant identifier");
  // The one-member object form {"Name":null}.
  advance();
  if (generic_) {
    std::size_t save = pos_;
    std::size_t members = count_remaining(Kind::end_object);
    pos_ = save;
    if (members != 1) fail("invalid value: map, expected map with a single key");
  }
  if (peek().kind != Kind::key) fail("expected value");
  std::size_t i = find(raw().s);
  advance();
  const Token& v = peek();
  if (v.kind != Kind::null) invalid_type(v, generic_ ? "unit variant" : "unit");
  advance();
  if (peek().kind != Kind::end_object) fail("expected value");
  advance();
  return i;
}

void Reader::read_record(const RecordShape& shape, void* record, MemberReader member) {
  const Token& t = peek();
  if (t.kind == Kind::begin_object) {
    advance();
    std::vector<bool> seen(shape.size);
    for (;;) {
      const Token& k = peek();
      if (k.kind == Kind::end_object) {
        advance();
        break;
      }
      std::size_t idx = shape.size;
      for (std::size_t i = 0; i < shape.size; ++i) {
        if (shape.names[i] == k.s) {
          idx = i;
          break;
        }
      }
      advance();
      if (idx == shape.size) {
        UnknownMembers* kept = shape.unknown ? shape.unknown(record) : nullptr;
        if (!kept) {
          skip_value();
          continue;
        }
        const std::string name = k.s;
        nlohmann::ordered_json value;
        read_json(value);
        bool seen_before = false;
        for (const auto& [n, _] : *kept) seen_before = seen_before || n == name;
        if (!seen_before) kept->emplace_back(name, std::move(value));
        continue;
      }
      if (seen[idx]) fail(fmt::format("duplicate field `{}`", shape.names[idx]));
      member(*this, record, idx);
      seen[idx] = true;
    }
    for (std::size_t i = 0; i < shape.size; ++i)
      if (!seen[i] && shape.required[i]) fail(fmt::format("missing field `{}`", shape.names[i]));
    return;
  }
  if (t.kind == Kind::begin_array) {
    advance();
    std::size_t n = 0;
    for (; n < shape.size && peek().kind != Kind::end_array; ++n) member(*this, record, n);
    if (peek().kind != Kind::end_array) {
      // The text reader stops at the first element too many; a parsed value
      // knows its whole length.
      if (!generic_) fail("trailing characters");
      std::size_t total = n + count_remaining(Kind::end_array);
      fail(fmt::format("invalid length {}, expected fewer elements in array", total));
    }
    advance();
    for (std::size_t i = n; i < shape.size; ++i) {
      if (shape.required[i])
        fail(fmt::format("invalid length {}, expected struct {} with {} element{}", i, shape.name, shape.size,
                         shape.size == 1 ? "" : "s"));
    }
    return;
  }
  invalid_type(t, fmt::format("struct {}", shape.name));
}

template <class J>
void Reader::build(J& out) {
  const Token& t = peek();
  switch (t.kind) {
    case Kind::null:
      out = nullptr;
      advance();
      return;
    case Kind::boolean:
      out = t.b;
      advance();
      return;
    case Kind::unsigned_int:
      out = t.u;
      advance();
      return;
    case Kind::signed_int:
      out = t.i;
      advance();
      return;
    case Kind::floating:
      out = t.f;
      advance();
      return;
    case Kind::string:
      out = std::move(toks_[pos_].s);
      advance();
      return;
    case Kind::begin_array:
      out = J::array();
      advance();
      while (!end_array()) {
        J e;
        build(e);
        out.push_back(std::move(e));
      }
      return;
    case Kind::begin_object:
      out = J::object();
      advance();
      while (auto k = next_key()) {
        J e;
        build(e);
        out[*k] = std::move(e);  // the last of two equal names wins
      }
      return;
    default:
      fail("expected value");
  }
}

void Reader::read_json(nlohmann::json& out) { build(out); }
void Reader::read_json(nlohmann::ordered_json& out) { build(out); }

void Reader::finish() {
  if (raw().kind != Kind::end) fail("trailing characters");
}

void write_unsigned(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_signed(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_float(std::string& out, double v) {
  // JSON has no NaN or infinity; the Rust writer gives null for them.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  out += format_float(v);
}

void write_string(std::string& out, std::string_view s) {
  if (utf8_valid_prefix(s) == s.size()) {
    write_escaped(out, s);
  } else {
    write_escaped(out, core::utf8_lossy(s));
  }
}

void write_json(std::string& out, const nlohmann::json& v) { write_generic(out, v); }
void write_json(std::string& out, const nlohmann::ordered_json& v) { write_generic(out, v); }

void unknown_enum_value(long long value) {
  throw std::invalid_argument(fmt::format("enumeration value {} has no JSON name", value));
}

}  // namespace detail

nlohmann::json parse(std::string_view text) {
  auto r = detail::Reader::from_text(text);
  nlohmann::json out;
  r.read_json(out);
  r.finish();
  return out;
}

nlohmann::ordered_json parse_ordered(std::string_view text) {
  auto r = detail::Reader::from_text(text);
  nlohmann::ordered_json out;
  r.read_json(out);
  r.finish();
  return out;
}

}  // namespace tolvin::json
