#pragma once
// Declared JSON records. A record type lists its members once (JSON name,
// pointer to member, read rule, write rule); the strict reader and the compact
// writer below are made from that one list.
//
//   struct Coexistence {
//     MigrationPhase phase{};
//     std::string relay_to;
//     static constexpr auto json_record() {
//       using namespace tolvin::json;
//       return record("Coexistence",
//                     required("phase", &Coexistence::phase),
//                     defaulted("relayTo", &Coexistence::relay_to));
//     }
//   };
//   constexpr auto json_enum(tolvin::json::tag<MigrationPhase>) {
//     using enum MigrationPhase;
//     return tolvin::json::variants<MigrationPhase>({{Pending, "pending"}, {Dual, "dual"}});
//   }
//
// Supported member types: std::string, bool, integers, floating point,
// std::optional<T>, std::vector<T>, std::map<std::string, T> (written in
// ascending byte order of the keys), declared enumerations, declared records,
// nlohmann::json / nlohmann::ordered_json (read and written as they are), and
// any type with a Codec<T> specialization.
//
// Writing never fails for valid UTF-8. Bytes of a std::string that are not
// valid UTF-8 are written as U+FFFD, one per maximal ill-formed subpart, so
// that the output is always valid JSON.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolvin/core/error.hpp"

