#include "parser/mime.hpp"

#include <gmime/gmime.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "tolvin/core/text.hpp"

namespace tolvin::reports::mime {
namespace {

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

std::string ascii_lower(const char* s) {
  std::string out = s ? s : "";
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

GMimeObject* object_of(const Part& p) { return static_cast<GMimeObject*>(const_cast<void*>(p.object)); }

// Drains a memory stream into a string; past `max` bytes nullopt, or with
// `cut` its first max bytes.
std::optional<std::string> take(GMimeStream* mem, size_t max, bool cut = false) {
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  std::optional<std::string> out;
  if (!bytes) out.emplace();
  else if (bytes->len <= max || cut) out.emplace(reinterpret_cast<const char*>(bytes->data), std::min<size_t>(bytes->len, max));
  g_object_unref(mem);
  return out;
}

}  // namespace

std::optional<Message> Message::parse(std::string_view raw, const parser::Limits& limits) {
  if (auto why = parser::beyond_mime_limits(raw, limits)) throw parser::ParseError("mime: " + *why);
  init_once();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_object_unref(stream);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  if (!msg) return std::nullopt;

  Message m;
  m.message_ = msg;
  // Pre-order walk with an explicit stack: a part, then its children in order.
  std::vector<GMimeObject*> stack;
  if (GMimeObject* top = g_mime_message_get_mime_part(msg)) stack.push_back(top);
  while (!stack.empty()) {
    GMimeObject* obj = stack.back();
    stack.pop_back();
    Part p;
    p.object = obj;
    if (GMimeContentType* ct = g_mime_object_get_content_type(obj)) {
      p.type = ascii_lower(g_mime_content_type_get_media_type(ct));
      p.subtype = ascii_lower(g_mime_content_type_get_media_subtype(ct));
    }
    if (GMIME_IS_MULTIPART(obj)) {
      GMimeMultipart* mp = GMIME_MULTIPART(obj);
      for (int i = g_mime_multipart_get_count(mp) - 1; i >= 0; --i)
        if (GMimeObject* child = g_mime_multipart_get_part(mp, i)) stack.push_back(child);
    } else if (GMIME_IS_MESSAGE_PART(obj)) {
      p.message = true;
    } else if (GMIME_IS_PART(obj)) {
      p.leaf = true;
      p.text = GMIME_IS_TEXT_PART(obj);
      if (const char* name = g_mime_part_get_filename(GMIME_PART(obj))) p.filename = name;
    }
    m.parts_.push_back(std::move(p));
  }
  return m;
}

Message::Message(Message&& o) noexcept : message_(o.message_), parts_(std::move(o.parts_)) { o.message_ = nullptr; }

Message& Message::operator=(Message&& o) noexcept {
  if (this != &o) {
    if (message_) g_object_unref(static_cast<GMimeMessage*>(message_));
    message_ = o.message_;
    parts_ = std::move(o.parts_);
    o.message_ = nullptr;
  }
  return *this;
}

Message::~Message() {
  if (message_) g_object_unref(static_cast<GMimeMessage*>(message_));
}

namespace {

// A leaf's content decoded into a memory stream; nullptr when it cannot be.
GMimeStream* decoded(const Part& part) {
  GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(object_of(part)));
  GMimeStream* mem = g_mime_stream_mem_new();
  if (wrapper && g_mime_data_wrapper_write_to_stream(wrapper, mem) < 0) {
    g_object_unref(mem);
    return nullptr;
  }
  return mem;
}

}  // namespace

std::optional<std::string> Message::content(const Part& part, size_t max) const {
  if (!part.leaf) return std::nullopt;
  // Undecoded content larger than the cap allows cannot fit once decoded
  // either (base64 shrinks by a quarter at most; line breaks aside).
  if (GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(object_of(part))))
    if (GMimeStream* src = g_mime_data_wrapper_get_stream(wrapper)) {
      gint64 len = g_mime_stream_length(src);
      if (len > 0 && static_cast<uint64_t>(len) / 2 > max) return std::nullopt;
    }
  GMimeStream* mem = decoded(part);
  if (!mem) return std::nullopt;
  return take(mem, max);
}

std::optional<std::string> Message::content_head(const Part& part, size_t n) const {
  if (!part.leaf) return std::nullopt;
  GMimeStream* mem = decoded(part);
  if (!mem) return std::nullopt;
  return take(mem, n, true);
}

