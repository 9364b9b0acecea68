// The blocklist client against real DNS on loopback: unbound with static
// zones, and a crafted server for the replies unbound would never send.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "dns_servers.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/metrics.hpp"
#include "tolvin/dns/rbl.hpp"

namespace {

using namespace tolvin::dns::rbl;
using tolvin::test_support::dns::Crafted;
using tolvin::test_support::dns::Unbound;
using Clock = std::chrono::steady_clock;

// Throws on text that does not parse, so a mistyped address in a test fails loudly instead of
// dereferencing an empty optional.
IpAddress ip(const std::string& text) {
  auto a = IpAddress::parse(text);
  if (!a) throw std::runtime_error("not an address: " + text);
  return *a;
}

// The resolver text is dereferenced unchecked and must be "address:port". The timeout of two
// seconds is what the test of silent servers measures against. allow_loopback keeps its default.
RblConfig config_for(const std::string& resolver, std::vector<std::string> zones) {
  RblConfig c;
  c.zones = std::move(zones);
  c.resolver = *SocketAddress::parse(resolver);
  c.timeout = std::chrono::milliseconds(2000);
  return c;
}

// Flattens an outcome to one string, so that a failed comparison prints something readable. The
// last return takes the alternative left over after the three tests.
std::string text_of(const RblOutcome& o) {
  if (std::holds_alternative<Clean>(o)) return "clean";
  if (auto* l = std::get_if<Listed>(&o)) return "listed " + l->zone + " " + l->code_text();
  if (std::holds_alternative<Unknown>(o)) return "unknown";
  return "not public";
}

// Started on first use and shared by the tests of this program, so its query counts add up across
// them. A test must compare counts before and after, or ask for a name that no other test uses.
Crafted& crafted() {
  static Crafted server;
  return server;
}

TEST(Rbl, QueryNames) {
  // The four numbers are reversed, as blocklist zones expect, and the closing dot makes the name
  // absolute.
  EXPECT_EQ(query_name(ip("192.0.2.10"), "zen.example"), "10.2.0.192.zen.example.");
}

TEST(Rbl, AddressesAndSocketAddresses) {
  EXPECT_EQ(ip("2001:DB8::1").text(), "2001:db8::1");
  EXPECT_FALSE(IpAddress::parse("300.1.1.1"));
  EXPECT_FALSE(IpAddress::parse(""));
  auto s = SocketAddress::parse("127.0.0.1:5335");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->port, 5335);
  auto s6 = SocketAddress::parse("[::1]:53");
  ASSERT_TRUE(s6);
  EXPECT_TRUE(s6->ip.v6);
  // IPv6 needs brackets and IPv4 must not have them; the port is plain digits up to 65535, so a
  // sign, a missing port and a missing colon are refused, and so is a host name.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "::1:53", "[127.0.0.1]:53", "host:53",
                          "127.0.0.1:+53", "[::1]53"})
    EXPECT_FALSE(SocketAddress::parse(bad)) << bad;
}

