/*
 * Builds the key ranges a tenant owns and the keys under which a move keeps its own records, its
 * ledgers and marker, apart from the tenant's data.
 */
#include "tolvin/tenantmove/keys.hpp"

#include "tolvin/core/clock.hpp"
#include "tolvin/store/keyspace.hpp"

namespace tolvin::tenantmove {

using store::Keyspace;

namespace {
// A prefix ending in 00 gives the range of exactly the keys that extend it.
KeyRange under(std::string prefix) {
  std::string end = prefix;
  // The exclusive end is the prefix with its last byte raised by one, 00 becoming 01. An empty
  // prefix has no last byte, and FF would wrap to 00 and put the end before the start.
  end.back() = static_cast<char>(end.back() + 1);
  return {std::move(prefix), std::move(end)};
}
}  // namespace

std::vector<KeyRange> tenant_ranges(std::string_view tenant) {
  return {under(Keyspace::tenant_prefix(tenant)), under(Keyspace::prov_account_prefix(tenant)),
          under(Keyspace::prov_group_prefix(tenant)), under(Keyspace::prov_delegation_tenant_prefix(tenant))};
}

bool is_message_key(std::string_view key) {
  using namespace std::literals;
  if (key.size() <= 12) return false;
  // The five bytes must be followed by exactly eight more, making a tail of 13. The sv suffix
  // keeps the zero bytes in the literal.
  return key.substr(key.size() - 13, 5) == "\0uid\0"sv;
}

namespace {
// "tmove/" tenant 00 and the row's own segment.
std::string move_row(std::string_view tenant, std::string_view segment) {
  Keyspace::check_segment(tenant);
  std::string out = "tmove/";
  out += tenant;
  // The zero byte closes the tenant, so the rows of "a" never share a prefix with those of "ab".
  out += '\0';
  out += segment;
  return out;
}
}  // namespace

std::string blobref_ledger_prefix(std::string_view tenant) { return move_row(tenant, "blobref/"); }
std::string point_ledger_prefix(std::string_view tenant) { return move_row(tenant, "key/"); }
std::string range_ledger_prefix(std::string_view tenant) { return move_row(tenant, "range/"); }
std::string move_marker_key(std::string_view tenant) { return move_row(tenant, "marker"); }

std::string blobref_ledger_key(std::string_view tenant, std::string_view sha256) {
  return blobref_ledger_prefix(tenant) + std::string(sha256);
}

uint64_t now_ms() { return core::now_ms(); }

}  // namespace tolvin::tenantmove