namespace tolvin::json {

// A value that does not decode. what() is the description, in the wording of
// the usual Rust JSON reader ("missing field `id`", "invalid type: ...").
class DecodeError : public tolvin::Error {
 public:
  using Error::Error;
};

// Names a type for the ADL hooks json_record(tag<T>) and json_enum(tag<E>).
template <class T>
struct tag {
  using type = T;
};

enum class Read : std::uint8_t { required, defaulted };
enum class Write : std::uint8_t { always, omit_empty };

template <class C, class M>
struct Member {
  std::string_view name;
  M C::*ptr;
  Read read;
  Write write;
};

template <class C, class... M>
struct RecordDesc {
  using owner = C;
  std::string_view name;  // expected-shape name: "struct <name>"
  std::tuple<Member<C, M>...> members;
};

template <class E>
struct Variant {
  E value;
  std::string_view name;
};

// Members a record's reader does not declare, in the order they came. A
// record that names such a member in a static json_unknown() keeps them when
// it is read from the object form and writes them back after its declared
// members, so a whole-record rewrite never drops what a newer writer added.
// A repeated undeclared name keeps its first value.
using UnknownMembers = std::vector<std::pair<std::string, nlohmann::ordered_json>>;

// Appends the members of `from` whose names `into` does not hold yet.
inline void keep_unknown(UnknownMembers& into, const UnknownMembers& from) {
  for (const auto& m : from) {
    bool held = false;
    for (const auto& have : into) held = held || have.first == m.first;
    if (!held) into.push_back(m);
  }
}

// Custom codec for a type that is neither a record nor an enumeration (an
// untagged value, say). A specialization provides
//   static T from_json(const nlohmann::json&);   // throws DecodeError
//   static void write(std::string& out, const T&);
// and optionally static bool empty(const T&) for omit_empty members.
template <class T>
struct Codec {};

namespace detail {

template <class T>
inline constexpr bool dependent_false = false;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// Only maps whose order is the byte order of the keys.
template <class T>
struct is_text_map : std::false_type {};
template <class T, class A>
struct is_text_map<std::map<std::string, T, std::less<std::string>, A>> : std::true_type {};
template <class T, class A>
struct is_text_map<std::map<std::string, T, std::less<>, A>> : std::true_type {};

template <class T>
inline constexpr bool is_generic_json =
    std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>;

template <class T>
concept HasCodec = requires(const nlohmann::json& j, std::string& out, const T& v) {
  { Codec<T>::from_json(j) } -> std::convertible_to<T>;
  Codec<T>::write(out, v);
};

template <class T>
concept MemberRecord = requires { T::json_record(); };
template <class T>
concept AdlRecord = requires { json_record(tag<T>{}); };
template <class T>
concept HasRecord = std::is_class_v<T> && (MemberRecord<T> || AdlRecord<T>);

template <class T>
concept HasEnum = std::is_enum_v<T> && requires { json_enum(tag<T>{}); };

template <class T>
inline constexpr bool is_char_type =
    std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
    std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;

template <class T>
inline constexpr bool is_number = std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && !is_char_type<T>;

// Types for which "empty" means something: absent, no elements, false, zero, null.
template <class T>
concept Emptiable = is_optional<T>::value || std::is_same_v<T, bool> || is_number<T> ||
                    is_generic_json<T> || requires(const T& v) { Codec<T>::empty(v); } ||
                    (!HasCodec<T> && requires(const T& v) {
                      { v.empty() } -> std::convertible_to<bool>;
                    });

}  // namespace detail

// Member descriptors, one per member, in declaration (= write and array) order.
// required: a record without it does not decode; always written.
template <class C, class M>
constexpr Member<C, M> required(std::string_view name, M C::*ptr) {
  return {name, ptr, Read::required, Write::always};
}
// defaulted: missing reads as the value in a default-constructed record;
// always written (an absent optional as null).
template <class C, class M>
constexpr Member<C, M> defaulted(std::string_view name, M C::*ptr) {
  return {name, ptr, Read::defaulted, Write::always};
}
// omit_empty: defaulted, and left out on write when absent, empty, false or 0.
template <class C, class M>
constexpr Member<C, M> omit_empty(std::string_view name, M C::*ptr) {
  static_assert(detail::Emptiable<M>, "omit_empty needs a member type that can be empty");
  return {name, ptr, Read::defaulted, Write::omit_empty};
}

template <class C, class... M>
constexpr RecordDesc<C, M...> record(std::string_view name, Member<C, M>... members) {
  return {name, std::tuple<Member<C, M>...>(members...)};
}

// The variant table of an enumeration, in declaration order.
template <class E, std::size_t N>
constexpr std::array<Variant<E>, N> variants(const Variant<E> (&list)[N]) {
  std::array<Variant<E>, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = list[i];
  return out;
}

namespace detail {

enum class Kind : std::uint8_t {
  begin_object,
  end_object,
  begin_array,
  end_array,
  key,
  string,
  boolean,
  null,
  unsigned_int,
  signed_int,  // always negative
  floating,
  end,
  error,  // a syntax error at this point of the text; s holds its description
};

struct Token {
  Kind kind = Kind::end;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;
};

class Reader;
using MemberReader = void (*)(Reader&, void* record, std::size_t index);

using UnknownSink = UnknownMembers* (*)(void* record);

struct RecordShape {
  std::string_view name;
  const std::string_view* names;
  const bool* required;
  std::size_t size;
  UnknownSink unknown = nullptr;  // nullptr: undeclared members are skipped
};

// A cursor over the token stream of one JSON value: either the text's SAX
// events (strict: duplicates visible) or a walk of a parsed generic value.
class Reader {
 public:
  static Reader from_text(std::string_view text);
  static Reader from_value(const nlohmann::json& value);
  static Reader from_value(const nlohmann::ordered_json& value);

  bool generic() const { return generic_; }

  std::string read_string();
  bool read_bool();
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected);
  std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view expected);
  // Fails for a finite number beyond +-max (1e39 for a 32-bit float).
  double read_float(std::string_view expected, double max);
  // Consumes a null and says so; leaves anything else.
  bool read_null();
  void begin_array(std::string_view expected);
  bool end_array();  // consumes "]" when it is next
  void begin_object(std::string_view expected);
  std::optional<std::string> next_key();  // nullopt after consuming "}"
  [[noreturn]] void duplicate_key(std::string_view key);
  std::size_t read_enum(const std::string_view* names, std::size_t count);
  void read_record(const RecordShape& shape, void* record, MemberReader member);
  void read_json(nlohmann::json& out);
  void read_json(nlohmann::ordered_json& out);
  // After the top-level value: only white space may follow.
  void finish();

