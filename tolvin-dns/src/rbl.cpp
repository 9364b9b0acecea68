/*
 * Looks IPv4 addresses up in DNS blocklist zones and sorts the answers into clean, listed, unknown
 * or not public. A check first rules out addresses that are not public, then tries the cache, then
 * asks the zones in turn through c-ares, and stores and counts the result. A failed lookup becomes
 * Unknown and never Listed, so a broken resolver or zone cannot make an address look listed. The
 * c-ares channel and the cache each have their own mutex, and neither is held for a whole check.
 */
#include "tolvin/dns/rbl.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <poll.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "tolvin/core/log.hpp"
#include "tolvin/core/metrics.hpp"
#include "tolvin/core/numbers.hpp"

namespace tolvin::dns::rbl {
namespace {

constexpr const char* kTarget = "tolvin_hygiene::rbl";
constexpr const char* kLookupFailed = "rbl: lookup failed; failing open";
constexpr const char* kWildcard = "rbl: non-127/8 answer; zone is wildcarded or dead \xE2\x80\x94 treating as unknown";
constexpr const char* kRefused =
    "rbl: provider refused the query (check the resolver is a LOCAL recursive, not a public one)";

// The c-ares set-up is global to the process, so it runs once however many Rbl objects are built
// and on whichever threads.
void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

std::string dotted(const std::array<uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

std::string rcode_name(int rcode) {
  static constexpr const char* kNames[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED"};
  // The position in the table is the response code itself; 6 and above fall through to text such
  // as "RCODE6".
  if (rcode >= 0 && rcode < 6) return kNames[rcode];
  return "RCODE" + std::to_string(rcode);
}

// Labels of 1 to 63 bytes, 253 bytes without the final dot, no zero byte.
std::optional<std::string> name_fault(std::string_view name) {
  // The name reaches c-ares as a C string, so a zero byte would cut it short and a different name
  // would be asked.
  if (name.find('\0') != std::string_view::npos) return "a zero byte in the name";
  std::string_view n = name;
  // One final dot is allowed, as query_name writes it. A second one remains and is caught after
  // the loop as an empty label.
  if (!n.empty() && n.back() == '.') n.remove_suffix(1);
  if (n.empty()) return "an empty name";
  if (n.size() > 253) return "a name longer than 253 bytes";
  size_t label = 0;
  for (char c : n) {
    if (c == '.') {
      if (label == 0) return "an empty label";
      label = 0;
    } else if (++label > 63) {
      return "a label longer than 63 bytes";
    }
  }
  if (label == 0) return "an empty label";
  return std::nullopt;
}

// Seconds a cached outcome stays usable: ten minutes when clean, an hour when listed, and a minute
// for the rest, so that a failed lookup is soon tried again.
int lifetime_secs(const RblOutcome& o) {
  if (std::holds_alternative<Clean>(o)) return 600;
  if (std::holds_alternative<Listed>(o)) return 3600;
  return 60;
}

struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  int rcode = -1;  // from the reply, when there was one
  std::vector<std::array<uint8_t, 4>> addresses;
};

// Called by c-ares from inside ares_query, ares_process_fd or ares_cancel. Setting done first lets
// each early return below still end the wait in query.
void on_answer(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* a = static_cast<Answer*>(arg);
  a->done = true;
  a->status = status;
  // The response code is the low four bits of the fourth header byte: 0x83 gives 3, NXDOMAIN.
  if (abuf && alen >= 4) a->rcode = abuf[3] & 0x0F;
  if (status != ARES_SUCCESS) return;
  ares_addrttl ttls[256];
  // Holds the capacity going in and the number of addresses found coming out.
  int n = 256;
  int rc = ares_parse_a_reply(abuf, alen, nullptr, ttls, &n);
  // The status stays a success with no addresses, which classify reads as clean.
  if (rc == ARES_ENODATA) return;  // answered with no A record (a CNAME alone, say)
  if (rc != ARES_SUCCESS) {
    a->status = rc;
    return;
  }
  for (int i = 0; i < n; ++i) {
    std::array<uint8_t, 4> b{};
    // The address is in network order, so the copy puts the first octet at index 0, where classify
    // looks for 127.
    std::memcpy(b.data(), &ttls[i].ipaddr, 4);
    a->addresses.push_back(b);
  }
}

}  // namespace

// ---- addresses

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton reads a C string, so text after a zero byte would go unnoticed if it were let
  // through.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.v6 = true;
    return ip;
  }
  return std::nullopt;
}

