#pragma once
// The resolver with which programs check that DNS records are published.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/admin/provision/error.hpp"

namespace tolvin::admin::verify {

class DnsVerifier {
 public:
  // From TOLVIN_DNS_PROBE_RESOLVER (comma-separated addresses, port 53) or the
  // system's resolver configuration. No network I/O; never fails: an error
  // building the resolver is kept and met on first use.
  static DnsVerifier from_system();
  // The system's resolver configuration alone, whatever the variable says.
  static DnsVerifier from_resolv_conf();

  DnsVerifier(DnsVerifier&&) noexcept;
  DnsVerifier& operator=(DnsVerifier&&) noexcept;
  ~DnsVerifier();

  bool ready() const noexcept;
  // Empty when ready.
  const std::string& error() const noexcept;

  // The TXT strings of name, each record's pieces joined. No such name or
  // no TXT record gives none; a resolver failure or timeout is a Dns error.
  std::vector<std::string> txt(std::string_view name,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) const;
  // Whether name has at least one record of the query type (ns_t_mx, ...):
  // false for no such name and for no data; a resolver failure or timeout is
  // a Dns error.
  bool has_records(std::string_view name, int type,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) const;

  // The record data (wire form) of every DS record the domain's parent
  // serves, in answer order. No such name, or no DS, gives none; an answer
  // with another response code is a Dns error that says it could not look,
  // and so is a resolver failure, a timeout or a malformed answer.
  std::vector<std::string> probe_ds(std::string_view domain,
                                    std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) const;
  // The key tags of those records of at least 2 bytes, duplicates kept.
  std::vector<uint16_t> probe_ds_tags(std::string_view domain) const;
  // The key tags of DS record data as probe_ds gives them.
  static std::vector<uint16_t> ds_tags(const std::vector<std::string>& ds_rdata);

 private:
  struct Impl;
  explicit DnsVerifier(std::unique_ptr<Impl> impl);
  static DnsVerifier build(const char* resolver_list);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvin::admin::verify