 private:
  Reader(std::vector<Token> tokens, bool generic) : toks_(std::move(tokens)), generic_(generic) {}
  const Token& peek();
  const Token& raw() const;
  void advance() { ++pos_; }
  void skip_value();
  std::size_t count_remaining(Kind closer);
  [[noreturn]] void invalid_type(const Token& found, std::string_view expected);
  template <class J>
  void build(J& out);

  std::vector<Token> toks_;
  std::size_t pos_ = 0;
  bool generic_;
};

void write_unsigned(std::string& out, std::uint64_t v);
void write_signed(std::string& out, std::int64_t v);
void write_float(std::string& out, double v);
void write_json(std::string& out, const nlohmann::json& v);
void write_json(std::string& out, const nlohmann::ordered_json& v);

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_unsigned_v<T>) {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  } else {
    if constexpr (sizeof(T) == 1) return "i8";
    else if constexpr (sizeof(T) == 2) return "i16";
    else if constexpr (sizeof(T) == 4) return "i32";
    else return "i64";
  }
}

template <class T>
constexpr auto record_desc() {
  if constexpr (MemberRecord<T>) return T::json_record();
  else return json_record(tag<T>{});
}

template <class Desc, std::size_t... I>
constexpr auto member_names(const Desc& d, std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(d.members).name...};
}
template <class Desc, std::size_t... I>
constexpr auto member_required(const Desc& d, std::index_sequence<I...>) {
  return std::array<bool, sizeof...(I)>{(std::get<I>(d.members).read == Read::required)...};
}

template <std::size_t N>
constexpr bool all_distinct(const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = i + 1; j < N; ++j)
      if (names[i] == names[j]) return false;
  return true;
}

template <class T>
concept KeepsUnknown = requires { { T::json_unknown() } -> std::same_as<UnknownMembers T::*>; };

template <class T>
UnknownMembers* unknown_of(void* record) {
  return &(static_cast<T*>(record)->*(T::json_unknown()));
}

template <class T>
constexpr UnknownSink unknown_sink() {
  if constexpr (KeepsUnknown<T>) return &unknown_of<T>;
  else return nullptr;
}

template <class T>
struct RecordTraits {
  static constexpr auto desc = record_desc<T>();
  static constexpr std::size_t size = std::tuple_size_v<decltype(desc.members)>;
  static constexpr auto names = member_names(desc, std::make_index_sequence<size>{});
  static constexpr auto required = member_required(desc, std::make_index_sequence<size>{});
  static_assert(std::is_same_v<typename std::remove_cvref_t<decltype(desc)>::owner, T>,
                "the record description lists members of another type");
  static_assert(all_distinct(names), "two members of the record share a JSON name");
  static_assert(size > 0, "a record needs at least one member");
  static constexpr RecordShape shape{desc.name, names.data(), required.data(), size, unknown_sink<T>()};
};

template <class Table>
constexpr auto variant_names(const Table& table) {
  std::array<std::string_view, std::tuple_size_v<Table>> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = table[i].name;
  return out;
}
template <class Table>
constexpr bool values_distinct(const Table& table) {
  for (std::size_t i = 0; i < table.size(); ++i)
    for (std::size_t j = i + 1; j < table.size(); ++j)
      if (table[i].value == table[j].value) return false;
  return true;
}

template <class E>
struct EnumTraits {
  static constexpr auto table = json_enum(tag<E>{});
  static constexpr std::size_t size = table.size();
  static constexpr auto names = variant_names(table);
  static_assert(size > 0, "an enumeration needs at least one variant");
  static_assert(all_distinct(names), "two variants of the enumeration share a name");
  static_assert(values_distinct(table), "two variants of the enumeration share a value");
};

[[noreturn]] void unknown_enum_value(long long value);

template <class T>
void decode(Reader& r, T& out);
template <class T>
void encode(std::string& out, const T& v);

