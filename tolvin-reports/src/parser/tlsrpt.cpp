// TLS-RPT reports (RFC 8460): the JSON document and the mail around it.
#include <nlohmann/json.hpp>

#include "parser/attachment.hpp"
#include "parser/mime.hpp"
#include "tolvin/reports/report_parser.hpp"

namespace tolvin::reports::parser {
namespace {

using nlohmann::json;

[[noreturn]] void bad(const std::string& what) { throw ParseError("tlsrpt: " + what); }

const json& member(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) bad(std::string("missing \"") + name + "\"");
  return *it;
}

const json& object_member(const json& obj, const char* name) {
  const json& v = member(obj, name);
  if (!v.is_object()) bad(std::string("\"") + name + "\" is not an object");
  return v;
}

std::string text_member(const json& obj, const char* name) {
  const json& v = member(obj, name);
  if (!v.is_string()) bad(std::string("\"") + name + "\" is not a string");
  return v.get<std::string>();
}

std::optional<std::string> optional_text(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) bad(std::string("\"") + name + "\" is not a string");
  return it->get<std::string>();
}

uint32_t count_member(const json& obj, const char* name) {
  const json& v = member(obj, name);
  if (!v.is_number_unsigned() || v.get<uint64_t>() > UINT32_MAX)
    bad(std::string("\"") + name + "\" is not a 32-bit count");
  return static_cast<uint32_t>(v.get<uint64_t>());
}

int64_t datetime_member(const json& obj, const char* name) {
  auto secs = rfc3339_seconds(text_member(obj, name));
  if (!secs) bad(std::string("\"") + name + "\" is not an RFC 3339 date-time");
  return *secs;
}

// An address that does not read as one is left out rather than refusing
// the whole report.
std::optional<std::string> optional_ip(const json& obj, const char* name) {
  auto text = optional_text(obj, name);
  if (!text) return std::nullopt;
  return ip_text(*text);
}

TlsFailureDetails failure_details(const json& f) {
  if (!f.is_object()) bad("a failure-details entry is not an object");
  TlsFailureDetails d;
  d.result_type = text_member(f, "result-type");
  d.sending_mta_ip = optional_ip(f, "sending-mta-ip");
  d.receiving_ip = optional_ip(f, "receiving-ip");
  d.receiving_mx_hostname = optional_text(f, "receiving-mx-hostname");
  d.additional_information = optional_text(f, "additional-information");
  d.failure_reason_code = optional_text(f, "failure-reason-code");
  d.failed_session_count = count_member(f, "failed-session-count");
  return d;
}

TlsPolicy policy_entry(const json& p) {
  if (!p.is_object()) bad("a policies entry is not an object");
  TlsPolicy out;
  const json& policy = object_member(p, "policy");
  out.policy_type = text_member(policy, "policy-type");
  out.policy_domain = text_member(policy, "policy-domain");
  const json& summary = object_member(p, "summary");
  out.total_successful_session_count = count_member(summary, "total-successful-session-count");
  out.total_failure_session_count = count_member(summary, "total-failure-session-count");
  auto details = p.find("failure-details");
  if (details != p.end() && !details->is_null()) {
    if (!details->is_array()) bad("\"failure-details\" is not an array");
    for (const json& f : *details) out.failure_details.push_back(failure_details(f));
  }
  return out;
}

}  // namespace

TlsReport read_tls_json(std::string_view text, const Limits& limits) {
  if (text.size() > limits.max_document) bad("document larger than the limit");
  json doc;
  try {
    // The parser itself keeps no call stack per level; the callback only
    // refuses documents nested deeper than any report is.
    const size_t max_depth = limits.max_depth;
    doc = json::parse(
        text.begin(), text.end(),
        [max_depth](int depth, json::parse_event_t, json&) {
          if (static_cast<size_t>(depth) > max_depth) throw ParseError("tlsrpt: nested deeper than the limit");
          return true;
        },
        true);
  } catch (const json::exception& e) {
    bad(std::string("not JSON: ") + e.what());
  }
  try {
    if (!doc.is_object()) bad("the document is not an object");
    TlsReport r;
    r.organization_name = optional_text(doc, "organization-name");
    r.report_id = text_member(doc, "report-id");
    const json& range = object_member(doc, "date-range");
    r.start_datetime = datetime_member(range, "start-datetime");
    r.end_datetime = datetime_member(range, "end-datetime");
    auto policies = doc.find("policies");
    if (policies != doc.end() && !policies->is_null()) {
      if (!policies->is_array()) bad("\"policies\" is not an array");
      for (const json& p : *policies) r.policies.push_back(policy_entry(p));
    }
    return r;
  } catch (const json::exception& e) {
    bad(e.what());
  }
}

TlsReport parse_tls_message(std::string_view raw, const Limits& limits) {
  auto msg = mime::Message::parse(raw);
  if (!msg) throw ParseError("mime: the message cannot be parsed");
  std::optional<std::string> last_error;
  for (const mime::Part& part : msg->parts()) {
    if (!part.leaf || part.text) continue;
    std::optional<Packing> as;
    if (part.subtype == "tlsrpt+json") as = Packing::Plain;
    else if (part.subtype == "tlsrpt+gzip") as = Packing::Gzip;
    else if (part.subtype == "tlsrpt+zip") as = Packing::Zip;
    else if (part.filename) {
      const std::string ext = mime::extension(*part.filename);
      if (ext == "json") as = Packing::Plain;
      else if (ext == "gz") as = Packing::Gzip;
      else if (ext == "zip") as = Packing::Zip;
    }
    if (!as) continue;
    if (auto r = read_attachment<TlsReport>(msg->content(part, limits.max_document), *as, limits, last_error,
                                            [&](std::string& doc) { return read_tls_json(doc, limits); }))
      return std::move(*r);
  }
  throw ParseError(last_error.value_or("no TLS report found in the message"));
}

}  // namespace tolvin::reports::parser
