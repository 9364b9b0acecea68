#include "tolvin/core/prompt.hpp"

#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "tolvin/core/error.hpp"
#include "tolvin/core/text.hpp"

namespace tolvin::core {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What a signal handler needs to put the terminal back: plain data only.
termios g_saved;
volatile sig_atomic_t g_restore = 0;

extern "C" void restore_and_die(int sig) {
  if (g_restore) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  (void)!::write(STDERR_FILENO, "\n", 1);
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered once the handler returns: the signal's own exit
}

// Echo off for the life of the object; the saved settings come back at its
// end or on one of the signals above.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = restore_and_die;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < kCount; ++i) ::sigaction(kSignals[i], &sa, &previous_[i]);
    g_restore = 1;
    termios quiet = g_saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    active_ = true;
  }
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    g_restore = 0;
    for (int i = 0; i < kCount; ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  static constexpr int kCount = sizeof kSignals / sizeof kSignals[0];
  struct sigaction previous_[kCount] {};
  bool active_ = false;
};

// Appends a byte, moving to a larger buffer by hand so that no copy of the
// secret is left behind in freed memory.
void push_secret(std::string& line, char c) {
  if (line.size() == line.capacity()) {
    std::string bigger;
    bigger.reserve(line.capacity() * 2);
    bigger.append(line);
    explicit_bzero(line.data(), line.size());
    line.swap(bigger);
  }
  line.push_back(c);
}

// One line from standard input, byte by byte so that nothing after it is
// taken from a pipe, and at most kMaxSecretLine bytes: a stream without line
// feeds (/dev/zero) ends in an error, not in memory without bound.
std::string read_line() {
  std::string line;
  line.reserve(256);  // on the heap: a move hands over the buffer itself
  for (;;) {
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      explicit_bzero(line.data(), line.size());
      throw tolvin::Error(std::string("cannot read standard input: ") + strerror(err));
    }
    if (n == 0) return line;
    if (line.size() >= kMaxSecretLine && c != '\n' && c != '\r') {
      explicit_bzero(line.data(), line.size());
      throw tolvin::Error("the line on standard input is longer than " + std::to_string(kMaxSecretLine) + " bytes");
    }
    push_secret(line, c);
    if (c == '\n') return line;
  }
}

}  // namespace

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

SecretBytes prompt_hidden(std::string_view prompt) {
  if (std::fwrite(prompt.data(), 1, prompt.size(), stderr) != prompt.size() || std::fflush(stderr) != 0)
    throw tolvin::Error(std::string("writing the prompt: ") + strerror(errno));
  const bool tty = stdin_is_terminal();
  std::string line;
  {
    std::optional<EchoOff> quiet;
    if (tty) quiet.emplace();
    line = read_line();
  }
  if (tty) {
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  SecretBytes out(std::move(line));
  if (!valid_utf8(out.str())) throw tolvin::Error("stream did not contain valid UTF-8");
  return out;
}

}  // namespace tolvin::core
