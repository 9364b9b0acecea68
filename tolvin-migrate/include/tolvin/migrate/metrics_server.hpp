#pragma once
// The metrics endpoint of a run: the eight counters in the Prometheus text
// format over plain HTTP, for as long as the process lives.
#include <cstdint>
#include <string>

#include "tolvin/migrate/options.hpp"

namespace tolvin::migrate::metrics {

// Most connections served at once; further ones are closed at once.
inline constexpr int kMaxConnections = 16;

// With --metrics-addr: binds the address ("IP:PORT", "[IPv6]:PORT", or a bare
// ":PORT" / "PORT" meaning loopback) and starts the listener on a thread of
// its own; the bind happens here, so a bad or busy address fails before
// anything else is opened. Without it: nothing. Errors are tolvin::Error.
void start_metrics(const ArgList& args);

// The response to every request: status line, headers and the counters.
std::string response();

}  // namespace tolvin::migrate::metrics
