#include "tolvin/core/log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tolvin/core/logsafe.hpp"

namespace {

namespace log = tolvin::log;
using log::Level;

constexpr const char* kStamp = "2026-12-18T12:34:56.123456Z";

std::string read_all(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class Log : public testing::Test {
 protected:
  void SetUp() override { log::reset(); }
  void TearDown() override { log::reset(); }
};

TEST(LogFormat, StandardLine) {
  const log::Event ev{Level::Warn, "tolvin_store::store",
                      "split points unavailable; walking the keyspace as one shard",
                      {log::field("error", "cluster unreachable")}};
  EXPECT_EQ(log::format_line(ev, kStamp, false),
            "2026-12-18T12:34:56.123456Z  WARN tolvin_store::store: split points unavailable; "
            "walking the keyspace as one shard error=cluster unreachable");
}

TEST(LogFormat, LevelsPaddedToFiveOnTheRight) {
  const std::map<Level, std::string> names = {{Level::Error, "ERROR"},
                                              {Level::Warn, " WARN"},
                                              {Level::Info, " INFO"},
                                              {Level::Debug, "DEBUG"},
                                              {Level::Trace, "TRACE"}};
  for (const auto& [level, padded] : names)
    EXPECT_EQ(log::format_line({level, "t", "m", {}}, "T", false), "T " + padded + " t: m");
}

TEST(LogFormat, FieldsInOrderAndEmptyMessage) {
  EXPECT_EQ(log::format_line({Level::Info, "tolvin_migrate", "copied",
                              {log::field("tenant", "acme"), log::field("uid", 42),
                               log::field("count", int64_t{-3}), log::field("ok", true)}},
                             "T", false),
            "T  INFO tolvin_migrate: copied tenant=acme uid=42 count=-3 ok=true");
  EXPECT_EQ(log::format_line({Level::Info, "t", "", {log::field("a", 1), log::field("b", 2)}},
                             "T", false),
            "T  INFO t: a=1 b=2");
  EXPECT_EQ(log::format_line({Level::Info, "t", "", {}}, "T", false), "T  INFO t:");
}

TEST(LogFormat, DebugFieldIsQuoted) {
  const log::Field f = log::debug_field("folder", "In \"box\"");
  EXPECT_EQ(f.name, "folder");
  EXPECT_EQ(f.value, "\"In \\\"box\\\"\"");
  EXPECT_EQ(log::format_line({Level::Info, "t", "m", {f}}, "T", false),
            "T  INFO t: m folder=\"In \\\"box\\\"\"");
}

TEST(LogFormat, AddressFieldGoesThroughLogsafe) {
  const log::Field f = log::field("account", tolvin::logsafe::Addr("abc@example.com"));
  EXPECT_EQ(f.value, tolvin::logsafe::Addr("abc@example.com").to_string());
}

TEST(LogFormat, ControlCharactersNeverReachTheLine) {
  const log::Event ev{Level::Error, "t", "bad\nline\x1b[31m",
                      {log::field("subject", "x\r\ny\x07"), log::field("raw", "\xff")}};
  const std::string line = log::format_line(ev, "T", false);
  EXPECT_EQ(line, "T ERROR t: bad\\nline\\u{1b}[31m subject=x\\r\\ny\\u{7} raw=\\x{ff}");
  // With colours, the only escape bytes are the subscriber's own.
  const std::string coloured = log::format_line(ev, "T", true);
  EXPECT_EQ(coloured.find('\n'), std::string::npos);
  EXPECT_EQ(coloured.find("\x1b[31m" "bad"), std::string::npos);
  EXPECT_NE(coloured.find("bad\\nline\\u{1b}[31m"), std::string::npos);
}

TEST(LogFormat, Colours) {
  const log::Event ev{Level::Warn, "tolvin_store::store", "msg", {log::field("error", "e")}};
  EXPECT_EQ(log::format_line(ev, kStamp, true),
            "\x1b[2m2026-12-18T12:34:56.123456Z\x1b[0m \x1b[33m WARN\x1b[0m "
            "\x1b[2mtolvin_store::store:\x1b[0m msg \x1b[3merror\x1b[0m\x1b[2m=\x1b[0me");
  const std::map<Level, std::string> colour = {{Level::Error, "\x1b[31m"},
                                               {Level::Info, "\x1b[32m"},
                                               {Level::Debug, "\x1b[34m"},
                                               {Level::Trace, "\x1b[35m"}};
  for (const auto& [level, code] : colour) {
    const std::string line = log::format_line({level, "t", "m", {}}, "T", true);
    EXPECT_NE(line.find(code + fmt::format("{:>5}", log::level_name(level))), std::string::npos)
        << line;
  }
}

TEST(LogFormat, NoColorConvention) {
  struct Case {
    const char* no_color;
    bool colour;
  };
  const Case cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"0", false}, {"yes", false}};
  for (const auto& c : cases)
    EXPECT_EQ(log::colour_wanted(c.no_color), c.colour) << (c.no_color ? c.no_color : "unset");
}

