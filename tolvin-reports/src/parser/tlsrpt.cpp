// TLS-RPT reports (RFC 8460): the JSON document and the mail around it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <utility>
#include <vector>

#include "parser/attachment.hpp"
#include "parser/mime.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/reports/report_parser.hpp"

namespace tolvin::reports::parser {
namespace {

using nlohmann::json;

// The reasons kept in Reader::error_ carry no prefix, as take() passes them through here, where it
// is added once.
[[noreturn]] void bad(const std::string& what) { throw ParseError("tlsrpt: " + what); }

// Reads the report straight from the parser's events: no document tree is
// built, so time and memory follow the rows (a tree costs several times the
// text, and the parser's callback form grows faster than the rows). A member
// given twice counts by its last occurrence; a known member of the wrong type
// refuses the document; members not read here are passed over whatever they
// hold.
class Reader final : public nlohmann::json_sax<json> {
 public:
  // max_depth counts the objects and arrays open at once, the document's own object included: with
  // 2, a third one opening inside the second is refused.
  explicit Reader(size_t max_depth) : max_depth_(max_depth) {}

  // Call once, after the parse has ended, since the report is moved out. The error is tested
  // first: text trailing a complete object is reported by the parser when done_ is already set,
  // and such a document must still be refused.
  TlsReport take() {
    if (!error_.empty()) bad(error_);
    if (!done_) bad("the document is not an object");
    return std::move(report_);
  }

  // A null optional member counts as absent and also undoes an earlier occurrence: a null
  // "policies" after a filled one leaves the list empty. A required member or an array entry falls
  // to the default, so a null "report-id" is refused as not a string.
  bool null() override {
    return value([&](Slot s) {
      switch (s) {
        case Slot::OrganizationName: report_.organization_name.reset(); return;
        case Slot::Policies: report_.policies.clear(); return;
        case Slot::FailureDetails: policy().failure_details.clear(); return;
        case Slot::SendingMtaIp: failure().sending_mta_ip.reset(); return;
        case Slot::ReceivingIp: failure().receiving_ip.reset(); return;
        case Slot::ReceivingMx: failure().receiving_mx_hostname.reset(); return;
        case Slot::AdditionalInformation: failure().additional_information.reset(); return;
        case Slot::FailureReasonCode: failure().failure_reason_code.reset(); return;
        default: wrong(s);
      }
    });
  }
  bool boolean(bool) override { return value([&](Slot s) { wrong(s); }); }
  // The parser sends integers without a minus sign to number_unsigned, so what arrives here cannot
  // be a count.
  bool number_integer(number_integer_t) override { return value([&](Slot s) { wrong(s); }); }
  // A float is refused even when it is whole: 3.0 does not pass for the count 3.
  bool number_float(number_float_t, const string_t&) override { return value([&](Slot s) { wrong(s); }); }
  bool binary(binary_t&) override { return value([&](Slot s) { wrong(s); }); }
  bool number_unsigned(number_unsigned_t n) override {
    return value([&](Slot s) {
      // Tested before the cast, which would wrap: 4294967296 would be stored as 0. The largest
      // count accepted is 4294967295.
      if (n > UINT32_MAX) wrong(s);
      const auto count = static_cast<uint32_t>(n);
      switch (s) {
        // The bit goes to the frame of the object holding the member, where end_object() looks for
        // it; the count goes to the newest policy, which is the one being read.
        case Slot::SuccessCount: frame().seen |= kSuccess; policy().total_successful_session_count = count; return;
        case Slot::FailureCount: frame().seen |= kFailure; policy().total_failure_session_count = count; return;
        case Slot::FailedSessionCount: frame().seen |= kCount; failure().failed_session_count = count; return;
        default: wrong(s);
      }
    });
  }
  bool string(string_t& text) override {
    return value([&](Slot s) {
      switch (s) {
        case Slot::OrganizationName: report_.organization_name = std::move(text); return;
        case Slot::ReportId: frame().seen |= kReportId; report_.report_id = std::move(text); return;
        // datetime() throws on a time it cannot read and value() turns that into a refusal, so a
        // bad date costs the report where a bad address does not.
        case Slot::StartDatetime: frame().seen |= kStart; report_.start_datetime = datetime(s, text); return;
        case Slot::EndDatetime: frame().seen |= kEnd; report_.end_datetime = datetime(s, text); return;
        case Slot::PolicyType: frame().seen |= kType; policy().policy_type = std::move(text); return;
        case Slot::PolicyDomain: frame().seen |= kDomain; policy().policy_domain = std::move(text); return;
        case Slot::ResultType: frame().seen |= kResult; failure().result_type = std::move(text); return;
        // An address that does not read as one is left out rather than
        // refusing the whole report.
        case Slot::SendingMtaIp: failure().sending_mta_ip = ip_text(text); return;
        // Since the last occurrence counts, an unreadable second address also clears a good first
        // one.
        case Slot::ReceivingIp: failure().receiving_ip = ip_text(text); return;
        case Slot::ReceivingMx: failure().receiving_mx_hostname = std::move(text); return;
        case Slot::AdditionalInformation: failure().additional_information = std::move(text); return;
        case Slot::FailureReasonCode: failure().failure_reason_code = std::move(text); return;
        default: wrong(s);
      }
    });
  }

