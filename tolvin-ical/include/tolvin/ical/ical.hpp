#pragma once
// The calendar library's content parser: iCalendar (RFC 5545) and vCard
// (RFC 6350) text as a tree of components with their properties. Lenient
// about syntax (nothing is validated against either standard), strict about
// size: every dimension of the input has a fixed limit.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/core/error.hpp"

namespace tolvin::ical {

// Whether two names are equal ignoring the case of ASCII letters only.
bool equals_ascii_ci(std::string_view a, std::string_view b);
// A copy with a-z raised to A-Z.
std::string ascii_upper(std::string_view text);
// Trims Unicode white space (the White_Space property).
std::string_view trim(std::string_view text);

inline constexpr std::size_t kMaxLineBytes = 1048576;
inline constexpr std::size_t kMaxParams = 256;
inline constexpr std::size_t kMaxProperties = 65536;
inline constexpr std::size_t kMaxDepth = 32;
inline constexpr std::size_t kMaxComponents = 65536;

// The parser's error, and that of the root checks. It has no message of its
// own: what() is its debug form, e.g. Mismatched { expected: Some("VEVENT"),
// found: "VTODO" }, Unterminated("VCALENDAR"), LimitExceeded("line length"), Empty.
class IcalError : public tolvin::Error {
 public:
  enum class Kind { Mismatched, Unterminated, PropertyOutsideComponent, MalformedLine, LimitExceeded, UnexpectedRoot, Empty };

  static IcalError mismatched(std::optional<std::string> expected, std::string found);
  static IcalError unterminated(std::string name);
  static IcalError property_outside_component(std::string name);
  static IcalError malformed_line(std::string text);
  static IcalError limit_exceeded(std::string label);
  static IcalError unexpected_root(std::string expected, std::string found);
  static IcalError empty();

  Kind kind() const noexcept { return kind_; }
  // Mismatched and UnexpectedRoot.
  const std::optional<std::string>& expected() const noexcept { return expected_; }
  const std::string& found() const noexcept { return found_; }
  // The one value of Unterminated, PropertyOutsideComponent, MalformedLine, LimitExceeded.
  const std::string& value() const noexcept { return value_; }
  std::string debug() const override { return message(); }

 private:
  IcalError(Kind kind, std::optional<std::string> expected, std::string found, std::string value);
  Kind kind_;
  std::optional<std::string> expected_;
  std::string found_;
  std::string value_;
};

struct Param {
  std::string name;
  std::vector<std::string> values;  // never empty after parsing
};

struct Property {
  std::string name;  // as written, trimmed
  std::vector<Param> params;
  std::string value;  // raw: nothing trimmed, unescaped or unquoted
  std::optional<std::string> group;

  // The first value of the first parameter of that name (ASCII case ignored).
  std::optional<std::string_view> param(std::string_view name) const;
};

// The items of a list whose names equal a name ignoring ASCII case, in order.
// The range holds its own upper-cased copy of the name.
template <class T>
class Named {
 public:
  Named(const std::vector<T>& items, std::string_view name) : items_(&items), name_(ascii_upper(name)) {}

  class iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const T* at, const T* end, const std::string* name) : at_(at), end_(end), name_(name) { skip(); }
    const T& operator*() const { return *at_; }
    const T* operator->() const { return at_; }
    iterator& operator++() {
      ++at_;
      skip();
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return at_ == o.at_; }

   private:
    void skip() {
      while (at_ != end_ && !equals_ascii_ci(at_->name, *name_)) ++at_;
    }
    const T* at_ = nullptr;
    const T* end_ = nullptr;
    const std::string* name_ = nullptr;
  };

  iterator begin() const { return {items_->data(), items_->data() + items_->size(), &name_}; }
  iterator end() const { return {items_->data() + items_->size(), items_->data() + items_->size(), &name_}; }

 private:
  const std::vector<T>* items_;
  std::string name_;
};

struct Component {
  std::string name;  // the BEGIN value, trimmed, in ASCII upper case
  std::vector<Property> properties;
  std::vector<Component> children;

  // The first property of that name (ASCII case ignored), or null.
  const Property* get(std::string_view name) const;
  std::optional<std::string_view> value(std::string_view name) const;
  Named<Property> all(std::string_view name) const { return {properties, name}; }
  Named<Component> children_named(std::string_view name) const { return {children, name}; }
  // Its own first UID, else the first one found among its descendants, depth first.
  std::optional<std::string_view> uid() const;
};

// The root components of the text in document order; never empty.
// Throws IcalError.
std::vector<Component> parse(std::string_view text);

// The pieces between separators outside double quotes (quotes kept).
std::vector<std::string_view> split_unquoted(std::string_view text, char separator);

// The pieces between every separator (quotes play no part).
std::vector<std::string_view> split(std::string_view text, char separator);

// parse, then every root must be a VCALENDAR (VCARD), ASCII case ignored;
// else UnexpectedRoot naming the first other root.
std::vector<Component> parse_icalendar(std::string_view text);
std::vector<Component> parse_vcard(std::string_view text);

}  // namespace tolvin::ical