IpAddress IpAddress::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

std::string IpAddress::text() const {
  if (!v6) return dotted({bytes[0], bytes[1], bytes[2], bytes[3]});
  char buf[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
}

// Mixes the whole byte array, starting from a value that depends on the family, so an IPv4 address
// and an IPv6 one with equal bytes start apart. Bytes that an IPv4 address leaves unused count
// too, and must be the same in equal addresses.
size_t IpHash::operator()(const IpAddress& ip) const noexcept {
  uint64_t h = ip.v6 ? 1469598103934665603ull : 1099511628211ull;
  for (uint8_t b : ip.bytes) h = (h ^ b) * 1099511628211ull;
  return static_cast<size_t>(h);
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // Splitting "::1:53" at its last colon would leave "::1" as a plausible host, hence this test.
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  }
  auto ip = IpAddress::parse(host);
  if (!ip || port.empty() || port.front() == '+') return std::nullopt;
  auto n = core::parse_u64(port);
  if (!n || *n > 65535) return std::nullopt;
  if (!text.empty() && text.front() == '[' && !ip->v6) return std::nullopt;
  return SocketAddress{*ip, static_cast<uint16_t>(*n)};
}

std::string Listed::code_text() const { return dotted(code); }

// ---- names and readings

std::string query_name(const IpAddress& v4, std::string_view zone) {
  const auto& b = v4.bytes;
  return std::to_string(b[3]) + "." + std::to_string(b[2]) + "." + std::to_string(b[1]) + "." + std::to_string(b[0]) +
         "." + std::string(zone) + ".";
}

// No address means clean, and a listing is an answer within 127/8, such as 127.0.0.2. One answer
// outside that range, or within 127.255/16, makes the whole reply Unknown even if a listing code
// came before it. Listed carries the first code when there are several.
RblOutcome classify(const std::vector<std::array<uint8_t, 4>>& answers, std::string_view zone) {
  if (answers.empty()) return Clean{};
  for (const auto& a : answers) {
    if (a[0] != 127) {
      log::warn(kTarget, kWildcard, {log::field("zone", zone), log::field("answer", dotted(a))});
      return Unknown{};
    }
    if (a[1] == 255) {
      log::warn(kTarget, kRefused, {log::field("zone", zone), log::field("answer", dotted(a))});
      return Unknown{};
    }
  }
  return Listed{std::string(zone), answers.front()};
}

bool is_public(const IpAddress& ip, bool allow_loopback) {
  // No IPv6 address is looked up; the watch says it was not checked.
  if (ip.v6) return false;
  const auto& b = ip.bytes;
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;
  if (b[0] == 10) return false;
  if (b[0] == 100 && (b[1] & 0xC0) == 64) return false;
  // Loopback is let through on request, which allows checks against 127/8 addresses.
  if (b[0] == 127) return allow_loopback;
  if (b[0] == 169 && b[1] == 254) return false;
  if (b[0] == 172 && (b[1] & 0xF0) == 16) return false;
  // This range and the two after it are reserved for documentation.
  if (b[0] == 192 && b[1] == 0 && b[2] == 2) return false;
  if (b[0] == 198 && b[1] == 51 && b[2] == 100) return false;
  if (b[0] == 203 && b[1] == 0 && b[2] == 113) return false;
  if (b[0] == 192 && b[1] == 168) return false;
  if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
  return true;
}

// ---- the stub resolver: one server, one try, no search list, no cache

struct Rbl::Resolver {
  ares_channel channel = nullptr;
  std::string error;  // why there is no channel
  std::chrono::milliseconds timeout;
  mutable std::mutex mu;  // a channel serves one query at a time
  ~Resolver() {
    if (channel) ares_destroy(channel);
  }
};

