// Password hashes (shape, freshness, agreement with Debian's argon2 tool), the
// hashing pool (size, thread names, concurrency) and the credential cache's
// settings.
#include <argon2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "admin_util.hpp"
#include "child.hpp"
#include "tolvin/admin/account_hash.hpp"
#include "tolvin/admin/argon_pool.hpp"
#include "tolvin/admin/credcache.hpp"
#include "tolvin/admin/provision/error.hpp"

namespace tolvin::admin {
namespace {

using provision::AdminError;

// ---------------------------------------------------------------- helpers

std::vector<std::string> split_dollar(const std::string& phc) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t d = phc.find('$', start);
    parts.push_back(phc.substr(start, d == std::string::npos ? std::string::npos : d - start));
    if (d == std::string::npos) return parts;
    start = d + 1;
  }
}

// Unpadded standard Base64; nullopt on a character outside the alphabet.
std::optional<std::string> unbase64(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    auto pos = alphabet.find(c);
    if (pos == std::string::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

struct Phc {
  std::string leading;  // "$argon2id$v=19$m=19456,t=2,p=1"
  std::string salt;     // raw bytes
  std::string hash;     // raw bytes
};

Phc parse_phc(const std::string& phc) {
  static const std::regex shape(R"(^\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}$)");
  if (!std::regex_match(phc, shape)) throw std::runtime_error("not a PHC string of the expected shape: " + phc);
  auto parts = split_dollar(phc);
  return Phc{"$" + parts[1] + "$" + parts[2] + "$" + parts[3], unbase64(parts[4]).value(), unbase64(parts[5]).value()};
}

// Runs a program found on PATH with the bytes on its standard input; its
// standard output and exit status.
std::pair<std::string, int> run_tool(const std::vector<std::string>& args, const std::string& input) {
  test_support::RunOptions o;
  o.stdin_data = input;
  o.capture_stderr = false;
  o.timeout = std::chrono::milliseconds(0);
  auto r = test_support::run_to_end(args, o);
  return {r.out, r.status};
}

// The tool takes the salt as an argument, so it cannot carry a 00 byte: hash
// again until the fresh salt has none (each salt has one with odds of ~6%).
std::string hash_with_tool_safe_salt(const std::string& secret) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string phc = account::hash_secret(secret);
    if (parse_phc(phc).salt.find('\0') == std::string::npos) return phc;
  }
  throw std::runtime_error("20 salts in a row held a 00 byte");
}

std::string tool_phc(const std::string& salt, const std::string& secret) {
  auto [out, status] = run_tool({"argon2", salt, "-id", "-k", std::to_string(account::hash_memory_kib), "-t",
                                 std::to_string(account::hash_iterations), "-p",
                                 std::to_string(account::hash_parallelism), "-l",
                                 std::to_string(account::hash_output_bytes), "-e"},
                                secret);
  EXPECT_EQ(status, 0);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::set<std::string> pool_thread_names() {
  std::set<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name.rfind("argon2-", 0) == 0) names.insert(name);
  }
  return names;
}

std::set<std::string> expected_names(std::size_t count) {
  std::set<std::string> names;
  for (std::size_t i = 0; i < count; ++i) names.insert("argon2-" + std::to_string(i));
  return names;
}

// Sets or unsets an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

const std::string secrets[] = {
    "secret",
    "correct horse battery staple",
    std::string("with\0zero", 9),
    "p\xc3\xa4ssw\xc3\xb6rd \xe2\x9c\x93",
    std::string(126, 'x'),  // the tool reads at most 127 bytes; one is appended below
};

// ---------------------------------------------------------------- hashes

TEST(HashSecret, PhcShapeAndParameters) {
  for (const auto& secret : secrets) {
    SCOPED_TRACE(secret.size());
    std::string phc = account::hash_secret(secret);
    Phc p = parse_phc(phc);
    EXPECT_EQ(p.leading, "$argon2id$v=19$m=19456,t=2,p=1");
    EXPECT_EQ(p.salt.size(), account::hash_salt_bytes);
    EXPECT_EQ(p.hash.size(), account::hash_output_bytes);
  }
}

TEST(HashSecret, FreshSaltSameLeadingFields) {
  for (const auto& secret : secrets) {
    SCOPED_TRACE(secret.size());
    std::string a = account::hash_secret(secret);
    std::string b = account::hash_secret(secret);
    EXPECT_NE(a, b);
    Phc pa = parse_phc(a), pb = parse_phc(b);
    EXPECT_EQ(pa.leading, pb.leading);
    EXPECT_NE(pa.salt, pb.salt);
    EXPECT_NE(pa.hash, pb.hash);
  }
}

TEST(HashSecret, AgreesWithTheArgon2Tool) {
  for (const auto& secret : secrets) {
    SCOPED_TRACE(secret.size());
    std::string phc = hash_with_tool_safe_salt(secret);
    Phc p = parse_phc(phc);
    EXPECT_EQ(tool_phc(p.salt, secret), phc);
    // And the tool tells a different secret apart under the same salt.
    EXPECT_NE(tool_phc(p.salt, secret + "!"), phc);
  }
}

