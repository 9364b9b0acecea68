// DMARC aggregate reports: the XML document and the mail around it.
#include <pugixml.hpp>

#include <cstring>

#include "parser/mime.hpp"
#include "tolvin/core/args.hpp"
#include "tolvin/mailauth/report_parser.hpp"

namespace tolvin::mailauth::parser {
namespace {

// Turns a report mail, or a bare XML document, into a DmarcReport. parse_dmarc_message walks the
// parts of the mail, unpacks gzip and zip attachments and hands each candidate document to
// read_dmarc_xml; the first one that reads as a report is returned. Missing required elements and
// numbers out of range throw ParseError, while unknown words for policies and results become
// Unspecified. A document that fails to read only moves the search on, but an attachment that is
// too large or cannot be unpacked ends it.
[[noreturn]] void bad(const std::string& what) { throw ParseError("dmarc: " + what); }

// Element names are compared without their namespace prefix, so documents
// of either schema version read the same.
std::string_view local_name(const pugi::xml_node& n) {
  // For example "ns:feedback" gives "feedback". The view points into the node's own name, so it
  // must not outlive the document.
  std::string_view name = n.name();
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Looks at direct children only and takes the first match, so later duplicates are ignored. When
// there is none it returns an empty node, which tests as false.
pugi::xml_node child(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c) == name) return c;
  return {};
}

std::string trimmed(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The text of an element; empty when the element or its text is missing.
std::string text_of(const pugi::xml_node& parent, std::string_view name) {
  // A missing element and an empty one look the same to the caller; where the difference matters,
  // child() is asked first.
  pugi::xml_node n = child(parent, name);
  return n ? trimmed(n.text().get()) : std::string();
}

// Unlike text_of, this makes the element mandatory: it throws when the element is missing, not a
// number or above max.
uint64_t number_of(const pugi::xml_node& parent, std::string_view name, uint64_t max) {
  pugi::xml_node n = child(parent, name);
  if (!n) bad("missing <" + std::string(name) + ">");
  std::string t = trimmed(n.text().get());
  auto v = core::parse_u64(t);
  if (!v || *v > max) bad("<" + std::string(name) + "> is not a number in range");
  return *v;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Compares without regard to case. An unknown word does not make the report fail.
Disposition disposition_of(const std::string& t) {
  const std::string w = lower(t);
  if (w == "none") return Disposition::None;
  if (w == "pass") return Disposition::Pass;
  if (w == "quarantine") return Disposition::Quarantine;
  if (w == "reject") return Disposition::Reject;
  return Disposition::Unspecified;
}

// "pass" is a disposition but not a policy, so here it gives Unspecified.
PolicyP policy_of(const std::string& t) {
  const std::string w = lower(t);
  if (w == "none") return PolicyP::None;
  if (w == "quarantine") return PolicyP::Quarantine;
  if (w == "reject") return PolicyP::Reject;
  return PolicyP::Unspecified;
}

Verdict verdict_of(const pugi::xml_node& parent, std::string_view name) {
  if (!child(parent, name)) return Verdict::Unspecified;
  const std::string w = lower(text_of(parent, name));
  if (w == "pass") return Verdict::Pass;
  if (w == "fail") return Verdict::Fail;
  return Verdict::Unspecified;
}

// Walks the element tree without recursion; false past max_depth.
bool depth_within(const pugi::xml_node& root, size_t max_depth) {
  // The document node is depth 0 and text nodes count as a level: in <a><b>x</b></a> the text is
  // at depth 3.
  size_t depth = 0;
  pugi::xml_node n = root;
  while (n) {
    if (n.first_child()) {
      n = n.first_child();
      if (++depth > max_depth) return false;
      continue;
    }
    // Climbs until a node has a sibling still to visit. Each step up undoes one step down, so
    // depth cannot fall below zero.
    while (n && !n.next_sibling() && n != root) {
      n = n.parent();
      --depth;
    }
    // Back at the root means the whole tree has been walked.
    if (!n || n == root) break;
    n = n.next_sibling();
  }
  return true;
}

// Only <row> and its <count> are required; the other elements may be absent.
DmarcRecord record_of(const pugi::xml_node& rec) {
  DmarcRecord r;
  pugi::xml_node row = child(rec, "row");
  if (!row) bad("a <record> without <row>");
  if (child(row, "source_ip")) r.source_ip = ip_text(text_of(row, "source_ip"));
  // The maximum passed to number_of makes this narrowing cast lossless.
  r.count = static_cast<uint32_t>(number_of(row, "count", UINT32_MAX));
  if (pugi::xml_node pe = child(row, "policy_evaluated")) {
    r.disposition = child(pe, "disposition") ? disposition_of(text_of(pe, "disposition")) : Disposition::Unspecified;
    r.dkim = verdict_of(pe, "dkim");
    r.spf = verdict_of(pe, "spf");
  }
  if (pugi::xml_node ids = child(rec, "identifiers")) r.header_from = text_of(ids, "header_from");
  return r;
}

}  // namespace

DmarcReport read_dmarc_xml(std::string_view xml, const Limits& limits) {
  // Checked before parsing, so an oversized document never gets a tree built for it.
  if (xml.size() > limits.max_document) bad("document larger than the limit");
  pugi::xml_document doc;
  // parse_doctype keeps a DOCTYPE as a node so that it can be refused;
  // pugixml never expands entities other than the five predefined ones.
  const unsigned options = pugi::parse_default | pugi::parse_doctype;
  pugi::xml_parse_result res = doc.load_buffer(xml.data(), xml.size(), options, pugi::encoding_auto);
  if (!res) bad(std::string("not XML: ") + res.description());
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling())
    if (n.type() == pugi::node_doctype) bad("a document type declaration is not accepted");
  // Comes before any element is read; the limit counts from the document node, so the root element
  // is level 1.
  if (!depth_within(doc, limits.max_depth)) bad("nested deeper than the limit");
  pugi::xml_node feedback = doc.document_element();
  if (!feedback || local_name(feedback) != "feedback") bad("the root element is not <feedback>");
  pugi::xml_node meta = child(feedback, "report_metadata");
  if (!meta) bad("missing <report_metadata>");
  pugi::xml_node published = child(feedback, "policy_published");
  if (!published) bad("missing <policy_published>");

  DmarcReport r;
  r.org_name = text_of(meta, "org_name");
  r.report_id = text_of(meta, "report_id");
  pugi::xml_node range = child(meta, "date_range");
  if (!range) bad("missing <date_range>");
  r.begin = number_of(range, "begin", UINT64_MAX);
  r.end = number_of(range, "end", UINT64_MAX);
  r.domain = text_of(published, "domain");
  r.p = child(published, "p") ? policy_of(text_of(published, "p")) : PolicyP::Unspecified;
  // Keeps the order of the document. One bad record throws and so refuses the whole report.
  for (pugi::xml_node rec = feedback.first_child(); rec; rec = rec.next_sibling())
    if (rec.type() == pugi::node_element && local_name(rec) == "record") r.records.push_back(record_of(rec));
  return r;
}

DmarcReport parse_dmarc_message(std::string_view raw, const Limits& limits) {
  auto msg = mime::Message::parse(raw);
  if (!msg) throw ParseError("mime: the message cannot be parsed");
  // Keeps the most recent reason a document was refused, for the error thrown if no part yields a
  // report.
  std::optional<std::string> last_error;
  for (const mime::Part& part : msg->parts()) {
    if (!part.leaf) continue;
    const std::string ext = part.filename ? mime::extension(*part.filename) : "";
    enum class As { Xml, Gzip, Zip, None } as = As::None;
    // The subtype decides before the file name does: a zip part named report.xml is opened as a
    // zip. A text part is only ever taken as XML.
    if (part.text) {
      if (part.subtype == "xml" || ext == "xml") as = As::Xml;
    } else if (part.subtype == "xml") {
      as = As::Xml;
    } else if (part.subtype == "zip") {
      as = As::Zip;
    } else if (part.subtype == "gzip") {
      as = As::Gzip;
    } else if (ext == "xml") {
      as = As::Xml;
    } else if (ext == "zip") {
      as = As::Zip;
    } else if (ext == "gz") {
      as = As::Gzip;
    }
    if (as == As::None) continue;
    auto content = msg->content(part, limits.max_document);
    // Ends the search at once, even if a later part holds a readable report.
    if (!content) throw ParseError("dmarc: attachment larger than the limit");
    if (as == As::Zip) {
      std::optional<DmarcReport> found;
      // Returning true stops the walk through the archive; false goes on to the next member.
      // Errors in the archive itself are not caught here and leave the function.
      each_zip_member(*content, limits, [&](std::string_view, std::string member) {
        try {
          found = read_dmarc_xml(member, limits);
          return true;
        } catch (const ParseError& e) {
          last_error = e.what();
          return false;
        }
      });
      if (found) return std::move(*found);
      continue;
    }
    // Stands outside the try block, so a gzip failure is thrown to the caller and not kept in
    // last_error.
    std::string document = as == As::Gzip ? gunzip(*content, limits) : std::move(*content);
    try {
      return read_dmarc_xml(document, limits);
    } catch (const ParseError& e) {
      last_error = e.what();
    }
  }
  // The general text is used when no document was tried at all, for instance when no part looked
  // like a report.
  throw ParseError(last_error.value_or("no DMARC report found in the message"));
}

}  // namespace tolvin::mailauth::parser