struct Rbl::Cache {
  struct Entry {
    std::chrono::steady_clock::time_point stored;
    RblOutcome outcome;
  };
  mutable std::mutex mu;
  // Once set, lookups miss and stores do nothing, so each check goes to the zones.
  bool unusable = false;
  std::unordered_map<IpAddress, Entry, IpHash> map;
};

// Does not throw when c-ares refuses its set-up: the channel stays null, the reason is kept, and
// each query then ends as Unknown.
Rbl::Rbl(RblConfig config, MonotonicClock clock)
    : config_(std::move(config)),
      clock_(clock ? std::move(clock) : MonotonicClock([] { return std::chrono::steady_clock::now(); })),
      resolver_(std::make_unique<Resolver>()),
      cache_(std::make_unique<Cache>()) {
  library_init();
  resolver_->timeout = config_.timeout;
  ares_options opts{};
  // NOCHECKRESP makes c-ares hand over replies such as SERVFAIL and REFUSED instead of dropping
  // them, so query can log their code.
  opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOCHECKRESP;
  opts.timeout = static_cast<int>(config_.timeout.count());
  opts.tries = 1;
  // An empty list, named in the mask, keeps the system's search domains out.
  opts.ndomains = 0;
  opts.domains = nullptr;
  const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_DOMAINS;
  int rc = ares_init_options(&resolver_->channel, &opts, mask);
  if (rc != ARES_SUCCESS) {
    resolver_->channel = nullptr;
    resolver_->error = ares_strerror(rc);
    return;
  }
  ares_addr_port_node node{};
  node.family = config_.resolver.ip.v6 ? AF_INET6 : AF_INET;
  if (config_.resolver.ip.v6) std::memcpy(&node.addr.addr6, config_.resolver.ip.bytes.data(), 16);
  else std::memcpy(&node.addr.addr4, config_.resolver.ip.bytes.data(), 4);
  node.udp_port = config_.resolver.port;
  node.tcp_port = config_.resolver.port;
  // Replaces the servers c-ares read from the system with the configured one.
  rc = ares_set_servers_ports(resolver_->channel, &node);
  if (rc != ARES_SUCCESS) {
    // Without this the channel would go on to ask the system's own servers.
    ares_destroy(resolver_->channel);
    resolver_->channel = nullptr;
    resolver_->error = ares_strerror(rc);
  }
}

Rbl::~Rbl() = default;