TEST(HashSecret, EmptySecret) {
  // The tool refuses an empty password, so the library's own check stands in.
  std::string phc = account::hash_secret("");
  Phc p = parse_phc(phc);
  EXPECT_EQ(p.leading, "$argon2id$v=19$m=19456,t=2,p=1");
  EXPECT_EQ(argon2id_verify(phc.c_str(), "", 0), ARGON2_OK);
  EXPECT_NE(argon2id_verify(phc.c_str(), "x", 1), ARGON2_OK);
  EXPECT_NE(account::hash_secret(""), phc);
}

// ---------------------------------------------------------------- pool

TEST(ArgonPool, WorkerCountFromSetting) {
  const std::size_t real = argon_pool::available_processors();
  ASSERT_GT(real, 0u);
  struct Case {
    std::optional<std::string_view> setting;
    std::optional<std::size_t> given;  // nullopt: the processor count
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"letters", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"++3", std::nullopt},
      {"+ 3", std::nullopt},
      {"3 3", std::nullopt},
      {"0x10", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {" +3 ", 3},
      {"3", 3},
      {"\t7\n", 7},
      {"+1", 1},
      {"0012", 12},
      {"1024", 1024},
      // More threads than any machine runs hashes on: every one would be
      // started at once.
      {"1025", std::nullopt},
      {"18446744073709551615", std::nullopt},
  };
  for (std::size_t available : {real, std::size_t{7}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.setting.value_or("<unset>")) + " / " + std::to_string(available));
      EXPECT_EQ(argon_pool::worker_count(c.setting, available), c.given.value_or(available));
    }
  }
  // No processor count at all: four workers.
  EXPECT_EQ(argon_pool::worker_count("letters", 0), 4u);
  EXPECT_EQ(argon_pool::worker_count(std::nullopt, 0), 4u);
  EXPECT_EQ(argon_pool::worker_count("2", 0), 2u);
}

TEST(ArgonPool, WorkersNamedByIndex) {
  account::hash_secret("names");
  const char* setting = std::getenv("TOLVIN_ARGON2_THREADS");
  std::size_t count = argon_pool::worker_count(setting ? std::optional<std::string_view>(setting) : std::nullopt,
                                               argon_pool::available_processors());
  EXPECT_EQ(pool_thread_names(), expected_names(count));
}

TEST(ArgonPool, SettingSizesAFreshProcessPool) {
  const std::size_t real = argon_pool::available_processors();
  struct Case {
    const char* setting;
    std::size_t workers;
  };
  const Case cases[] = {{" +3 ", 3}, {"1", 1}, {"0", real}, {"-1", real}, {"letters", real}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    testing::Child child("argon2_pool_probe", {}, {std::string("TOLVIN_ARGON2_THREADS=") + c.setting});
    std::string out = child.output();
    EXPECT_EQ(child.wait(), 0);
    std::string want;
    for (const auto& n : expected_names(c.workers)) want += n + "\n";
    // Sorted as text by both sides.
    EXPECT_EQ(out, want);
  }
}

TEST(ArgonPool, ManyConcurrentHashesAllComplete) {
  const std::size_t callers = 2 * argon_pool::available_processors() + 1;  // more than the pool holds
  std::vector<std::string> results(callers);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < callers; ++i)
    threads.emplace_back([&, i] { results[i] = account::hash_secret("caller " + std::to_string(i % 4)); });
  for (auto& t : threads) t.join();
  std::set<std::string> distinct;
  for (const auto& r : results) {
    EXPECT_NO_THROW(parse_phc(r)) << r;
    distinct.insert(r);
  }
  EXPECT_EQ(distinct.size(), callers);
  // Spot-check one against the library's verifier.
  EXPECT_EQ(argon2id_verify(results[1].c_str(), "caller 1", 8), ARGON2_OK);
}

TEST(ArgonPool, RunCarriesResultsAndFailures) {
  EXPECT_EQ(argon_pool::run([] { return 6 * 7; }), 42);
  std::thread::id caller = std::this_thread::get_id();
  EXPECT_NE(argon_pool::run([] { return std::this_thread::get_id(); }), caller);
  bool ran = false;
  argon_pool::run([&] { ran = true; });
  EXPECT_TRUE(ran);
  try {
    argon_pool::run([]() -> int { throw AdminError::invalid("hash: boom"); });
    ADD_FAILURE() << "no exception";
  } catch (const AdminError& e) {
    EXPECT_EQ(e.kind(), AdminError::Kind::Invalid);
    EXPECT_EQ(e.text(), "hash: boom");
  }
  // The worker that ran the failing job is still serving.
  EXPECT_NO_THROW(parse_phc(account::hash_secret("after a failure")));
}

// ---------------------------------------------------------------- cache

constexpr uint64_t mib = 1048576;
constexpr uint64_t u64_max = std::numeric_limits<uint64_t>::max();