std::optional<std::string> Message::text_head(const Part& part, size_t n) const {
  if (!part.leaf || !part.text) return std::nullopt;
  char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(object_of(part)));
  if (!text) return std::string();
  std::string out(text, std::min(std::strlen(text), n));
  g_free(text);
  return out;
}

std::optional<std::string> Message::embedded_head(const Part& part, size_t n) const {
  if (!part.message) return std::nullopt;
  GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object_of(part)));
  if (!inner) return std::string();
  GMimeStream* mem = g_mime_stream_mem_new();
  if (g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, mem) < 0) {
    g_object_unref(mem);
    return std::nullopt;
  }
  return take(mem, n, true);
}

std::optional<std::string> Message::header(const char* name) const {
  const char* v = g_mime_object_get_header(GMIME_OBJECT(static_cast<GMimeMessage*>(message_)), name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<int64_t> Message::date() const {
  GDateTime* dt = g_mime_message_get_date(static_cast<GMimeMessage*>(message_));
  if (!dt) return std::nullopt;
  return static_cast<int64_t>(g_date_time_to_unix(dt));
}

}  // namespace tolvin::reports::mime

namespace tolvin::reports::parser {

std::optional<std::string> beyond_mime_limits(std::string_view raw, const Limits& limits) {
  // A header block stands at the start, after every line that begins with
  // "--" (a boundary opens a part, and a line that is none may still be
  // taken for one), and after a header block whose part carries a message
  // (message/rfc822, news or global; in a digest, a part without a type).
  // Every line of such a block up to its empty line counts, whatever it
  // holds, since the parser reads on past lines that are no header field.
  size_t header_lines = 0, header_bytes = 0, boundaries = 0;
  bool in_header = true;  // in a header block
  bool carries = false;   // a header block follows the empty line
  bool part = false;      // the block follows a "--" line
  bool typed = false;     // the block has a Content-Type field
  bool digest = false;    // a multipart/digest was declared
  std::optional<std::string> type;  // the Content-Type field being read: its media type so far
  auto end_field = [&] {
    if (!type) return;
    typed = true;
    for (const char* t : {"message/rfc822", "message/news", "message/global"})
      carries = carries || type->starts_with(t);
    digest = digest || type->starts_with("multipart/digest");
    type.reset();
  };
  auto end_block = [&] {
    end_field();
    if (part && !typed && digest) carries = true;
    part = typed = false;
  };
  for (size_t pos = 0; pos < raw.size();) {
    const size_t nl = raw.find('\n', pos);
    const size_t next = nl == std::string_view::npos ? raw.size() : nl + 1;
    std::string_view line = raw.substr(pos, next - pos);
    pos = next;
    const size_t bytes = line.size();
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool dashes = line.starts_with("--");
    if (dashes && ++boundaries > limits.max_boundary_lines)
      return fmt::format("more than {} lines that begin with \"--\", as MIME part boundaries do",
                         limits.max_boundary_lines);
    if (!in_header && !dashes) continue;
    if (in_header && line.empty()) {
      end_block();
      in_header = std::exchange(carries, false);
      continue;
    }
    if (in_header) {
      if (++header_lines > limits.max_header_lines)
        return fmt::format("more than {} lines of header fields", limits.max_header_lines);
      if ((header_bytes += bytes) > limits.max_header_bytes)
        return fmt::format("more than {} bytes of header fields", limits.max_header_bytes);
    }
    if (dashes) {
      end_block();
      in_header = part = true;
      continue;
    }
    std::string_view value = line;
    if (line.front() != ' ' && line.front() != '\t') {
      end_field();
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = line.substr(0, colon);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      if (!core::ascii_iequals(name, "content-type")) continue;
      type.emplace();
      value = line.substr(colon + 1);
    }
    // The media type in lower case without blanks, quotes or comments,
    // however the field is folded: what the parser could make of it.
    if (!type || type->size() > 64) continue;
    for (size_t i = 0, comment = 0; i < value.size() && type->size() <= 64; ++i) {
      const char c = value[i];
      if (c == '(') ++comment;
      else if (c == ')' && comment > 0) --comment;
      else if (comment == 0 && c != ' ' && c != '\t' && c != '"')
        type->push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return std::nullopt;
}

}  // namespace tolvin::reports::parser

namespace tolvin::reports::mime {

std::string extension(std::string_view filename) {
  size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(filename.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

}  // namespace tolvin::reports::mime