  // The outermost object is the document; the enclosing container's slot tells what any other one
  // is. During the switch frame() is still that container, so the seen bit lands there. The new
  // frame must therefore be pushed after it.
  bool start_object(std::size_t) override {
    if (!deeper()) return false;
    Kind kind = Kind::Skip;
    if (stack_.empty()) {
      kind = Kind::Document;
    } else {
      const Slot s = take_slot();
      switch (s) {
        // The kind stays Skip. No member is listed under Skip, so whatever is nested inside is
        // passed over as well, while its depth still counts.
        case Slot::None: break;
        case Slot::DateRange: kind = Kind::DateRange; frame().seen |= kRange; break;
        // The entry is appended before its members arrive, so that policy() has an element to
        // return while they are read. Failure entries work the same way.
        case Slot::PolicyEntry: kind = Kind::PolicyEntry; report_.policies.emplace_back(); break;
        case Slot::Policy: kind = Kind::Policy; frame().seen |= kPolicy; break;
        case Slot::Summary: kind = Kind::Summary; frame().seen |= kSummary; break;
        case Slot::FailureEntry: kind = Kind::Failure; policy().failure_details.emplace_back(); break;
        default: return fail(expected(s));
      }
    }
    stack_.push_back({kind, Slot::None, 0});
    return true;
  }
  bool key(string_t& name) override {
    Frame& f = frame();
    // Names are matched per container: "policy-type" directly in a policies entry, outside its
    // "policy" object, is unknown and its value is passed over.
    f.slot = slot_of(f.kind, name);
    return true;
  }
  bool end_object() override {
    // A copy, because pop_back() ends the frame's life and its bits are needed for the check
    // below.
    const Frame f = stack_.back();
    stack_.pop_back();
    --depth_;
    struct Required {
      Kind kind;
      unsigned bit;
      const char* name;
    };
    static constexpr Required kRequired[] = {
        {Kind::Document, kReportId, "report-id"},
        {Kind::Document, kRange, "date-range"},
        {Kind::DateRange, kStart, "start-datetime"},
        {Kind::DateRange, kEnd, "end-datetime"},
        {Kind::PolicyEntry, kPolicy, "policy"},
        {Kind::PolicyEntry, kSummary, "summary"},
        {Kind::Policy, kType, "policy-type"},
        {Kind::Policy, kDomain, "policy-domain"},
        {Kind::Summary, kSuccess, "total-successful-session-count"},
        {Kind::Summary, kFailure, "total-failure-session-count"},
        {Kind::Failure, kResult, "result-type"},
        {Kind::Failure, kCount, "failed-session-count"},
    };
    // Members may come in any order, so absence is known only at the closing brace. Each object
    // has its own bits: a repeated "summary" must be complete by itself. "policies",
    // "failure-details" and "organization-name" are not in the table and may be left out.
    for (const Required& r : kRequired)
      if (r.kind == f.kind && !(f.seen & r.bit)) return fail(std::string("missing \"") + r.name + "\"");
    if (f.kind == Kind::Document) done_ = true;
    return true;
  }
  bool start_array(std::size_t) override {
    if (!deeper()) return false;
    // A document that is an array is read through (for its depth) and then
    // refused as no object.
    Kind kind = Kind::Skip;
    if (!stack_.empty()) {
      switch (const Slot s = take_slot()) {
        case Slot::None: break;
        // Cleared on opening, so that a second "policies" replaces the first instead of adding to
        // it.
        case Slot::Policies: kind = Kind::Policies; report_.policies.clear(); break;
        case Slot::FailureDetails: kind = Kind::Details; policy().failure_details.clear(); break;
        default: return fail(expected(s));
      }
    }
    stack_.push_back({kind, Slot::None, 0});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(std::string("not JSON: ") + e.what());
  }

