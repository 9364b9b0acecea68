#pragma once
// The report parser's reader of abuse reports in the Abuse Reporting Format
// (RFC 5965, with RFC 6591 authentication failures and RFC 6430 not-spam):
// it finds the message/feedback-report part and decodes its fields. It shares
// the bounds of the other report readers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/reports/report_parser.hpp"

namespace tolvin::reports::parser {

enum class FeedbackType { Abuse, AuthFailure, Fraud, NotSpam, Other, Virus };
enum class AuthFailure { Adsp, Bodyhash, Revoked, Signature, Spf, Dmarc, Unspecified };
enum class DeliveryResult { Delivered, Spam, Policy, Reject, Other, Unspecified };

// The fields of the machine-readable part, each the text after the colon
// trimmed of white space; a value that is not UTF-8 is left out, and a field
// given twice counts by its last occurrence (Reported-Domain by all, in order).
struct FeedbackFields {
  FeedbackType feedback_type = FeedbackType::Other;
  AuthFailure auth_failure = AuthFailure::Unspecified;
  DeliveryResult delivery_result = DeliveryResult::Unspecified;
  std::optional<std::string> user_agent;
  std::optional<std::string> reporting_mta;  // without a leading "dns;" type label
  std::optional<std::string> source_ip;      // standard text form
  std::vector<std::string> reported_domains;
  std::optional<std::string> original_mail_from;
  std::optional<std::string> original_rcpt_to;
  std::optional<std::string> dkim_domain;
  std::optional<std::string> dkim_selector;
  std::optional<int64_t> arrival_date;  // Unix seconds
  std::optional<uint32_t> incidents;
};

// The fields of one feedback-report body.
FeedbackFields read_feedback_fields(std::string_view body);
// A whole message: its first message/feedback-report part. Fails with the
// error's kind and detail ("NoFeedbackReport", "UnknownFeedbackType(...)")
// when there is none or it names no known feedback type.
FeedbackFields read_feedback(std::string_view raw, const Limits& limits = kLimits);

}  // namespace tolvin::reports::parser