template <class T, std::size_t... I>
void decode_member_at(Reader& r, T& rec, std::size_t index, std::index_sequence<I...>) {
  constexpr auto& members = RecordTraits<T>::desc.members;
  ((index == I ? decode(r, rec.*(std::get<I>(members).ptr)) : void()), ...);
}

template <class T>
void decode_member(Reader& r, void* rec, std::size_t index) {
  decode_member_at(r, *static_cast<T*>(rec), index, std::make_index_sequence<RecordTraits<T>::size>{});
}

template <class T>
bool is_empty(const T& v) {
  if constexpr (requires { Codec<T>::empty(v); }) return Codec<T>::empty(v);
  else if constexpr (is_optional<T>::value) return !v.has_value();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (is_number<T>) return v == T{};
  else if constexpr (is_generic_json<T>) return v.is_null();
  else return v.empty();
}

void write_string(std::string& out, std::string_view s);

template <class T, class M>
void encode_member(std::string& out, const T& rec, const Member<T, M>& m, bool& first) {
  const M& v = rec.*(m.ptr);
  if constexpr (Emptiable<M>) {
    if (m.write == Write::omit_empty && is_empty(v)) return;
  }
  if (!first) out += ',';
  first = false;
  write_string(out, m.name);
  out += ':';
  encode(out, v);
}

template <class T>
void decode(Reader& r, T& out) {
  if constexpr (HasCodec<T>) {
    nlohmann::json j;
    r.read_json(j);
    out = Codec<T>::from_json(j);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = r.read_string();
  } else if constexpr (std::is_same_v<T, bool>) {
    out = r.read_bool();
  } else if constexpr (is_char_type<T>) {
    static_assert(dependent_false<T>, "character types have no JSON form; use a string or an integer type");
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    out = static_cast<T>(r.read_unsigned(std::numeric_limits<T>::max(), int_name<T>()));
  } else if constexpr (std::is_integral_v<T>) {
    out = static_cast<T>(r.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), int_name<T>()));
  } else if constexpr (std::is_floating_point_v<T>) {
    out = static_cast<T>(r.read_float(sizeof(T) == 4 ? "f32" : "f64", std::numeric_limits<T>::max()));
  } else if constexpr (is_generic_json<T>) {
    r.read_json(out);
  } else if constexpr (is_optional<T>::value) {
    if (r.read_null()) {
      out.reset();
    } else {
      typename T::value_type v{};
      decode(r, v);
      out = std::move(v);
    }
  } else if constexpr (is_vector<T>::value) {
    r.begin_array("a sequence");
    out.clear();
    while (!r.end_array()) {
      typename T::value_type v{};
      decode(r, v);
      out.push_back(std::move(v));
    }
  } else if constexpr (is_text_map<T>::value) {
    r.begin_object("a map");
    out.clear();
    while (auto key = r.next_key()) {
      if (out.find(*key) != out.end()) r.duplicate_key(*key);
      typename T::mapped_type v{};
      decode(r, v);
      out.emplace(std::move(*key), std::move(v));
    }
  } else if constexpr (HasEnum<T>) {
    using E = EnumTraits<T>;
    out = E::table[r.read_enum(E::names.data(), E::size)].value;
  } else if constexpr (HasRecord<T>) {
    // Defaults come from the record's own initializers, not from whatever
    // the enclosing record put there.
    out = T{};
    r.read_record(RecordTraits<T>::shape, &out, &decode_member<T>);
  } else {
    static_assert(dependent_false<T>,
                  "no JSON form: declare json_record() or json_enum(), or specialize tolvin::json::Codec");
  }
}

