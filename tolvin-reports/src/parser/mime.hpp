#pragma once
// One mail message parsed with GMime, its parts flattened in document order.
// GMime stops descending at its own nesting limit, so a hostile message
// cannot exhaust the stack; the walk here is iterative.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/reports/report_parser.hpp"

namespace tolvin::reports::mime {

struct Part {
  const void* object = nullptr;  // the GMimeObject, owned by the message
  std::string type;              // media type, ASCII lower case
  std::string subtype;           // media subtype, ASCII lower case
  bool leaf = false;             // a part with content (not a multipart, not a message)
  bool text = false;             // a leaf of media type text
  bool message = false;          // an embedded message (message/rfc822 and kin)
  std::optional<std::string> filename;  // Content-Disposition filename, else Content-Type name
};

class Message {
 public:
  // nullopt when GMime cannot read the bytes as a message; a ParseError
  // when they go past the limits on header fields or parts.
  static std::optional<Message> parse(std::string_view raw, const parser::Limits& limits = parser::kLimits);
  Message(Message&&) noexcept;
  Message& operator=(Message&&) noexcept;
  ~Message();

  // Every part in document order, the message's own top part first.
  const std::vector<Part>& parts() const { return parts_; }

  // The content of a leaf with its transfer encoding undone; nullopt when it
  // would exceed `max` bytes.
  std::optional<std::string> content(const Part& part, size_t max) const;
  // The first n bytes, however long the whole is: of a leaf's content, of a
  // text leaf's content converted to UTF-8 from its charset, of an embedded
  // message written out whole (headers and body).
  std::optional<std::string> content_head(const Part& part, size_t n) const;
  std::optional<std::string> text_head(const Part& part, size_t n) const;
  std::optional<std::string> embedded_head(const Part& part, size_t n) const;

  // The value of a top-level header, nullopt when absent.
  std::optional<std::string> header(const char* name) const;
  // The Date header as Unix seconds, nullopt when absent or unreadable.
  std::optional<int64_t> date() const;

 private:
  Message() = default;
  void* message_ = nullptr;  // GMimeMessage*
  std::vector<Part> parts_;
};

// The extension of a file name after its last dot, ASCII lower case; empty
// without one.
std::string extension(std::string_view filename);

}  // namespace tolvin::reports::mime