 private:
  // Policies and Details are arrays, Skip can be an array or an object, and the others are
  // objects.
  enum class Kind { Skip, Document, DateRange, Policies, PolicyEntry, Policy, Summary, Details, Failure };
  enum class Slot {
    None, OrganizationName, ReportId, DateRange, StartDatetime, EndDatetime, Policies, PolicyEntry, Policy,
    PolicyType, PolicyDomain, Summary, SuccessCount, FailureCount, FailureDetails, FailureEntry, ResultType,
    SendingMtaIp, ReceivingIp, ReceivingMx, AdditionalInformation, FailureReasonCode, FailedSessionCount,
  };
  // Required members seen in the object being read.
  static constexpr unsigned kReportId = 1, kRange = 2, kStart = 4, kEnd = 8, kPolicy = 16, kSummary = 32,
                            kType = 64, kDomain = 128, kSuccess = 256, kFailure = 512, kResult = 1024, kCount = 2048;

  struct Frame {
    Kind kind;
    Slot slot;  // the member whose value comes next (objects), or the entries' slot (arrays)
    unsigned seen;
  };

  struct Member {
    Kind in;                // the container it stands in
    std::string_view name;  // its name there; an array's entries have none
    Slot slot;
    const char* shape;      // what its value must be
  };
  // Every slot but None has one row. slot_of() goes from container and name to slot, member() from
  // slot to the wording of a refusal. A new member needs a row here and a case in the callback for
  // its type; with the row alone, its values would be refused.
  static constexpr Member kMembers[] = {
      {Kind::Document, "organization-name", Slot::OrganizationName, "a string"},
      {Kind::Document, "report-id", Slot::ReportId, "a string"},
      {Kind::Document, "date-range", Slot::DateRange, "an object"},
      {Kind::Document, "policies", Slot::Policies, "an array"},
      {Kind::DateRange, "start-datetime", Slot::StartDatetime, "a string"},
      {Kind::DateRange, "end-datetime", Slot::EndDatetime, "a string"},
      {Kind::Policies, "", Slot::PolicyEntry, "an object"},
      {Kind::PolicyEntry, "policy", Slot::Policy, "an object"},
      {Kind::PolicyEntry, "summary", Slot::Summary, "an object"},
      {Kind::PolicyEntry, "failure-details", Slot::FailureDetails, "an array"},
      {Kind::Policy, "policy-type", Slot::PolicyType, "a string"},
      {Kind::Policy, "policy-domain", Slot::PolicyDomain, "a string"},
      {Kind::Summary, "total-successful-session-count", Slot::SuccessCount, "a 32-bit count"},
      {Kind::Summary, "total-failure-session-count", Slot::FailureCount, "a 32-bit count"},
      {Kind::Details, "", Slot::FailureEntry, "an object"},
      {Kind::Failure, "result-type", Slot::ResultType, "a string"},
      {Kind::Failure, "sending-mta-ip", Slot::SendingMtaIp, "a string"},
      {Kind::Failure, "receiving-ip", Slot::ReceivingIp, "a string"},
      {Kind::Failure, "receiving-mx-hostname", Slot::ReceivingMx, "a string"},
      {Kind::Failure, "additional-information", Slot::AdditionalInformation, "a string"},
      {Kind::Failure, "failure-reason-code", Slot::FailureReasonCode, "a string"},
      {Kind::Failure, "failed-session-count", Slot::FailedSessionCount, "a 32-bit count"},
  };

  static Slot slot_of(Kind kind, std::string_view name) {
    for (const Member& m : kMembers)
      if (m.in == kind && !m.name.empty() && m.name == name) return m.slot;
    return Slot::None;
  }

  static const Member& member(Slot s) {
    for (const Member& m : kMembers)
      if (m.slot == s) return m;
    // Only Slot::None has no row, and the callers deal with it before they ask for a wording.
    return kMembers[0];
  }