template <class T>
void encode(std::string& out, const T& v) {
  if constexpr (HasCodec<T>) {
    Codec<T>::write(out, v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    write_string(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (is_char_type<T>) {
    static_assert(dependent_false<T>, "character types have no JSON form; use a string or an integer type");
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    write_unsigned(out, v);
  } else if constexpr (std::is_integral_v<T>) {
    write_signed(out, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    write_float(out, static_cast<double>(v));
  } else if constexpr (is_generic_json<T>) {
    write_json(out, v);
  } else if constexpr (is_optional<T>::value) {
    if (v) encode(out, *v);
    else out += "null";
  } else if constexpr (is_vector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      encode(out, static_cast<const typename T::value_type&>(e));
    }
    out += ']';
  } else if constexpr (is_text_map<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ',';
      first = false;
      write_string(out, k);
      out += ':';
      encode(out, e);
    }
    out += '}';
  } else if constexpr (HasEnum<T>) {
    using E = EnumTraits<T>;
    for (const auto& var : E::table) {
      if (var.value == v) return write_string(out, var.name);
    }
    unknown_enum_value(static_cast<long long>(v));
  } else if constexpr (HasRecord<T>) {
    out += '{';
    bool first = true;
    std::apply([&](const auto&... m) { (encode_member(out, v, m, first), ...); },
               RecordTraits<T>::desc.members);
    if constexpr (KeepsUnknown<T>) {
      for (const auto& [name, value] : v.*(T::json_unknown())) {
        if (!first) out += ',';
        first = false;
        write_string(out, name);
        out += ':';
        write_json(out, value);
      }
    }
    out += '}';
  } else {
    static_assert(dependent_false<T>,
                  "no JSON form: declare json_record() or json_enum(), or specialize tolvin::json::Codec");
  }
}

}  // namespace detail

// Compact JSON text of a value: members in declaration order, no blanks.
template <class T>
std::string write(const T& value) {
  std::string out;
  detail::encode(out, value);
  return out;
}

// Appends the JSON text of a value (for Codec writers).
template <class T>
void write_to(std::string& out, const T& value) {
  detail::encode(out, value);
}

// A JSON string with the record escaping rules.
inline void write_string(std::string& out, std::string_view text) { detail::write_string(out, text); }

// Reads a value from JSON text: leading and trailing JSON white space only;
// a declared member given twice fails.
template <class T>
T read(std::string_view text) {
  auto r = detail::Reader::from_text(text);
  T out{};
  detail::decode(r, out);
  r.finish();
  return out;
}

// read(), with the failure description dropped.
template <class T>
std::optional<T> try_read(std::string_view text) {
  try {
    return read<T>(text);
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

// Reads a value from an already parsed generic value, where of two members
// with one name only the last one remains.
template <class T>
T from_value(const nlohmann::json& value) {
  auto r = detail::Reader::from_value(value);
  T out{};
  detail::decode(r, out);
  return out;
}
template <class T>
T from_value(const nlohmann::ordered_json& value) {
  auto r = detail::Reader::from_value(value);
  T out{};
  detail::decode(r, out);
  return out;
}
template <class T>
std::optional<T> try_from_value(const nlohmann::json& value) {
  try {
    return from_value<T>(value);
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}
template <class T>
std::optional<T> try_from_value(const nlohmann::ordered_json& value) {
  try {
    return from_value<T>(value);
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

// Parses JSON text into a generic value with the same strictness as read():
// any JSON kind, white space around it only. nlohmann::json keeps its object
// members in ascending byte order of the names (and so writes them that way);
// ordered_json keeps the order of the text. A name given twice keeps the last value.
nlohmann::json parse(std::string_view text);
nlohmann::ordered_json parse_ordered(std::string_view text);

// The JSON name of an enumeration value, and the value of a name (exact match).
template <class E>
std::string_view enum_name(E value) {
  for (const auto& v : detail::EnumTraits<E>::table)
    if (v.value == value) return v.name;
  detail::unknown_enum_value(static_cast<long long>(value));
}
template <class E>
std::optional<E> enum_from_name(std::string_view name) {
  for (const auto& v : detail::EnumTraits<E>::table)
    if (v.name == name) return v.value;
  return std::nullopt;
}

}  // namespace tolvin::json
