#pragma once
// Structured log events: a level, a target ("tolvin_store::store"), a message
// and named fields. One subscriber per process receives them; without one they
// go to the plain fallback if one was installed, else they are dropped.
// Spans name the step a thread is in; its events carry them.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tolvin::log {

// Ordered from the most to the least severe; a subscriber at level L takes
// every event at L or above it in severity.
enum class Level : int { Error = 1, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Field {
  std::string name;
  std::string value;
};
using Fields = std::vector<Field>;

// A field with the display form of the value: text as it is, anything else
// through fmt ("{}"), so logsafe::Addr and numbers work directly.
template <class T>
Field field(std::string_view name, const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>)
    return Field{std::string(name), std::string(std::string_view(value))};
  else
    return Field{std::string(name), fmt::format("{}", value)};
}
// A field with the quoted (debug) form of a text.
Field debug_field(std::string_view name, std::string_view text);

struct Event {
  Level level;
  std::string target;
  std::string message;
  Fields fields;
  // The value of the first field of that name, or nullptr.
  const std::string* value_of(std::string_view name) const;
};

// Whether an event at this level would reach a subscriber or the fallback;
// lets callers skip building costly fields.
bool enabled(Level level);

// Events carry, after their own fields, the spans open on the emitting thread
// (see Span).
void event(Level level, std::string_view target, std::string_view message, Fields fields = {});
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Error, target, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Warn, target, message, std::move(fields));
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Info, target, message, std::move(fields));
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Debug, target, message, std::move(fields));
}
inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Trace, target, message, std::move(fields));
}

// A scoped span. While it is open, every event its thread emits carries, after
// the event's own fields, the field "span" naming the open spans outermost
// first ("store.append:kv.delivery_txn"), then the spans' fields in the same
// order (a field already given with the same value is not repeated).
// Opening and closing emit nothing.
//
// A span belongs to the thread that opened it: declare it as a local variable,
// so that it closes on that thread in reverse order of opening; work handed to
// other threads does not carry it. A span whose level is disabled when it is
// opened records nothing and does not call make_fields, so a span costs two
// atomic loads while no subscriber is installed.
class Span {
 public:
  Span(Level level, std::string_view name) {
    if (enabled(level)) open(name, {});
  }
  template <class MakeFields>
    requires std::is_invocable_r_v<Fields, MakeFields&>
  Span(Level level, std::string_view name, MakeFields&& make_fields) {
    if (enabled(level)) open(name, make_fields());
  }
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  // Whether this span is recorded (its level was enabled when it opened).
  bool recorded() const { return recorded_; }

 private:
  friend struct SpanWalk;
  void open(std::string_view name, Fields fields);

  bool recorded_ = false;
  std::string name_;
  Fields fields_;
  const Span* parent_ = nullptr;
};

// --- subscribers (each install replaces the current subscriber) ---

enum class Stream { Stdout, Stderr };
using Sink = std::function<void(const Event&)>;

// Any callable; it may be called from several threads at once.
void install(Sink sink, Level max);
// The standard line format to standard output or error; colours only when
// that stream is a terminal and NO_COLOR is not set to a non-empty value when
// this is called.
void install_standard(Stream stream, Level max = Level::Info);
// The standard line format to any open FILE*, colours as asked. Each line is
// one write, flushed.
void install_formatted(std::FILE* out, Level max, bool colour);
bool has_subscriber();

// The plain fallback, used only while no subscriber is installed:
// "<LEVEL> <target>: <message> <field>=<value> ..." without time or colours.
void install_plain(std::FILE* out, Level max);

// Removes the subscriber and the fallback (tests).
void reset();

// Whether colours are wanted given the value of NO_COLOR (nullptr: unset).
bool colour_wanted(const char* no_color);

// One line of the standard format, without the line feed:
// "<timestamp> <LEVEL padded to 5> <target>: <message> <field>=<value> ...",
// with control characters in the message and values escaped.
std::string format_line(const Event& event, std::string_view timestamp, bool colour);
std::string format_plain(const Event& event);

namespace detail {
struct Subscriber;
}

// Captures events for the life of the object (tests of any library), then
// puts back the subscriber that was there before.
class Capture {
 public:
  explicit Capture(Level max = Level::Trace);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Event> events() const;
  // The captured events whose message is this text.
  std::vector<Event> with_message(std::string_view message) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<const detail::Subscriber> previous_;
};

}  // namespace tolvin::log