  static std::string not_a(Slot s, const char* what) {
    const Member& m = member(s);
    const std::string who = !m.name.empty()            ? "\"" + std::string(m.name) + "\""
                            : m.in == Kind::Policies ? "a policies entry"
                                                     : "a failure-details entry";
    return who + " is not " + what;
  }

  Frame& frame() { return stack_.back(); }
  // Valid only inside a policies entry, since back() on an empty vector is undefined. The slots
  // that lead here belong to frames pushed after an entry was appended; failure() relies on the
  // same for failure-details.
  TlsPolicy& policy() { return report_.policies.back(); }
  TlsFailureDetails& failure() { return policy().failure_details.back(); }

  // The slot the value now beginning fills: a member's (once), or an
  // array's entries'.
  Slot take_slot() {
    Frame& f = frame();
    switch (f.kind) {
      case Kind::Policies: return Slot::PolicyEntry;
      case Kind::Details: return Slot::FailureEntry;
      case Kind::Skip: return Slot::None;
      // Emptying the slot ties it to a single value; the next key() sets it again.
      default: return std::exchange(f.slot, Slot::None);
    }
  }

  template <class Fill>
  bool value(Fill fill) {
    // A scalar outside any container is the whole document, such as a bare 5.
    if (stack_.empty()) return fail("the document is not an object");
    const Slot s = take_slot();
    if (s == Slot::None) return true;
    // Exceptions from fill end here as a stored reason and a false return, which makes the parser
    // stop.
    try {
      fill(s);
    } catch (const ParseError& e) {
      return fail(e.what());
    }
    return true;
  }

  // What the slot's value must be, as the refusal says it.
  static std::string expected(Slot s) { return not_a(s, member(s).shape); }
  [[noreturn]] static void wrong(Slot s) { throw ParseError(expected(s)); }

  static int64_t datetime(Slot s, const std::string& text) {
    auto secs = rfc3339_seconds(text);
    if (!secs) throw ParseError(not_a(s, "an RFC 3339 date-time"));
    return *secs;
  }

  bool deeper() {
    if (++depth_ > max_depth_) return fail("nested deeper than the limit");
    return true;
  }

  bool fail(std::string why) {
    // The first reason is the one kept.
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  size_t max_depth_;
  size_t depth_ = 0;
  std::vector<Frame> stack_;
  TlsReport report_;
  bool done_ = false;
  std::string error_;
};

}  // namespace

TlsReport read_tls_json(std::string_view text, const Limits& limits) {
  // The limit is on the bytes as received; the replacement below can make the text longer.
  if (text.size() > limits.max_document) bad("document larger than the limit");
  // Bytes that are not UTF-8 become U+FFFD, as in DMARC reports, so that one
  // bad byte in a name does not cost the report (the JSON parser refuses
  // them); the texts are then stored and shown alike.
  std::string valid;
  if (!core::valid_utf8(text)) {
    valid = core::utf8_lossy(text);
    text = valid;
  }
  Reader reader(limits.max_depth);
  // The result can be ignored: when a callback returns false it has left its reason in the reader,
  // and take() raises it.
  json::sax_parse(text.begin(), text.end(), &reader);
  return reader.take();
}

TlsReport parse_tls_message(std::string_view raw, const Limits& limits) {
  auto msg = mime::Message::parse(raw, limits);
  if (!msg) throw ParseError("mime: the message cannot be parsed");
  std::optional<std::string> last_error;
  for (const mime::Part& part : msg->parts()) {
    // A text part is passed over even when its file name ends in .json.
    if (!part.leaf || part.text) continue;
    std::optional<Packing> as;
    // The subtype decides before the file name: a "tlsrpt+gzip" part named report.json is still
    // read as gzip. The name counts only for other subtypes.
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
    // The first part that yields a report ends the search; after one that does not, the loop goes
    // on to the next.
    if (auto r = read_attachment<TlsReport>(msg->content(part, limits.max_document), *as, limits, last_error,
                                            [&](std::string& doc) { return read_tls_json(doc, limits); }))
      return std::move(*r);
  }
  // The general text is used only when no candidate part left an error behind.
  throw ParseError(last_error.value_or("no TLS report found in the message"));
}

}  // namespace tolvin::reports::parser
