#pragma once
// Which tenants the tenant purge may remove: names of the shapes test suites
// create, never the protected tenant or a reserved name, and never a tenant
// with a domain that exists in public DNS.
#include <string>
#include <string_view>

#include "tolvin/core/runtime.hpp"

namespace tolvin::admin::tenant_purge {

// Never a purge candidate; its orphaned domains are never swept.
inline constexpr std::string_view kProtectedTenant = "0db2dd38-dc51-42ab-bbfa-ff28df5cc98e";

// "prod", "main", "default", "platform" or "production" in any ASCII case.
bool reserved_name(std::string_view name);

// A prefix from the table of test prefixes, a separator ("-", "_" or none)
// and at least 16 hex digits once every "-" is dropped; or a base of 1 to 32
// letters, digits, ".", "_" and "-", then "-" and a UUID text or 32 hex
// digits. Never a reserved name. Cannot fail.
bool test_shaped(std::string_view name);

struct DnsAnswer {
  enum class Kind {
    Resolves,  // addresses, or mail exchangers or name servers: the name is in use
    Absent,    // no such name, or no data of any kind asked for
    Unknown,   // the resolver failed; the caller keeps what it guards
  };
  Kind kind = Kind::Unknown;
  std::string error;  // Unknown: what the resolver said
};

// Whether the domain is in public DNS, through the system resolver: special-
// use names (.test, .example, .invalid, .localhost, .local) are Absent
// without a query, a numeric address Resolves without one; otherwise the
// address look-up runs on `blocking`, and a name without addresses is asked
// for its MX and NS records. Only "no such name" and "no data" count as
// Absent: any other failure is Unknown, so an outage never passes a domain.
DnsAnswer crate_resolves(std::string_view domain, tolvin::core::Runtime& blocking);

}  // namespace tolvin::admin::tenant_purge