TEST(Rbl, Classify) {
  // Collects the log events raised from here on. The checks below depend on it, because the two
  // causes of "unknown" differ only in the event they log.
  tolvin::log::Capture capture;
  using Q = std::array<uint8_t, 4>;
  // No answers at all means not listed.
  EXPECT_EQ(text_of(classify({}, "z")), "clean");
  EXPECT_EQ(text_of(classify({Q{127, 0, 0, 2}}, "z")), "listed z 127.0.0.2");
  // With several listing codes the first one is reported.
  EXPECT_EQ(text_of(classify({Q{127, 0, 0, 2}, Q{127, 0, 0, 4}}, "z")), "listed z 127.0.0.2");
  EXPECT_TRUE(capture.events().empty());
  // One answer outside 127/8 spoils the whole set, even after a valid listing code: a wildcarded
  // zone answers for any name, and trusting it would list every address.
  EXPECT_EQ(text_of(classify({Q{127, 0, 0, 2}, Q{10, 0, 0, 1}}, "z")), "unknown");
  auto wild = capture.with_message("rbl: non-127/8 answer; zone is wildcarded or dead \xE2\x80\x94 treating as unknown");
  ASSERT_EQ(wild.size(), 1u);
  EXPECT_EQ(wild[0].level, tolvin::log::Level::Warn);
  EXPECT_EQ(*wild[0].value_of("zone"), "z");
  EXPECT_EQ(*wild[0].value_of("answer"), "10.0.0.1");
  // Answers in 127.255 are the provider's refusal, not a listing, although they lie inside 127/8.
  EXPECT_EQ(text_of(classify({Q{127, 255, 255, 254}}, "z")), "unknown");
  auto refused = capture.with_message(
      "rbl: provider refused the query (check the resolver is a LOCAL recursive, not a public one)");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(*refused[0].value_of("answer"), "127.255.255.254");
  // The first answer decides before the next is looked at.
  EXPECT_EQ(text_of(classify({Q{127, 255, 0, 1}, Q{10, 0, 0, 1}}, "z")), "unknown");
  EXPECT_EQ(capture.with_message(refused[0].message).size(), 2u);
}

TEST(Rbl, AddressesThatAreNotLookedUp) {
  Rbl rbl(config_for(crafted().address(), {"listed.test"}));
  // Server and metrics outlive this test, so both are read first and must be unchanged after the
  // loop: a skipped address sends no query, counts in no metric and takes no place in the cache.
  const size_t before = crafted().all_queries();
  const uint64_t counted = tolvin::metrics::RBL_CLEAN + tolvin::metrics::RBL_LISTED + tolvin::metrics::RBL_ERRORS;
  for (const char* a : {"2001:db8::1", "10.1.2.3", "100.64.0.1", "127.0.0.1", "169.254.1.1", "172.16.0.1",
                        "172.31.255.255", "192.0.2.1", "192.168.1.1", "198.51.100.1", "203.0.113.1", "0.0.0.0",
                        "255.255.255.255", "::", "::1", "::ffff:8.8.8.8", "fd00::1", "fe80::1", "3fff::1",
                        "2a00:1450::1", "2001:4860:4860::8888"})
    EXPECT_EQ(text_of(rbl.check(ip(a))), "not public") << a;
  EXPECT_EQ(crafted().all_queries(), before);
  EXPECT_EQ(tolvin::metrics::RBL_CLEAN + tolvin::metrics::RBL_LISTED + tolvin::metrics::RBL_ERRORS, counted);
  EXPECT_EQ(rbl.cache_size(), 0u);
  for (const char* a : {"172.32.0.1", "100.128.0.1", "192.0.0.1", "0.1.2.3", "224.0.0.1"}) {
    EXPECT_EQ(text_of(rbl.check(ip(a))), "listed listed.test 127.0.0.2") << a;
  }
  EXPECT_EQ(crafted().queries("1.0.16.172.listed.test."), 0u);
  EXPECT_EQ(crafted().queries("1.0.32.172.listed.test."), 1u);
  // Loopback addresses are looked up when allowed.
  RblConfig loop = config_for(crafted().address(), {"listed.test"});
  loop.allow_loopback = true;
  Rbl allowed(loop);
  EXPECT_EQ(text_of(allowed.check(ip("127.0.0.2"))), "listed listed.test 127.0.0.2");
  // Allowing loopback does not open the way for ::1, since IPv6 is not looked up at all.
  EXPECT_EQ(text_of(allowed.check(ip("::1"))), "not public");
}

