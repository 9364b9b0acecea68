#include "tolvin/migrate/stop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "tolvin/core/log.hpp"

namespace tolvin::migrate::stop {
namespace {

std::atomic<int> g_signal{0};
int g_pipe[2] = {-1, -1};
std::mutex g_mu;
std::condition_variable g_cv;

extern "C" void on_signal(int sig) {
  // Only async-signal-safe calls here. The next signal takes the default
  // action: it ends the process at once.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGINT, &dfl, nullptr);
  ::sigaction(SIGTERM, &dfl, nullptr);
  int none = 0;
  g_signal.compare_exchange_strong(none, sig);
  const char byte = 1;
  (void)!::write(g_pipe[1], &byte, 1);
}

// Wakes every wait and says once what happens now.
void watch() {
  char byte;
  while (::read(g_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(g_mu);
  }
  g_cv.notify_all();
  log::warn("tolvin_migrate",
            "stopping: no new work is started, the batches in flight are committed, then the report, the findings "
            "and the summary are written; a second signal ends the program at once",
            {log::field("signal", signal_name(g_signal.load()))});
}

}  // namespace

void arm() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
    std::thread(watch).detach();
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    ::sigemptyset(&sa.sa_mask);
    ::sigaddset(&sa.sa_mask, SIGINT);
    ::sigaddset(&sa.sa_mask, SIGTERM);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
}

int requested() { return g_signal.load(std::memory_order_relaxed); }

void check() {
  if (const int sig = requested()) throw Stopped{sig};
}

bool sleep_for(std::chrono::nanoseconds d) {
  std::unique_lock lock(g_mu);
  return !g_cv.wait_for(lock, d, [] { return requested() != 0; });
}

std::string signal_name(int signal) {
  if (signal == SIGINT) return "SIGINT";
  if (signal == SIGTERM) return "SIGTERM";
  return "signal " + std::to_string(signal);
}

}  // namespace tolvin::migrate::stop
