#pragma once
// Stopping a run on SIGINT or SIGTERM. The first signal asks the work to stop
// at its next safe point: no new account, folder, window or batch is started,
// the batches in flight still commit, and the report, the findings and the
// summary are written with what was done. A second signal ends the process
// at once, by the signal's default action.
#include <chrono>
#include <string_view>

namespace tolvin::migrate::stop {

// Thrown at a safe point once a stop was asked for. Not an error of the
// engine: nothing retries it, and each level hands it on after recording
// what it finished.
struct Stopped {
  int signal = 0;
};

// Installs the handlers of SIGINT and SIGTERM (once per process); until then
// the signals keep their default action.
void arm();
// The signal that asked for the stop; 0 while none did.
int requested();
// Throws Stopped when a stop was asked for.
void check();
// Waits for d, or until a stop is asked for; false when it was.
bool sleep_for(std::chrono::nanoseconds d);
// "SIGINT", "SIGTERM", or "signal N".
std::string signal_name(int signal);

}  // namespace tolvin::migrate::stop
