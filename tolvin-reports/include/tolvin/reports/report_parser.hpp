#pragma once
// The report parser: finds the report inside one mail message (its MIME
// parts, gzip and zip attachments) and reads TLS-RPT JSON (RFC 8460) and
// DMARC aggregate XML (RFC 7489 appendix C). Anyone can mail a report
// address, so every step is bounded: bytes out of one attachment, entries of
// one archive, nesting of JSON and XML; no archive is opened inside another,
// and no DTD or entity is read. Everything fails with ParseError; nothing
// here does I/O or keeps state.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/core/error.hpp"

namespace tolvin::reports::parser {

struct Limits {
  // Bytes of one attachment once decoded and decompressed (a zip: of all its
  // members together). Past it the attachment is no report.
  size_t max_document = size_t{32} << 20;
  // Entries of one zip archive.
  size_t max_members = 64;
  // Nesting of JSON arrays and objects, and of XML elements.
  size_t max_depth = 64;
  // Of one message, before the MIME parser reads it: lines and bytes of
  // header fields over all its header blocks (its own, its parts', those of
  // the messages it carries), and lines that begin with "--", as part
  // boundaries do. The MIME parser spends some hundreds of bytes on every
  // header field and every part, whatever their size.
  size_t max_header_lines = 10'000;
  size_t max_header_bytes = size_t{1} << 20;
  size_t max_boundary_lines = 10'000;
};
inline constexpr Limits kLimits{};

class ParseError : public tolvin::Error {
 public:
  using tolvin::Error::Error;
};

// ---- TLS-RPT, by the RFC 8460 member names

struct TlsFailureDetails {
  std::string result_type;                          // as written
  std::optional<std::string> sending_mta_ip;        // standard text form
  std::optional<std::string> receiving_ip;          // standard text form
  std::optional<std::string> receiving_mx_hostname;
  std::optional<std::string> additional_information;
  std::optional<std::string> failure_reason_code;
  uint32_t failed_session_count = 0;
};

struct TlsPolicy {
  std::string policy_type;  // as written
  std::string policy_domain;
  uint32_t total_successful_session_count = 0;
  uint32_t total_failure_session_count = 0;
  std::vector<TlsFailureDetails> failure_details;
};

struct TlsReport {
  std::optional<std::string> organization_name;
  std::string report_id;
  int64_t start_datetime = 0;  // Unix seconds
  int64_t end_datetime = 0;
  std::vector<TlsPolicy> policies;
};

// One JSON document.
TlsReport read_tls_json(std::string_view json, const Limits& limits = kLimits);
// A whole RFC 5322 message: its non-text parts in order, taken by the
// subtypes tlsrpt+json, tlsrpt+gzip and tlsrpt+zip, else by the file-name
// extensions json, gz and zip; the first that reads as a report wins.
TlsReport parse_tls_message(std::string_view raw, const Limits& limits = kLimits);

// ---- DMARC aggregate reports

enum class Disposition { None, Pass, Quarantine, Reject, Unspecified };
enum class Verdict { Pass, Fail, Unspecified };
enum class PolicyP { None, Quarantine, Reject, Unspecified };

struct DmarcRecord {
  std::optional<std::string> source_ip;  // standard text form
  uint32_t count = 0;
  Disposition disposition = Disposition::Unspecified;
  Verdict dkim = Verdict::Unspecified;  // policy-evaluated
  Verdict spf = Verdict::Unspecified;   // policy-evaluated
  std::string header_from;
};

struct DmarcReport {
  std::string org_name;
  std::string report_id;
  uint64_t begin = 0;
  uint64_t end = 0;
  std::string domain;  // of the published policy
  PolicyP p = PolicyP::Unspecified;
  std::vector<DmarcRecord> records;
};

// One XML document.
DmarcReport read_dmarc_xml(std::string_view xml, const Limits& limits = kLimits);
// A whole RFC 5322 message: text parts of subtype xml or with an xml file
// name, other parts of subtype xml, zip or gzip or with the extension xml,
// zip or gz; the first that reads as a report wins.
DmarcReport parse_dmarc_message(std::string_view raw, const Limits& limits = kLimits);

// ---- building blocks, shared with the other report readers

// Why the MIME parser is not given a message, or nothing: the limit on
// header fields or on boundary lines that it passes. Counted over every
// place a header block may stand, so it never counts less than the parser
// would read.
std::optional<std::string> beyond_mime_limits(std::string_view raw, const Limits& limits = kLimits);

// The content of a gzip stream (concatenated members included).
std::string gunzip(std::string_view data, const Limits& limits = kLimits);
// Calls `member` with the name and content of each file entry of a zip
// archive, in archive order, until it returns true. Entries are read with
// their own compression method; their contents are never opened as archives.
void each_zip_member(std::string_view zip, const Limits& limits,
                     const std::function<bool(std::string_view name, std::string content)>& member);

// An RFC 3339 date-time as Unix seconds (fractions dropped, a leap second
// read as :59); nullopt when it is not one.
std::optional<int64_t> rfc3339_seconds(std::string_view text);
// An IPv4 or IPv6 address in its standard text form (dotted quad, RFC 5952);
// nullopt when the text is no address.
std::optional<std::string> ip_text(std::string_view text);

}  // namespace tolvin::reports::parser
