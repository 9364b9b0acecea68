/*
 * Turns store records into the byte strings kept as row values and back, and checks flags and
 * append tokens against their limits. Numbers are fixed eight-byte big-endian fields, so a mailbox
 * name of free length can sit before one and still be cut out by counting from the end. The record
 * decoders answer nullopt for a value of the wrong shape, while decode_flags_value keeps what it
 * can. The validators return nothing and throw StoreError at the first thing they refuse.
 */
#include "tolvin/store/codec.hpp"

#include <cstring>

#include <fmt/format.h>

#include "bytes.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/error.hpp"

namespace tolvin::store {

using detail::get_be;
using detail::put_be64;

// The length alone says whether a date is there: 32 + 8 = 40 bytes without one, 48 with it.
std::string encode_message_meta(const Hash32& blob_id, uint64_t size, std::optional<int64_t> internal_date) {
  std::string out(reinterpret_cast<const char*>(blob_id.data()), blob_id.size());
  put_be64(out, size);
  if (internal_date) put_be64(out, static_cast<uint64_t>(*internal_date));
  return out;
}

std::optional<MessageRecord> decode_message_meta(std::string_view value) {
  // From 40 to 47 bytes the record decodes without a date; bytes past 48 are ignored.
  if (value.size() < 40) return std::nullopt;
  MessageRecord r;
  std::memcpy(r.blob_id.data(), value.data(), 32);
  r.size = get_be(value, 32, 8);
  if (value.size() >= 48) r.internal_date = static_cast<int64_t>(get_be(value, 40, 8));
  return r;
}

std::string encode_email_change(uint8_t kind, std::string_view mailbox, uint64_t uid) {
  std::string out(1, static_cast<char>(kind));
  out.append(mailbox);
  out += '\0';
  put_be64(out, uid);
  return out;
}

std::optional<ChangeValue> decode_email_change(std::string_view value) {
  // The zero byte is looked for at a fixed distance from the end, because the uid's own bytes may
  // be zero. For INBOX the value has 1 + 5 + 1 + 8 = 15 bytes: the zero is at 6 and the name is
  // the 5 bytes from 1. Ten bytes mean an empty name.
  if (value.size() < 10 || value[value.size() - 9] != '\0') return std::nullopt;
  std::string_view mailbox = value.substr(1, value.size() - 10);
  if (!detail::valid_utf8(mailbox)) return std::nullopt;
  return ChangeValue{static_cast<uint8_t>(value[0]), std::string(mailbox), get_be(value, value.size() - 8, 8)};
}

std::string encode_append_token_value(std::string_view mailbox, uint64_t uid) {
  std::string out(mailbox);
  out += '\0';
  put_be64(out, uid);
  return out;
}

std::optional<TokenTarget> decode_append_token_value(std::string_view value) {
  // No kind byte comes first here, so nine bytes are the least, again with an empty name.
  if (value.size() < 9 || value[value.size() - 9] != '\0') return std::nullopt;
  std::string_view mailbox = value.substr(0, value.size() - 9);
  if (!detail::valid_utf8(mailbox)) return std::nullopt;
  return TokenTarget{std::string(mailbox), get_be(value, value.size() - 8, 8)};
}

std::string encode_audit(AuditState state, uint64_t time) {
  std::string out(1, static_cast<char>(state));
  put_be64(out, time);
  return out;
}

std::optional<AuditRecord> decode_audit(std::string_view value) {
  if (value.size() != 9) return std::nullopt;
  auto state = static_cast<uint8_t>(value[0]);
  // Checked before the cast, so no AuditState outside 0 to 3 leaves this function.
  if (state > 3) return std::nullopt;
  return AuditRecord{static_cast<AuditState>(state), get_be(value, 1, 8)};
}

namespace {

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The IMAP atom-specials that are not white space or controls: a flag
// holding one would change the meaning of the lists the service renders.
bool atom_special(char32_t c) {
  // The backslash is refused here only past the front, since flag_ok starts after a leading one.
  return c == '(' || c == ')' || c == '{' || c == '%' || c == '*' || c == '"' || c == '\\' || c == ']';
}

bool flag_ok(std::string_view name) {
  if (name.empty() || name.size() > kMaxFlagBytes) return false;
  // A system flag is a backslash and an atom; a keyword is an atom.
  const size_t first = name.front() == '\\' ? 1 : 0;
  // A lone backslash has no atom behind it.
  if (first == name.size()) return false;
  for (size_t i = first; i < name.size();) {
    char32_t c;
    size_t n = detail::utf8_next(name, i, &c);
    // Bytes that are not UTF-8 are refused like control characters.
    if (n == 0 || is_white_space(c) || is_control(c) || atom_special(c)) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::vector<std::string> decode_flags_value(std::string_view value) {
  const std::string text = core::utf8_lossy(value);
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t n = detail::utf8_next(text, i, &cp);
    // A step of zero would keep the loop in place forever.
    if (n == 0) n = 1;
    if (is_white_space(cp)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has unspecified content, so it is emptied before the next flag is
      // gathered.
      cur.clear();
    } else {
      cur.append(text, i, n);
    }
    i += n;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

void validate_flags(const std::vector<std::string>& flags) {
  if (flags.size() > kMaxFlags) throw StoreError::invalid(fmt::format("too many flags: {} (max {})", flags.size(), kMaxFlags));
  for (const std::string& f : flags)
    if (!flag_ok(f)) throw StoreError::invalid("bad flag: " + core::quoted(f));
}

void validate_token(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenBytes)
    throw StoreError::invalid(fmt::format("append token length {} (allowed 1..={})", token.size(), kMaxTokenBytes));
  for (char ch : token) {
    auto c = static_cast<unsigned char>(ch);
    // The range leaves out the space (0x20), DEL (0x7F) and every byte of a multi-byte UTF-8
    // character.
    if (c < 0x21 || c > 0x7E) throw StoreError::invalid("append token must be printable ASCII without spaces");
  }
}

}  // namespace tolvin::store