TEST(LogFormat, PlainForm) {
  EXPECT_EQ(log::format_plain({Level::Warn, "tolvin_store::store", "m\n", {log::field("a", 1)}}),
            "WARN tolvin_store::store: m\\n a=1");
}

TEST_F(Log, WithoutSubscriberEventsAreDropped) {
  EXPECT_FALSE(log::has_subscriber());
  for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace})
    EXPECT_FALSE(log::enabled(l));
  log::error("t", "nobody listens");  // must not crash
  log::Capture cap;
  EXPECT_TRUE(cap.events().empty());
}

TEST_F(Log, CaptureRecordsEventsAtOrAboveItsLevel) {
  log::Capture cap(Level::Info);
  EXPECT_TRUE(log::has_subscriber());
  EXPECT_TRUE(log::enabled(Level::Error));
  EXPECT_TRUE(log::enabled(Level::Info));
  EXPECT_FALSE(log::enabled(Level::Debug));
  log::error("a", "e1", {log::field("k", "v")});
  log::warn("b", "w1");
  log::info("c", "i1");
  log::debug("d", "dropped");
  log::trace("e", "dropped");
  log::event(Level::Warn, "f", "w2");
  const auto evs = cap.events();
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_EQ(evs[0].level, Level::Error);
  EXPECT_EQ(evs[0].target, "a");
  EXPECT_EQ(evs[0].message, "e1");
  ASSERT_NE(evs[0].value_of("k"), nullptr);
  EXPECT_EQ(*evs[0].value_of("k"), "v");
  EXPECT_EQ(evs[0].value_of("missing"), nullptr);
  EXPECT_EQ(evs[1].level, Level::Warn);
  EXPECT_EQ(evs[2].level, Level::Info);
  EXPECT_EQ(evs[3].target, "f");
  EXPECT_EQ(cap.with_message("w2").size(), 1u);
  EXPECT_TRUE(cap.with_message("dropped").empty());
}

TEST_F(Log, CapturePutsBackThePreviousSubscriber) {
  log::Capture outer;
  {
    log::Capture inner;
    log::info("t", "to inner");
    EXPECT_EQ(inner.events().size(), 1u);
  }
  log::info("t", "to outer");
  const auto evs = outer.events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].message, "to outer");
}

TEST_F(Log, FormattedSubscriberWritesOneLinePerEvent) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  log::install_formatted(f, Level::Debug, false);
  log::warn("tolvin_store::store", "split points unavailable", {log::field("error", "x")});
  log::debug("t", "kept");
  log::trace("t", "dropped");
  const auto lines = lines_of(read_all(f));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN )"
                           R"(tolvin_store::store: split points unavailable error=x)")))
      << lines[0];
  EXPECT_TRUE(std::regex_search(lines[1], std::regex(R"(Z DEBUG t: kept$)"))) << lines[1];
  log::reset();
  std::fclose(f);
}