TEST(CredCacheSettings, Lifetime) {
  struct Case {
    std::optional<std::string_view> secs;
    uint64_t lifetime;  // 0: no cache
  };
  const Case cases[] = {
      {std::nullopt, 300}, {"letters", 300}, {"", 300},  {"-5", 300},       {"++1", 300},
      {"0", 0},            {" +0 ", 0},      {"1", 1},   {" +42 ", 42},     {"18446744073709551616", 300},
      {"18446744073709551615", u64_max},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.secs.value_or("<unset>")));
    EXPECT_EQ(CredCache::lifetime_from(c.secs), c.lifetime);
    auto cache = CredCache::from_settings(c.secs, std::nullopt);
    EXPECT_EQ(cache == nullptr, c.lifetime == 0);
    if (cache) {
      EXPECT_EQ(cache->lifetime_secs(), c.lifetime);
    }
  }
}

TEST(CredCacheSettings, SizeAndCapacity) {
  struct Case {
    std::optional<std::string_view> mb;
    uint64_t limit;
    uint64_t capacity;
  };
  const Case cases[] = {
      {std::nullopt, 4 * mib, 32768},
      {"0", 4 * mib, 32768},
      {"letters", 4 * mib, 32768},
      {"-1", 4 * mib, 32768},
      {"1", mib, 8192},
      {" +2 ", 2 * mib, 16384},
      {"17592186044415", 17592186044415ull * mib, 17592186044415ull * mib / 128},  // 2^44 - 1
      {"17592186044416", u64_max, u64_max / 128},                                  // 2^44
      {"18446744073709551615", u64_max, u64_max / 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mb.value_or("<unset>")));
    EXPECT_EQ(CredCache::limit_bytes_from(c.mb), c.limit);
    auto cache = CredCache::from_settings(std::nullopt, c.mb);
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->capacity(), c.capacity);
    EXPECT_EQ(cache->lifetime_secs(), 300u);
  }
}

TEST(CredCacheSettings, CapacityFloor) {
  struct Case {
    uint64_t limit;
    uint64_t capacity;
  };
  const Case cases[] = {
      {0, 1024}, {127, 1024}, {128 * 1024, 1024}, {128 * 1025 - 1, 1024}, {128 * 1025, 1025}, {mib, 8192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(CredCache::capacity_for(c.limit), c.capacity);
    EXPECT_GE(CredCache::capacity_for(c.limit), CredCache::min_capacity);
  }
}

TEST(CredCacheSettings, FreshKeySeedsAndEmptyTables) {
  auto a = CredCache::from_settings(std::nullopt, std::nullopt);
  auto b = CredCache::from_settings(std::nullopt, std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->key(), b->key());
  EXPECT_NE(a->key(), CredCache::Digest{});
  EXPECT_NE(a->seeds()[0], a->seeds()[1]);
  EXPECT_NE(a->seeds(), b->seeds());
  EXPECT_EQ(a->sizes(), (std::array<std::size_t, 2>{0, 0}));
}

TEST(CredCacheSettings, FromEnvironment) {
  struct Case {
    const char* secs;  // nullptr: unset
    const char* mb;
    bool built;
    uint64_t lifetime;
    uint64_t capacity;
  };
  const Case cases[] = {
      {nullptr, nullptr, true, 300, 32768}, {"0", "1", false, 0, 0},        {"letters", "1", true, 300, 8192},
      {" +60 ", "0", true, 60, 32768},      {"5", "17592186044416", true, 5, u64_max / 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.secs ? c.secs : "<unset>") + " / " + (c.mb ? c.mb : "<unset>"));
    EnvVar secs("TOLVIN_CRED_CACHE_SECS", c.secs);
    EnvVar mb("TOLVIN_CRED_CACHE_MB", c.mb);
    auto cache = CredCache::from_env();
    ASSERT_EQ(cache != nullptr, c.built);
    if (!cache) continue;
    EXPECT_EQ(cache->lifetime_secs(), c.lifetime);
    EXPECT_EQ(cache->capacity(), c.capacity);
  }
}

class RegistryCache : public testing::CellTest {};

TEST_F(RegistryCache, ConstructorTakesTheCacheFromTheEnvironment) {
  {
    EnvVar secs("TOLVIN_CRED_CACHE_SECS", "0");
    EXPECT_FALSE(provision::ProvisionRegistry(db).cred_cache());
  }
  {
    EnvVar secs("TOLVIN_CRED_CACHE_SECS", "120");
    EnvVar mb("TOLVIN_CRED_CACHE_MB", "1");
    provision::ProvisionRegistry r(db);
    ASSERT_TRUE(r.cred_cache());
    EXPECT_EQ(r.cred_cache()->lifetime_secs(), 120u);
    EXPECT_EQ(r.cred_cache()->capacity(), 8192u);
    EXPECT_EQ(r.with_directory(nullptr).cred_cache(), r.cred_cache());  // copies share it
  }
}

}  // namespace
}  // namespace tolvin::admin
