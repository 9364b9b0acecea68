#include "tolvin/core/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "tolvin/core/clock.hpp"
#include "tolvin/core/text.hpp"

namespace tolvin::log {

namespace detail {
struct Subscriber {
  Level max;
  Sink sink;
};
}  // namespace detail

namespace {

using SubscriberPtr = std::shared_ptr<const detail::Subscriber>;

// The innermost recorded span of this thread; each span points to the one
// it was opened inside.
thread_local const Span* t_span = nullptr;

std::mutex g_mu;
SubscriberPtr g_subscriber;
SubscriberPtr g_plain;
// Level of each as an int, 0 when none: enabled() without taking the lock.
std::atomic<int> g_subscriber_max{0};
std::atomic<int> g_plain_max{0};

void set_subscriber(SubscriberPtr sub) {
  std::lock_guard lk(g_mu);
  g_subscriber_max.store(sub ? static_cast<int>(sub->max) : 0);
  g_subscriber = std::move(sub);
}

SubscriberPtr current_subscriber() {
  std::lock_guard lk(g_mu);
  return g_subscriber;
}

// Writes whole lines to a FILE*, one at a time.
struct LineWriter {
  std::FILE* out;
  std::mutex mu;
  void write(const std::string& line) {
    std::lock_guard lk(mu);
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  }
};

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

void append_body(std::string& out, const Event& ev, bool colour) {
  bool first = true;
  auto sep = [&] {
    if (!first) out += ' ';
    first = false;
  };
  if (!ev.message.empty()) {
    sep();
    out += core::escape_controls(ev.message);
  }
  for (const auto& f : ev.fields) {
    sep();
    if (colour) {
      out += kItalic;
      out += core::escape_controls(f.name);
      out += kReset;
      out += kDim;
      out += '=';
      out += kReset;
    } else {
      out += core::escape_controls(f.name);
      out += '=';
    }
    out += core::escape_controls(f.value);
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?";
}

Field debug_field(std::string_view name, std::string_view text) {
  return Field{std::string(name), core::quoted(text)};
}

const std::string* Event::value_of(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

bool enabled(Level level) {
  const int lv = static_cast<int>(level);
  const int sub = g_subscriber_max.load();
  if (sub != 0) return lv <= sub;
  return lv <= g_plain_max.load();
}

struct SpanWalk {
  // Appends the open spans of this thread to an event's fields.
  static void add_to(Fields& fields) {
    std::vector<const Span*> open;
    for (const Span* s = t_span; s != nullptr; s = s->parent_) open.push_back(s);
    if (open.empty()) return;
    std::string names;
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
      if (!names.empty()) names += ':';
      names += (*it)->name_;
    }
    fields.push_back(Field{"span", std::move(names)});
    // A span inside another over the same message names it again: once is enough.
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
      for (const Field& f : (*it)->fields_) {
        bool repeated = false;
        for (std::size_t i = 0; i < fields.size() && !repeated; ++i)
          repeated = fields[i].name == f.name && fields[i].value == f.value;
        if (!repeated) fields.push_back(f);
      }
    }
  }
};

void Span::open(std::string_view name, Fields fields) {
  name_ = std::string(name);
  fields_ = std::move(fields);
  parent_ = t_span;
  t_span = this;
  recorded_ = true;
}

Span::~Span() {
  // Closed on its own thread, innermost first (it is a local variable).
  if (recorded_ && t_span == this) t_span = parent_;
}

void event(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (!enabled(level)) return;
  SubscriberPtr sub;
  {
    std::lock_guard lk(g_mu);
    sub = g_subscriber ? g_subscriber : g_plain;
  }
  if (!sub || static_cast<int>(level) > static_cast<int>(sub->max)) return;
  SpanWalk::add_to(fields);
  sub->sink(Event{level, std::string(target), std::string(message), std::move(fields)});
}

void install(Sink sink, Level max) {
  set_subscriber(std::make_shared<const detail::Subscriber>(detail::Subscriber{max, std::move(sink)}));
}

void install_formatted(std::FILE* out, Level max, bool colour) {
  auto writer = std::make_shared<LineWriter>();
  writer->out = out;
  install(
      [writer, colour](const Event& ev) {
        // The stamp is taken under the lock so that lines appear in time order.
        std::lock_guard lk(writer->mu);
        std::string line = format_line(ev, core::rfc3339_micros_now(), colour);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), writer->out);
        std::fflush(writer->out);
      },
      max);
}

void install_standard(Stream stream, Level max) {
  std::FILE* out = stream == Stream::Stdout ? stdout : stderr;
  // Colour codes are for a terminal: a file or a pipe gets plain lines.
  install_formatted(out, max, colour_wanted(std::getenv("NO_COLOR")) && ::isatty(::fileno(out)) == 1);
}

bool has_subscriber() { return g_subscriber_max.load() != 0; }

void install_plain(std::FILE* out, Level max) {
  auto writer = std::make_shared<LineWriter>();
  writer->out = out;
  auto plain = std::make_shared<const detail::Subscriber>(detail::Subscriber{
      max, [writer](const Event& ev) { writer->write(format_plain(ev) + '\n'); }});
  std::lock_guard lk(g_mu);
  g_plain_max.store(static_cast<int>(max));
  g_plain = std::move(plain);
}

void reset() {
  std::lock_guard lk(g_mu);
  g_subscriber.reset();
  g_plain.reset();
  g_subscriber_max.store(0);
  g_plain_max.store(0);
}

bool colour_wanted(const char* no_color) { return no_color == nullptr || *no_color == '\0'; }

std::string format_line(const Event& ev, std::string_view timestamp, bool colour) {
  std::string out;
  const std::string level = fmt::format("{:>5}", level_name(ev.level));
  const std::string target = core::escape_controls(ev.target);
  if (colour) {
    out += kDim;
    out += timestamp;
    out += kReset;
    out += ' ';
    out += level_colour(ev.level);
    out += level;
    out += kReset;
    out += ' ';
    out += kDim;
    out += target;
    out += ':';
    out += kReset;
  } else {
    out += timestamp;
    out += ' ';
    out += level;
    out += ' ';
    out += target;
    out += ':';
  }
  if (!ev.message.empty() || !ev.fields.empty()) out += ' ';
  append_body(out, ev, colour);
  return out;
}

std::string format_plain(const Event& ev) {
  std::string out(level_name(ev.level));
  out += ' ';
  out += core::escape_controls(ev.target);
  out += ':';
  if (!ev.message.empty() || !ev.fields.empty()) out += ' ';
  append_body(out, ev, false);
  return out;
}

struct Capture::State {
  mutable std::mutex mu;
  std::vector<Event> events;
};

Capture::Capture(Level max) : state_(std::make_shared<State>()), previous_(current_subscriber()) {
  install(
      [state = state_](const Event& ev) {
        std::lock_guard lk(state->mu);
        state->events.push_back(ev);
      },
      max);
}

Capture::~Capture() { set_subscriber(previous_); }

std::vector<Event> Capture::events() const {
  std::lock_guard lk(state_->mu);
  return state_->events;
}

std::vector<Event> Capture::with_message(std::string_view message) const {
  std::vector<Event> out;
  std::lock_guard lk(state_->mu);
  for (const auto& ev : state_->events)
    if (ev.message == message) out.push_back(ev);
  return out;
}

}  // namespace tolvin::log