RblOutcome Rbl::query(std::string_view name, std::string_view zone) const {
  auto failed = [&](const std::string& error) -> RblOutcome {
    log::warn(kTarget, kLookupFailed, {log::field("zone", zone), log::field("error", error)});
    return Unknown{};
  };
  if (auto fault = name_fault(name)) return failed("not a DNS name: " + *fault);
  if (!resolver_->channel) return failed(resolver_->error);
  // Held until the reply is in, so lookups from several threads run one after another.
  std::lock_guard lock(resolver_->mu);
  Answer answer;
  const std::string qname(name);
  // May call back before it returns, in which case the loop below is skipped.
  ares_query(resolver_->channel, qname.c_str(), ns_c_in, ns_t_a, on_answer, &answer);
  // c-ares ends the query at its own time-out; this deadline only guards
  // against a channel that never calls back.
  const auto deadline = std::chrono::steady_clock::now() + 2 * resolver_->timeout + std::chrono::seconds(1);
  while (!answer.done) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The callback writes to answer, which lives on this stack frame, so the query must be ended
      // before the function returns.
      ares_cancel(resolver_->channel);  // calls back with ARES_ECANCELLED
      break;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(resolver_->channel, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev) fds.push_back(pollfd{socks[i], ev, 0});
    }
    // Caps each wait at 50 ms, or less if c-ares has a time-out due sooner.
    timeval tv{}, max{0, 50'000};
    timeval* next = ares_timeout(resolver_->channel, &max, &tv);
    const int wait_ms = static_cast<int>(std::min<long long>(left.count(), next->tv_sec * 1000 + next->tv_usec / 1000));
    // Waits at least 1 ms, so that a remainder rounded down to zero does not turn the loop into a
    // busy spin.
    poll(fds.data(), fds.size(), std::max(wait_ms, 1));
    if (fds.empty()) {
      // With no socket to watch, c-ares still has to be called so that it can act on its
      // time-outs.
      ares_process_fd(resolver_->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (const auto& p : fds)
      ares_process_fd(resolver_->channel, (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD,
                      (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD);
  }
  switch (answer.status) {
    case ARES_SUCCESS:
      return classify(answer.addresses, zone);
    // The zone has no entry for the address, which is how a blocklist says it is not listed.
    case ARES_ENOTFOUND:  // NXDOMAIN
    case ARES_ENODATA:    // NOERROR without an A record
      return Clean{};
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_EFORMERR:
    case ARES_ENOTIMP:
      // Without a reply header to read, the code is logged as 2, SERVFAIL.
      log::warn(kTarget, kLookupFailed,
                {log::field("zone", zone), log::field("rcode", rcode_name(answer.rcode >= 0 ? answer.rcode : 2))});
      return Unknown{};
    default:
      return failed(ares_strerror(answer.status));
  }
}

// The first listing ends the search. An Unknown is kept when later zones are clean, but a later
// listing replaces it: Unknown then Clean gives Unknown, Unknown then Listed gives Listed. Results
// that are not public or come from the cache are not counted in the metrics.
RblOutcome Rbl::check(const IpAddress& ip) {
  if (!is_public(ip, config_.allow_loopback)) return NotPublic{};
  if (auto hit = cached(ip)) return *hit;
  RblOutcome result = Clean{};
  for (const std::string& zone : config_.zones) {
    RblOutcome o = query(query_name(ip, zone), zone);
    if (std::holds_alternative<Listed>(o)) {
      result = std::move(o);
      break;
    }
    if (std::holds_alternative<Unknown>(o)) result = Unknown{};
  }
  // No lock is held between the cache miss and this point, so two threads may look up the same
  // address; the later result stands.
  store(ip, result);
  if (std::holds_alternative<Clean>(result)) metrics::add(metrics::RBL_CLEAN);
  else if (std::holds_alternative<Listed>(result)) metrics::add(metrics::RBL_LISTED);
  else metrics::add(metrics::RBL_ERRORS);
  return result;
}

std::optional<RblOutcome> Rbl::cached(const IpAddress& ip) const {
  std::lock_guard lock(cache_->mu);
  if (cache_->unusable) return std::nullopt;
  auto it = cache_->map.find(ip);
  if (it == cache_->map.end() || std::holds_alternative<NotPublic>(it->second.outcome)) return std::nullopt;
  // Age is cut to whole seconds: a clean result is still used at 599 and no longer at 600. An
  // expired entry stays in the map until store replaces or removes it.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_() - it->second.stored).count();
  if (age < lifetime_secs(it->second.outcome)) return it->second.outcome;
  return std::nullopt;
}

void Rbl::store(const IpAddress& ip, RblOutcome outcome) {
  std::lock_guard lock(cache_->mu);
  if (cache_->unusable) return;
  try {
    const auto now = clock_();
    auto& map = cache_->map;
    // Expired entries are swept out when the map is full, not before. If none has expired, the map
    // is emptied, which costs fresh lookups but keeps its size bounded.
    if (map.size() >= kCacheCapacity) {
      std::erase_if(map, [&](const auto& kv) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - kv.second.stored).count() >=
               lifetime_secs(kv.second.outcome);
      });
      if (map.size() >= kCacheCapacity) map.clear();
    }
    map.insert_or_assign(ip, Cache::Entry{now, std::move(outcome)});
  } catch (...) {
    // A cache that failed half-way through a change is not trusted again.
    cache_->unusable = true;
  }
}

// Counts expired entries that have not been swept yet.
size_t Rbl::cache_size() const {
  std::lock_guard lock(cache_->mu);
  return cache_->map.size();
}

}  // namespace tolvin::dns::rbl