TEST(Rbl, RealZonesOnUnbound) {
  Unbound unbound({"zen.test.", "dbl.test."},
                  {"2.0.0.127.zen.test. A 127.0.0.2", "5.113.51.198.zen.test. A 127.0.0.4",
                   "5.113.51.198.zen.test. A 127.0.0.10", "7.7.7.7.zen.test. TXT \"listed elsewhere\"",
                   "spammer.example.dbl.test. A 127.0.1.2"});
  Rbl rbl(config_for(unbound.address(), {"zen.test"}));
  // The five lookups that follow are ordinary answers, clean or listed, and must log nothing.
  tolvin::log::Capture capture;
  EXPECT_EQ(text_of(rbl.query("2.0.0.127.zen.test.", "zen.test")), "listed zen.test 127.0.0.2");
  // The name has two A records and their order is up to the server, so only the first 15
  // characters, "listed zen.test", are compared and the code is left out.
  EXPECT_EQ(text_of(rbl.query("5.113.51.198.zen.test.", "zen.test")).substr(0, 15), "listed zen.test");
  EXPECT_EQ(text_of(rbl.query("9.9.9.9.zen.test.", "zen.test")), "clean");   // NXDOMAIN
  EXPECT_EQ(text_of(rbl.query("7.7.7.7.zen.test.", "zen.test")), "clean");   // NOERROR without an A
  EXPECT_EQ(text_of(rbl.query("spammer.example.dbl.test.", "dbl.test")), "listed dbl.test 127.0.1.2");
  EXPECT_TRUE(capture.events().empty());
  EXPECT_EQ(unbound.queries("2.0.0.127.zen.test."), 1u);
  // A name that is no DNS name never leaves the process.
  EXPECT_EQ(text_of(rbl.query(std::string(64, 'a') + ".zen.test.", "zen.test")), "unknown");
  EXPECT_EQ(text_of(rbl.query("a..zen.test.", "zen.test")), "unknown");
  // Both refused names, the 64-byte label and the empty one, raise the same event as a failed
  // lookup, hence two.
  auto failed = capture.with_message("rbl: lookup failed; failing open");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_NE(failed[0].value_of("error"), nullptr);
  EXPECT_EQ(*failed[0].value_of("zone"), "zen.test");
}

TEST(Rbl, CraftedReplies) {
  // The zone list stays empty because query takes the full name and the zone directly; only check
  // walks the configured zones.
  Rbl rbl(config_for(crafted().address(), {}));
  tolvin::log::Capture capture;
  // field is "key=value" as expected in the one event that the lookup logs. An empty field means
  // that no event may be logged.
  struct Case {
    std::string name, zone, outcome, field;
  };
  const Case cases[] = {
      {"2.0.0.127.servfail.test.", "servfail.test", "unknown", "rcode=SERVFAIL"},
      {"2.0.0.127.refused.test.", "refused.test", "unknown", "rcode=REFUSED"},
      {"2.0.0.127.mixed.test.", "mixed.test", "unknown", "answer=10.0.0.1"},
      {"2.0.0.127.refusing.test.", "refusing.test", "unknown", "answer=127.255.255.254"},
      {"2.0.0.127.double.test.", "double.test", "listed double.test 127.0.0.2", ""},
      {"2.0.0.127.cname.test.", "cname.test", "clean", ""},
      {"2.0.0.127.nodata.test.", "nodata.test", "clean", ""},
      {"2.0.0.127.other.test.", "other.test", "clean", ""},
      // Truncated over UDP: asked again over TCP.
      {"2.0.0.127.tc.test.", "tc.test", "listed tc.test 127.0.0.3", ""},
  };
  for (const Case& c : cases) {
    // The capture spans all cases, so each one is judged by how many events it adds.
    const size_t before = capture.events().size();
    EXPECT_EQ(text_of(rbl.query(c.name, c.zone)), c.outcome) << c.name;
    auto events = capture.events();
    if (c.field.empty()) {
      EXPECT_EQ(events.size(), before) << c.name;
      continue;
    }
    ASSERT_EQ(events.size(), before + 1) << c.name;
    const auto& e = events.back();
    const std::string name = c.field.substr(0, c.field.find('='));
    ASSERT_NE(e.value_of(name), nullptr) << c.name;
    EXPECT_EQ(name + "=" + *e.value_of(name), c.field) << c.name;
    EXPECT_EQ(*e.value_of("zone"), c.zone);
  }
  // The truncated reply costs exactly one query over each transport: the first over UDP, its
  // repeat over TCP.
  EXPECT_EQ(crafted().queries("2.0.0.127.tc.test.", "udp"), 1u);
  EXPECT_EQ(crafted().queries("2.0.0.127.tc.test.", "tcp"), 1u);
}

