#pragma once
// Address entries: the value under an address's key is the whole record of
// its owner, an account or a group (marked by "entity": "group").
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolvin/admin/provision/records.hpp"
#include "tolvin/core/jsonrec.hpp"

namespace tolvin::admin::group {

enum class Posting { Open, MembersOnly };
constexpr auto json_enum(tolvin::json::tag<Posting>) {
  using enum Posting;
  return tolvin::json::variants<Posting>({{Open, "open"}, {MembersOnly, "membersOnly"}});
}

struct GroupRecord {
  std::string entity;
  std::string id;
  std::string tenant_id;
  std::string address;
  std::string domain;
  std::string domain_id;
  std::string display_name;
  std::vector<std::string> members;
  std::string owner;
  Posting posting = Posting::Open;
  uint64_t created_at_secs = 0;
  std::string created_at;
  tolvin::json::UnknownMembers unknown;  // members of a newer writer, kept by a rewrite
  bool operator==(const GroupRecord&) const = default;

  static constexpr auto json_record() {
    using namespace tolvin::json;
    using R = GroupRecord;
    return record("GroupRecord", required("entity", &R::entity), required("id", &R::id),
                  required("tenantId", &R::tenant_id), required("address", &R::address),
                  required("domain", &R::domain), defaulted("domainId", &R::domain_id),
                  defaulted("displayName", &R::display_name), defaulted("members", &R::members),
                  required("owner", &R::owner), defaulted("posting", &R::posting),
                  defaulted("createdAtSecs", &R::created_at_secs), defaulted("createdAt", &R::created_at));
  }
  static constexpr auto json_unknown() { return &GroupRecord::unknown; }
};

struct AddressEntry {
  std::variant<provision::AccountRecord, GroupRecord> v;

  bool is_account() const { return v.index() == 0; }
  bool is_group() const { return v.index() == 1; }
  const provision::AccountRecord& account() const { return std::get<0>(v); }
  const GroupRecord& group() const { return std::get<1>(v); }

  // Parses once into the generic form, then reads a group when "entity" is
  // the string "group", an account otherwise. Throws json::DecodeError.
  static AddressEntry decode(std::string_view bytes);
};

}  // namespace tolvin::admin::group