TEST_F(Log, ConcurrentEventsNeverInterleave) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  log::install_formatted(f, Level::Info, true);
  constexpr int kThreads = 8, kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        log::info("tolvin_test", "tick", {log::field("thread", t), log::field("i", i),
                                          log::field("pad", std::string(200, 'a' + t))});
    });
  for (auto& th : threads) th.join();
  log::reset();
  const auto lines = lines_of(read_all(f));
  std::fclose(f);
  ASSERT_EQ(lines.size(), size_t{kThreads} * kEach);
  const std::regex shape(
      "\x1b\\[2m[-0-9T:.]{26}Z\x1b\\[0m \x1b\\[32m INFO\x1b\\[0m \x1b\\[2mtolvin_test:\x1b\\[0m "
      "tick \x1b\\[3mthread\x1b\\[0m\x1b\\[2m=\x1b\\[0m([0-7]) "
      "\x1b\\[3mi\x1b\\[0m\x1b\\[2m=\x1b\\[0m[0-9]+ "
      "\x1b\\[3mpad\x1b\\[0m\x1b\\[2m=\x1b\\[0m([a-h])\\2{199}");
  std::map<std::string, int> per_thread;
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    EXPECT_EQ(m[2].str()[0] - 'a', m[1].str()[0] - '0');
    ++per_thread[m[1].str()];
  }
  ASSERT_EQ(per_thread.size(), size_t{kThreads});
  for (const auto& [t, n] : per_thread) EXPECT_EQ(n, kEach) << t;
}

// Points a standard stream's descriptor at a temporary file for a while.
class Redirect {
 public:
  explicit Redirect(std::FILE* stream) : stream_(stream), file_(std::tmpfile()) {
    std::fflush(stream_);
    saved_ = dup(fileno(stream_));
    dup2(fileno(file_), fileno(stream_));
  }
  std::string finish() {
    std::fflush(stream_);
    dup2(saved_, fileno(stream_));
    close(saved_);
    std::string text = read_all(file_);
    std::fclose(file_);
    return text;
  }

 private:
  std::FILE* stream_;
  std::FILE* file_;
  int saved_;
};

// Restores NO_COLOR as it was.
class NoColorEnv {
 public:
  NoColorEnv() {
    const char* v = std::getenv("NO_COLOR");
    had_ = v != nullptr;
    if (v) old_ = v;
  }
  ~NoColorEnv() {
    if (had_)
      setenv("NO_COLOR", old_.c_str(), 1);
    else
      unsetenv("NO_COLOR");
  }

 private:
  bool had_;
  std::string old_;
};

// A stream pointed at a pseudo-terminal, as an operator's shell gives it;
// finish() reads back what reached the terminal.
class TerminalRedirect {
 public:
  explicit TerminalRedirect(std::FILE* stream) : stream_(stream) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(grantpt(master_), 0);
    EXPECT_EQ(unlockpt(master_), 0);
    slave_ = ::open(ptsname(master_), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave_, 0);
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);  // the bytes as written, no line discipline
    tcsetattr(slave_, TCSANOW, &t);
    std::fflush(stream_);
    saved_ = dup(fileno(stream_));
    dup2(slave_, fileno(stream_));
  }
  std::string finish() {
    std::fflush(stream_);
    dup2(saved_, fileno(stream_));
    close(saved_);
    close(slave_);
    std::string text;
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    close(master_);
    return text;
  }

 private:
  std::FILE* stream_;
  int master_ = -1, slave_ = -1, saved_ = -1;
};

