#pragma once
// Proof that the destination holds the tenant's mail as the source does:
// every account, alias and message compared, every body the ledger records
// read back at the destination. Reads only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/tenantmove/endpoints.hpp"

namespace tolvin::tenantmove::verify {

inline constexpr std::size_t kMaxProblems = 500;

struct Discrepancy {
  std::string account;  // the source record's address; empty for body problems
  std::string mailbox;
  std::string kind;
  std::string detail;
  uint64_t uid = 0;
  bool operator==(const Discrepancy&) const = default;
};

struct VerifyReport {
  std::vector<Discrepancy> problems;  // the first 500 found
  uint64_t accounts = 0;
  uint64_t mailboxes = 0;
  uint64_t source_messages = 0;
  uint64_t verified = 0;
  uint64_t blobs_readable = 0;
  bool truncated = false;

  void note(Discrepancy d);
  // The PASS or FAIL line, without a line end.
  std::string verdict() const;
  bool passed() const { return problems.empty() && verified == source_messages && !truncated; }
};

std::string sha256_hex(std::string_view bytes);

// Nothing when the message passes (or is gone at the source), else its problem.
std::optional<Discrepancy> compare_message(const Endpoints& ep, std::string_view tenant, std::string_view address,
                                           std::string_view mailbox, uint64_t uid);

VerifyReport verify(const Endpoints& ep, const admin::ProvisionRegistry& src, const admin::ProvisionRegistry& dst,
                    std::string_view tenant);

// "[\"a\", \"b\"]": each flag quoted, backslash and quote escaped.
std::string flag_list(const std::vector<std::string>& flags);

}  // namespace tolvin::tenantmove::verify
