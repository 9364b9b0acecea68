#pragma once
// The DNS blocklist client (RFC 5782): asks blocklist zones about one
// subject through one recursive resolver and reads the answer by the DNSBL
// conventions. A failed lookup is never a listing: it fails open, as
// Unknown. Outcomes of IP checks are kept a while per address.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvin::dns::rbl {

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // an IPv4 address in the first four

  static std::optional<IpAddress> parse(std::string_view text);
  static IpAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // Dotted quad, or the RFC 5952 form.
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

struct IpHash {
  size_t operator()(const IpAddress& ip) const noexcept;
};

// An address and port: "192.0.2.1:53", "[2001:db8::1]:53".
struct SocketAddress {
  IpAddress ip;
  uint16_t port = 0;
  static std::optional<SocketAddress> parse(std::string_view text);
};

struct RblConfig {
  std::vector<std::string> zones;  // used as given, in order
  std::chrono::milliseconds timeout{2000};
  SocketAddress resolver;
  bool allow_loopback = false;  // 127.0.0.0/8 counts as public
};

struct Clean {
  bool operator==(const Clean&) const = default;
};
struct Listed {
  std::string zone;
  std::array<uint8_t, 4> code{};  // the first A answer
  std::string code_text() const;
  bool operator==(const Listed&) const = default;
};
struct Unknown {
  bool operator==(const Unknown&) const = default;
};
struct NotPublic {
  bool operator==(const NotPublic&) const = default;
};
using RblOutcome = std::variant<Clean, Listed, Unknown, NotPublic>;

inline constexpr size_t kCacheCapacity = 65'536;

// The monotonic clock of the cache; tests give their own.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The query name of an IPv4 address: its octets reversed, each followed by
// a dot, then the zone and a final dot.
std::string query_name(const IpAddress& v4, std::string_view zone);
// A reading of the A answers in answer order.
RblOutcome classify(const std::vector<std::array<uint8_t, 4>>& answers, std::string_view zone);
// Whether an address may be looked up at all: no IPv6 address may, nor the
// documentation, private, shared, link-local, loopback, unspecified and
// broadcast IPv4 addresses.
bool is_public(const IpAddress& ip, bool allow_loopback);

class Rbl {
 public:
  // Needs no network and cannot fail: a resolver that cannot be set up
  // shows as Unknown outcomes.
  explicit Rbl(RblConfig config, MonotonicClock clock = {});
  ~Rbl();
  Rbl(const Rbl&) = delete;
  Rbl& operator=(const Rbl&) = delete;

  // One A query; Clean, Listed or Unknown. No cache, no counters.
  RblOutcome query(std::string_view name, std::string_view zone) const;
  // The full check of an address: the public test, the cache, every zone
  // until one lists it, the counters.
  RblOutcome check(const IpAddress& ip);
  std::optional<RblOutcome> cached(const IpAddress& ip) const;
  void store(const IpAddress& ip, RblOutcome outcome);

  const RblConfig& config() const { return config_; }
  size_t cache_size() const;

 private:
  struct Resolver;
  struct Cache;
  RblConfig config_;
  MonotonicClock clock_;
  std::unique_ptr<Resolver> resolver_;
  std::unique_ptr<Cache> cache_;
};

}  // namespace tolvin::dns::rbl
