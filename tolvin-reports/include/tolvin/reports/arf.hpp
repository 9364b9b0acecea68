#pragma once
// The view of one abuse report (RFC 5965): which domain the complaint is
// about, which hosted sender it may name, and one line about it. Pure
// functions of the bytes; nothing is kept between calls.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvin/reports/feedback.hpp"
#include "tolvin/reports/parsed.hpp"

namespace tolvin::reports::arf {

inline constexpr size_t kMaxAddress = 320;
inline constexpr size_t kHeaderWindow = 262'144;
inline constexpr size_t kMaxHeaderLines = 2'000;
inline constexpr size_t kUnfoldLimit = 8'191;

// Where a sender candidate came from; the complaint record stores these.
inline constexpr const char* kOriginalMailFrom = "original-mail-from";
inline constexpr const char* kHeaderFrom = "header-from";
inline constexpr const char* kReturnPath = "return-path";

struct Envelope {
  std::optional<std::string> original_mail_from;
  std::optional<std::string> original_rcpt_to;
  std::optional<std::string> header_from;
  std::optional<std::string> return_path;
};

struct OuterFacts {
  std::optional<std::string> message_id;
  std::optional<int64_t> date;
  std::optional<std::string> embedded;
};

using Candidate = std::pair<std::string, const char*>;

struct ArfReport {
  std::string feedback_type;    // "abuse", "auth-failure", "fraud", "not-spam", "other", "virus"
  std::string auth_failure;     // or "unspecified"
  std::string delivery_result;  // or "unspecified"
  std::optional<std::string> user_agent;
  std::optional<std::string> reporting_mta;
  std::optional<std::string> source_ip;
  std::vector<std::string> reported_domains;  // trimmed, ASCII lower case, none empty
  std::optional<std::string> dkim_domain;
  std::optional<std::string> dkim_selector;
  Envelope envelope;
  std::optional<std::string> message_id;  // of the report message itself
  std::optional<int64_t> arrival_date;    // only when after the epoch
  std::optional<int64_t> message_date;
  uint32_t incidents = 1;
  bool has_embedded = false;

  // The first reported domain, else (only when the report names none) the
  // first candidate's domain; of any length, since the store cuts it. A
  // text that holds a control byte or a blank counts as none, so that it
  // never shapes a key.
  std::optional<std::string> subject_domain() const;
  // Original-Mail-From, the embedded From, the embedded Return-Path, in that
  // order, without repeating an address.
  std::vector<Candidate> candidates_with_source() const;
  std::string summary() const;
};

// Never throws: any fault of either parser comes back as the error text.
Parsed<ArfReport> parse_feedback_report(std::string_view raw);

OuterFacts outer_facts(std::string_view raw);
ArfReport project(const parser::FeedbackFields& fields, OuterFacts facts);
// A bare lower-case address out of an address text, or none.
std::optional<std::string> address_of(std::string_view text);
// The unfolded value of the first header of that name in a header block.
std::optional<std::string> embedded_header(std::string_view text, std::string_view name);
std::optional<std::string> owned(const std::optional<std::string>& value);

}  // namespace tolvin::reports::arf
