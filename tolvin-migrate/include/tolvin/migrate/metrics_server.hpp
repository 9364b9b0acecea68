#pragma once
// The metrics endpoint of a run: the eight counters in the Prometheus text
// format over plain HTTP, for as long as the process lives.
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tolvin::migrate::metrics {

// Most connections served at once; further ones are closed at once.
inline constexpr int kMaxConnections = 16;

// Where the counters are served.
struct ListenAddress {
  sockaddr_storage storage{};
  socklen_t len = 0;
};

// "IP:PORT", "[IPv6]:PORT", or a bare ":PORT" / "PORT" meaning loopback;
// nothing when the text is none of these.
std::optional<ListenAddress> parse_listen_address(const std::string& text);

// With an address: binds it and starts the listener on a thread of its own;
// the bind happens here, so a busy address fails before anything else is
// opened. Without one: nothing. Errors are tolvin::Error.
void start_metrics(const std::optional<ListenAddress>& address);

// The response to every request: status line, headers and the counters.
std::string response();

}  // namespace tolvin::migrate::metrics
