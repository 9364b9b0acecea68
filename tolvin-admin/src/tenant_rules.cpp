#include "tolvin/admin/tenant_rules.hpp"

#include <arpa/nameser.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>

#include "tolvin/admin/provision/error.hpp"
#include "tolvin/admin/verify.hpp"

namespace tolvin::admin::tenant_purge {

namespace {

constexpr std::array<std::string_view, 5> kReserved = {"prod", "main", "default", "platform", "production"};

// Compared byte for byte with the name as stored.
constexpr std::array<std::string_view, 40> kPrefixes = {
    "t",     "conf",  "authz", "rbac",   "signup", "sub",  "set",  "acct",   "clt",          "ait",
    "MsT",   "vo",    "fid",   "broken", "other",  "sieve", "brk0", "brk1",  "brk2",         "brk3",
    "smtp",  "enc",   "dup",   "fwd",    "resume", "self", "default", "rb",  "env1",         "hops",
    "domid", "authz-matrix", "cred", "mig", "lnk", "p11",  "asst", "fts",    "del",          "inv"};

constexpr std::array<std::string_view, 3> kSeparators = {"-", "_", ""};

constexpr std::array<std::string_view, 5> kSpecialUse = {".test", ".example", ".invalid", ".localhost", ".local"};

// How long one MX or NS query may take before the answer counts as unknown.
constexpr std::chrono::milliseconds kQueryTimeout{10000};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool base_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool prefix_form(std::string_view name) {
  for (std::string_view prefix : kPrefixes) {
    for (std::string_view sep : kSeparators) {
      const std::size_t c = prefix.size() + sep.size();
      if (name.size() <= c || name.substr(0, prefix.size()) != prefix || name.substr(prefix.size(), sep.size()) != sep)
        continue;
      std::size_t digits = 0;
      bool all_hex = true;
      for (char ch : name.substr(c)) {
        if (ch == '-') continue;
        all_hex = all_hex && is_hex(ch);
        ++digits;
      }
      if (all_hex && digits >= 16) return true;
    }
  }
  return false;
}

bool suffix_form(std::string_view name, std::size_t tail_len, bool uuid) {
  if (name.size() < tail_len + 2) return false;
  const std::size_t at = name.size() - tail_len;
  // A tail that begins inside a multi-byte character is no tail.
  if ((static_cast<unsigned char>(name[at]) & 0xC0) == 0x80) return false;
  if (name[at - 1] != '-') return false;
  const std::string_view base = name.substr(0, at - 1);
  if (base.empty() || base.size() > 32) return false;
  for (char c : base)
    if (!base_char(c)) return false;
  const std::string_view tail = name.substr(at);
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const bool dash = uuid && (i == 8 || i == 13 || i == 18 || i == 23);
    if (dash ? tail[i] != '-' : !is_hex(tail[i])) return false;
  }
  return true;
}

DnsAnswer answer(DnsAnswer::Kind kind, std::string error = {}) { return DnsAnswer{kind, std::move(error)}; }

// The blocking part: the address look-up, then the mail exchangers and name
// servers of a name that has no address.
DnsAnswer look_up(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), "25", &hints, &found) == 0) {
    freeaddrinfo(found);
    return answer(DnsAnswer::Kind::Resolves);
  }
  hints.ai_flags = 0;
  found = nullptr;
  const int rc = getaddrinfo(host.c_str(), "25", &hints, &found);
  if (rc == 0) {
    const bool any = found != nullptr;
    freeaddrinfo(found);
    if (any) return answer(DnsAnswer::Kind::Resolves);
  } else if (rc != EAI_NONAME && rc != EAI_NODATA) {
    return answer(DnsAnswer::Kind::Unknown, rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
  }
  // No address: a name that receives mail or is delegated is still in use.
  const auto resolver = tolvin::admin::verify::DnsVerifier::from_resolv_conf();
  try {
    for (int type : {ns_t_mx, ns_t_ns})
      if (resolver.has_records(host, type, kQueryTimeout)) return answer(DnsAnswer::Kind::Resolves);
  } catch (const tolvin::admin::AdminError& e) {
    return answer(DnsAnswer::Kind::Unknown, e.text());
  }
  return answer(DnsAnswer::Kind::Absent);
}

}  // namespace

bool reserved_name(std::string_view name) {
  const std::string lowered = ascii_lower(name);
  for (std::string_view r : kReserved)
    if (lowered == r) return true;
  return false;
}

bool test_shaped(std::string_view name) {
  if (reserved_name(name)) return false;
  return prefix_form(name) || suffix_form(name, 36, true) || suffix_form(name, 32, false);
}

DnsAnswer crate_resolves(std::string_view domain, tolvin::core::Runtime& blocking) {
  const std::string lowered = ascii_lower(domain);
  for (std::string_view suffix : kSpecialUse)
    if (lowered.ends_with(suffix)) return answer(DnsAnswer::Kind::Absent);
  std::future<DnsAnswer> task = blocking.spawn([host = std::string(domain)] { return look_up(host); });
  try {
    return task.get();
  } catch (const std::exception& e) {
    return answer(DnsAnswer::Kind::Unknown, e.what());
  }
}

}  // namespace tolvin::admin::tenant_purge