TEST_F(Log, StandardSubscriberPicksTheStreamAndDecidesColoursAtInstall) {
  NoColorEnv env;
  struct Case {
    log::Stream stream;
    const char* no_color;  // at install
    bool terminal;         // the stream is a terminal, not a file
    bool colour;
  };
  const Case cases[] = {{log::Stream::Stdout, "1", true, false},  {log::Stream::Stderr, "1", true, false},
                        {log::Stream::Stderr, nullptr, true, true}, {log::Stream::Stdout, "", true, true},
                        {log::Stream::Stdout, nullptr, false, false}, {log::Stream::Stderr, "", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.terminal ? "terminal" : "file") + " NO_COLOR=" + (c.no_color ? c.no_color : "unset"));
    if (c.no_color)
      setenv("NO_COLOR", c.no_color, 1);
    else
      unsetenv("NO_COLOR");
    std::string to_err, to_out;
    {
      std::FILE* mine_stream = c.stream == log::Stream::Stdout ? stdout : stderr;
      std::FILE* other_stream = c.stream == log::Stream::Stdout ? stderr : stdout;
      std::optional<TerminalRedirect> tty;
      std::optional<Redirect> file;
      if (c.terminal) tty.emplace(mine_stream);
      else file.emplace(mine_stream);
      Redirect other(other_stream);
      log::install_standard(c.stream);
      // Changing the variable after install changes nothing.
      if (c.colour)
        setenv("NO_COLOR", "1", 1);
      else
        unsetenv("NO_COLOR");
      log::info("tolvin_test", "hello");
      log::debug("tolvin_test", "below INFO");
      log::reset();
      const std::string theirs = other.finish();
      const std::string ours = c.terminal ? tty->finish() : file->finish();
      to_out = c.stream == log::Stream::Stdout ? ours : theirs;
      to_err = c.stream == log::Stream::Stdout ? theirs : ours;
    }
    const std::string& mine = c.stream == log::Stream::Stdout ? to_out : to_err;
    const std::string& other = c.stream == log::Stream::Stdout ? to_err : to_out;
    EXPECT_EQ(other, "");
    const auto lines = lines_of(mine);
    ASSERT_EQ(lines.size(), 1u) << mine;
    EXPECT_EQ(lines[0].find('\x1b') != std::string::npos, c.colour) << lines[0];
    EXPECT_NE(lines[0].find("hello"), std::string::npos);
  }
}

TEST_F(Log, PlainFallbackOnlyWithoutSubscriber) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  log::install_plain(f, Level::Warn);
  EXPECT_FALSE(log::has_subscriber());
  EXPECT_TRUE(log::enabled(Level::Warn));
  EXPECT_FALSE(log::enabled(Level::Info));
  log::warn("tolvin_store::store", "to plain", {log::field("tenant", "acme")});
  log::info("tolvin_store::store", "below the fallback's level");
  {
    log::Capture cap(Level::Info);
    EXPECT_TRUE(log::enabled(Level::Info));  // the subscriber's level now decides
    log::warn("t", "to the subscriber");
    EXPECT_EQ(cap.events().size(), 1u);
  }
  log::error("t", "plain again");
  EXPECT_EQ(read_all(f), "WARN tolvin_store::store: to plain tenant=acme\nERROR t: plain again\n");
  log::reset();
  std::fclose(f);
}

// ---- spans

// The part of a standard line after the time stamp.
std::vector<std::string> bodies_of(std::FILE* f) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(read_all(f))) {
    const size_t z = line.find("Z ");
    out.push_back(z == std::string::npos ? line : line.substr(z + 2));
  }
  return out;
}

TEST_F(Log, EventsInsideSpansCarryTheirNamesAndFieldsInTheLine) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  log::install_formatted(f, Level::Info, false);
  log::info("t", "before");
  {
    log::Span outer(Level::Info, "store.append", [] {
      return log::Fields{log::field("tenant", "acme"), log::field("account", "ann@x.co"), log::field("size", 12)};
    });
    log::warn("t", "in the outer", {log::field("error", "slow")});
    {
      log::Span step(Level::Info, "kv.delivery_txn");
      log::error("t", "in the step", {log::field("tenant", "acme"), log::field("account", "bob@x.co")});
      log::info("t", "");
    }
    log::info("t", "outer again");
  }
  log::info("t", "after", {log::field("n", 1)});
  EXPECT_EQ(bodies_of(f),
            (std::vector<std::string>{
                " INFO t: before",
                " WARN t: in the outer error=slow span=store.append tenant=acme account=ann@x.co size=12",
                // A field the event already gives with the same value is not repeated.
                "ERROR t: in the step tenant=acme account=bob@x.co span=store.append:kv.delivery_txn "
                "account=ann@x.co size=12",
                " INFO t: span=store.append:kv.delivery_txn tenant=acme account=ann@x.co size=12",
                " INFO t: outer again span=store.append tenant=acme account=ann@x.co size=12",
                " INFO t: after n=1",
            }));
  log::reset();
  std::fclose(f);
}