TEST(Rbl, SilenceAndAWrongIdEndInUnknownAfterTheTimeOut) {
  Rbl rbl(config_for(crafted().address(), {}));
  tolvin::log::Capture capture;
  for (const char* name : {"2.0.0.127.silent.test.", "2.0.0.127.wrongid.test."}) {
    const auto t0 = Clock::now();
    EXPECT_EQ(text_of(rbl.query(name, "z")), "unknown") << name;
    // The lower bound shows that the client kept waiting through the two-second timeout, also
    // after a reply with the wrong id, instead of giving up on it. The upper bound leaves room for
    // a slow machine.
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_GE(secs, 1.9) << name;
    EXPECT_LT(secs, 4.5) << name;
    EXPECT_EQ(crafted().queries(name), 1u) << name;  // one try
  }
  auto failed = capture.with_message("rbl: lookup failed; failing open");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_NE(failed[1].value_of("error"), nullptr);
}

TEST(Rbl, ZoneOrderAndTheFirstListing) {
  tolvin::log::Capture capture;
  Rbl later(config_for(crafted().address(), {"servfail.test", "listed.test"}));
  // A failing zone does not end the search: the next zone is still asked, and its listing wins
  // over the earlier failure.
  EXPECT_EQ(text_of(later.check(ip("8.8.4.4"))), "listed listed.test 127.0.0.2");
  Rbl first(config_for(crafted().address(), {"double.test", "refused.test"}));
  // The first listing does end the search, so the second zone sees no query for this address.
  EXPECT_EQ(text_of(first.check(ip("8.8.4.5"))), "listed double.test 127.0.0.2");
  EXPECT_EQ(crafted().queries("5.4.8.8.refused.test."), 0u);
  Rbl failing(config_for(crafted().address(), {"refused.test", "other.test"}));
  // A failure is remembered. The second zone is asked and answers clean, but clean may be reported
  // only when no zone failed.
  EXPECT_EQ(text_of(failing.check(ip("8.8.4.6"))), "unknown");
  EXPECT_EQ(crafted().queries("6.4.8.8.other.test."), 1u);
  Rbl none(config_for(crafted().address(), {}));
  // With no zones to ask there is nothing to fail, and the result is clean.
  EXPECT_EQ(text_of(none.check(ip("8.8.4.7"))), "clean");
}