TEST_F(Log, SpanFieldsAreEscapedAndReachCapturesAndThePlainFallback) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  log::install_plain(f, Level::Info);
  {
    log::Span s(Level::Info, "store.fetch", [] { return log::Fields{log::field("mailbox", "In\nbox\x1b")}; });
    log::warn("t", "plain");
    log::Capture cap;
    log::info("t", "captured");
    const auto events = cap.events();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_NE(events[0].value_of("span"), nullptr);
    EXPECT_EQ(*events[0].value_of("span"), "store.fetch");
    EXPECT_EQ(*events[0].value_of("mailbox"), "In\nbox\x1b");
  }
  EXPECT_EQ(read_all(f), "WARN t: plain span=store.fetch mailbox=In\\nbox\\u{1b}\n");
  log::reset();
  std::fclose(f);
}

TEST_F(Log, ASpanWhoseLevelIsOffRecordsNothingAndBuildsNoFields) {
  int built = 0;
  auto fields = [&] {
    ++built;
    return log::Fields{log::field("tenant", "acme")};
  };
  {
    // No subscriber at all: nothing is built, even for a subscriber
    // installed while the span is open.
    log::Span s(Level::Info, "store.append", fields);
    EXPECT_FALSE(s.recorded());
    log::Capture cap;
    log::info("t", "m");
    ASSERT_EQ(cap.events().size(), 1u);
    EXPECT_TRUE(cap.events()[0].fields.empty());
  }
  {
    log::Capture cap(Level::Warn);
    log::Span s(Level::Info, "store.append", fields);
    EXPECT_FALSE(s.recorded());
    log::warn("t", "m");
    EXPECT_TRUE(cap.events()[0].fields.empty());
  }
  EXPECT_EQ(built, 0);
  log::Capture cap(Level::Info);
  log::Span s(Level::Info, "store.append", fields);
  EXPECT_TRUE(s.recorded());
  EXPECT_EQ(built, 1);
}

TEST_F(Log, ASpanBelongsToTheThreadThatOpenedIt) {
  log::Capture cap;
  std::atomic<int> step{0};
  auto wait_for = [&](int n) {
    while (step.load() < n) std::this_thread::yield();
  };
  std::thread other;
  {
    log::Span mine(Level::Info, "store.append", [] { return log::Fields{log::field("tenant", "main")}; });
    other = std::thread([&] {
      log::info("t", "other, no span");
      log::Span theirs(Level::Info, "store.fetch", [] { return log::Fields{log::field("tenant", "other")}; });
      step = 1;
      wait_for(2);
      log::info("t", "other, in its span");
    });
    wait_for(1);
    log::info("t", "main, while the other thread's span is open");
    step = 2;
    other.join();
  }
  log::info("t", "main, after");
  std::map<std::string, std::string> span_of;
  for (const auto& ev : cap.events()) {
    std::string text;
    for (const auto& fl : ev.fields) text += fl.name + "=" + fl.value + " ";
    span_of[ev.message] = text;
  }
  EXPECT_EQ(span_of, (std::map<std::string, std::string>{
                         {"other, no span", ""},
                         {"other, in its span", "span=store.fetch tenant=other "},
                         {"main, while the other thread's span is open", "span=store.append tenant=main "},
                         {"main, after", ""},
                     }));
}

}  // namespace