TEST(Rbl, CacheLifetimesWithAnInjectedClock) {
  // The client reads the time through a lambda that captures this variable by reference, so adding
  // to it moves the client's clock and no test has to sleep.
  auto now = Clock::time_point{} + std::chrono::hours(1000);
  // Any word other than "clean" and "listed" reads the error counter, which is where "unknown" is
  // counted.
  auto counter_value = [](const char* which) -> uint64_t {
    if (std::string(which) == "clean") return tolvin::metrics::RBL_CLEAN;
    if (std::string(which) == "listed") return tolvin::metrics::RBL_LISTED;
    return tolvin::metrics::RBL_ERRORS;
  };
  struct Lifetime {
    const char* zone;
    const char* address;
    int secs;
    const char* kind;
  };
  // The outcome decides how long it is kept: clean 600 seconds, listed 3600 and a failed lookup
  // 60.
  for (const Lifetime& l : {Lifetime{"other.test", "9.9.9.1", 600, "clean"},
                            Lifetime{"listed.test", "9.9.9.2", 3600, "listed"},
                            Lifetime{"servfail.test", "9.9.9.3", 60, "unknown"}}) {
    Rbl rbl(config_for(crafted().address(), {l.zone}), [&] { return now; });
    const IpAddress a = ip(l.address);
    const std::string name = query_name(a, l.zone);
    const RblOutcome first = rbl.check(a);
    // Read after the first check, so the baseline already includes the lookup that filled the
    // cache.
    const uint64_t counted = counter_value(l.kind);
    const size_t asked = crafted().queries(name);
    // One millisecond before the end the entry is still served, with no query and no change in the
    // counter. For a clean address that is 599.999 seconds after it was stored.
    now += std::chrono::seconds(l.secs) - std::chrono::milliseconds(1);
    EXPECT_EQ(rbl.check(a), first) << l.kind;
    EXPECT_EQ(crafted().queries(name), asked) << l.kind;
    EXPECT_EQ(counter_value(l.kind), counted) << l.kind;
    ASSERT_TRUE(rbl.cached(a)) << l.kind;
    // At exactly the full lifetime the entry has expired: cached finds nothing, and the next check
    // asks once more and counts once more.
    now += std::chrono::milliseconds(1);
    EXPECT_FALSE(rbl.cached(a)) << l.kind;
    EXPECT_EQ(rbl.check(a), first) << l.kind;
    EXPECT_EQ(crafted().queries(name), asked + 1) << l.kind;
    EXPECT_EQ(counter_value(l.kind), counted + 1) << l.kind;
  }
}

TEST(Rbl, TheCacheIsBounded) {
  auto now = Clock::time_point{} + std::chrono::hours(1000);
  Rbl rbl(config_for(crafted().address(), {}), [&] { return now; });
  // 65,536 entries, the first 1,000 of them stale by the time of the next store.
  for (uint32_t i = 0; i < kCacheCapacity; ++i) {
    // The first 1,000 entries are Unknown and live 60 seconds. Moving the clock by 61 here makes
    // them stale, while the Clean entries stored from now on stay fresh.
    if (i == 1000) now += std::chrono::seconds(61);
    // The index is spread over the last three numbers of the address, so each entry has its own
    // key: 1000 becomes 11.0.3.232.
    rbl.store(IpAddress::v4(11, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)),
              i < 1000 ? RblOutcome{Unknown{}} : RblOutcome{Clean{}});
  }
  // Stale entries still count towards the size. They are removed only when a store finds the cache
  // full.
  EXPECT_EQ(rbl.cache_size(), kCacheCapacity);
  rbl.store(ip("12.0.0.1"), Clean{});
  // The store drops the 1,000 stale entries and adds its own: 65,536 - 1,000 + 1 = 64,537.
  EXPECT_EQ(rbl.cache_size(), kCacheCapacity - 1000 + 1);
  EXPECT_FALSE(rbl.cached(IpAddress::v4(11, 0, 0, 5)));
  EXPECT_TRUE(rbl.cached(IpAddress::v4(11, 0, 10, 0)));
  // Fill it again with fresh entries only: the next store empties it.
  for (uint32_t i = 0; rbl.cache_size() < kCacheCapacity; ++i)
    rbl.store(IpAddress::v4(13, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)),
              Listed{"z", {127, 0, 0, 2}});
  // The clock has not moved since, so nothing is stale and nothing can be dropped singly. The
  // whole cache is cleared and only the new entry remains, which costs repeated lookups but keeps
  // the size within its bound.
  rbl.store(ip("14.0.0.1"), Clean{});
  EXPECT_EQ(rbl.cache_size(), 1u);
  EXPECT_TRUE(rbl.cached(ip("14.0.0.1")));
  // Not-public outcomes are never served.
  rbl.store(ip("15.0.0.1"), NotPublic{});
  EXPECT_FALSE(rbl.cached(ip("15.0.0.1")));
}

}  // namespace
