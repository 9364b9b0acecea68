// DMARC aggregate reports: the XML document and the mail around it.
#include <pugixml.hpp>

#include <cstring>

#include "parser/attachment.hpp"
#include "parser/mime.hpp"
#include "tolvin/core/numbers.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/reports/report_parser.hpp"

namespace tolvin::reports::parser {
namespace {

[[noreturn]] void bad(const std::string& what) { throw ParseError("dmarc: " + what); }

// Element names are compared without their namespace prefix, so documents
// of either schema version read the same.
std::string_view local_name(const pugi::xml_node& n) {
  std::string_view name = n.name();
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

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

// The text of an element as valid UTF-8 (each invalid sequence U+FFFD, so
// that what is shown of a report is what is stored of it); empty when the
// element or its text is missing.
std::string text_of(const pugi::xml_node& parent, std::string_view name) {
  pugi::xml_node n = child(parent, name);
  return n ? core::utf8_lossy(n.text().get()) : std::string();
}

// The same without the blanks around it, for words and names.
std::string trimmed_text_of(const pugi::xml_node& parent, std::string_view name) {
  return trimmed(text_of(parent, name));
}

uint64_t number_of(const pugi::xml_node& parent, std::string_view name, uint64_t max) {
  pugi::xml_node n = child(parent, name);
  if (!n) bad("missing <" + std::string(name) + ">");
  std::string t = trimmed(n.text().get());
  auto v = core::parse_u64(t);
  if (!v || *v > max) bad("<" + std::string(name) + "> is not a number in range");
  return *v;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

Disposition disposition_of(const std::string& t) {
  const std::string w = lower(t);
  if (w == "none") return Disposition::None;
  if (w == "pass") return Disposition::Pass;
  if (w == "quarantine") return Disposition::Quarantine;
  if (w == "reject") return Disposition::Reject;
  return Disposition::Unspecified;
}

PolicyP policy_of(const std::string& t) {
  const std::string w = lower(t);
  if (w == "none") return PolicyP::None;
  if (w == "quarantine") return PolicyP::Quarantine;
  if (w == "reject") return PolicyP::Reject;
  return PolicyP::Unspecified;
}

// The deepest element nesting of a document, read off its bytes before it is
// parsed (comments, CDATA sections, processing instructions and quoted
// attribute values skipped); past max_depth it stops and says so.
bool depth_within(std::string_view x, size_t max_depth) {
  size_t depth = 0, i = 0;
  auto skip_past = [&](std::string_view end) {
    size_t at = x.find(end, i);
    i = at == std::string_view::npos ? x.size() : at + end.size();
  };
  while (i < x.size()) {
    size_t lt = x.find('<', i);
    if (lt == std::string_view::npos) break;
    i = lt + 1;
    std::string_view rest = x.substr(i);
    if (rest.starts_with("!--")) {
      skip_past("-->");
    } else if (rest.starts_with("![CDATA[")) {
      skip_past("]]>");
    } else if (rest.starts_with("?") || rest.starts_with("!")) {
      skip_past(">");
    } else if (rest.starts_with("/")) {
      if (depth > 0) --depth;
      skip_past(">");
    } else {
      char quote = 0;
      bool closed = false;
      for (; i < x.size(); ++i) {
        char c = x[i];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          closed = x[i - 1] == '/';
          ++i;
          break;
        }
      }
      if (!closed && ++depth > max_depth) return false;
    }
  }
  return true;
}

Verdict verdict_text(const char* t) {
  const std::string w = lower(trimmed(t));
  if (w == "pass") return Verdict::Pass;
  if (w == "fail") return Verdict::Fail;
  return Verdict::Unspecified;
}

// One pass over the children of each element: reports hold many records.
DmarcRecord record_of(const pugi::xml_node& rec) {
  DmarcRecord r;
  bool have_row = false, have_count = false;
  for (pugi::xml_node part = rec.first_child(); part; part = part.next_sibling()) {
    if (part.type() != pugi::node_element) continue;
    const std::string_view part_name = local_name(part);
    if (part_name == "row" && !have_row) {
      have_row = true;
      bool have_ip = false, have_pe = false;
      for (pugi::xml_node f = part.first_child(); f; f = f.next_sibling()) {
        if (f.type() != pugi::node_element) continue;
        const std::string_view name = local_name(f);
        if (name == "source_ip" && !have_ip) {
          have_ip = true;
          r.source_ip = ip_text(trimmed(f.text().get()));
        } else if (name == "count" && !have_count) {
          have_count = true;
          auto v = core::parse_u64(trimmed(f.text().get()));
          if (!v || *v > UINT32_MAX) bad("<count> is not a number in range");
          r.count = static_cast<uint32_t>(*v);
        } else if (name == "policy_evaluated" && !have_pe) {
          have_pe = true;
          bool have_disp = false, have_dkim = false, have_spf = false;
          for (pugi::xml_node e = f.first_child(); e; e = e.next_sibling()) {
            if (e.type() != pugi::node_element) continue;
            const std::string_view en = local_name(e);
            if (en == "disposition" && !have_disp) {
              have_disp = true;
              r.disposition = disposition_of(trimmed(e.text().get()));
            } else if (en == "dkim" && !have_dkim) {
              have_dkim = true;
              r.dkim = verdict_text(e.text().get());
            } else if (en == "spf" && !have_spf) {
              have_spf = true;
              r.spf = verdict_text(e.text().get());
            }
          }
        }
      }
    } else if (part_name == "identifiers") {
      if (child(part, "header_from")) r.header_from = trimmed_text_of(part, "header_from");
    }
  }
  if (!have_row) bad("a <record> without <row>");
  if (!have_count) bad("missing <count>");
  return r;
}

}  // namespace

namespace {

// pugixml parses in place when it may change the buffer, which saves a copy
// of documents of up to the attachment cap.
DmarcReport read_document(char* data, size_t size, bool in_place, const Limits& limits) {
  const std::string_view xml(data, size);
  if (xml.size() > limits.max_document) bad("document larger than the limit");
  if (!depth_within(xml, limits.max_depth)) bad("nested deeper than the limit");
  pugi::xml_document doc;
  // parse_doctype keeps a DOCTYPE as a node so that it can be refused;
  // pugixml never expands entities other than the five predefined ones.
  const unsigned options = pugi::parse_default | pugi::parse_doctype;
  pugi::xml_parse_result res = in_place ? doc.load_buffer_inplace(data, size, options, pugi::encoding_auto)
                                        : doc.load_buffer(data, size, options, pugi::encoding_auto);
  if (!res) bad(std::string("not XML: ") + res.description());
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling())
    if (n.type() == pugi::node_doctype) bad("a document type declaration is not accepted");
  pugi::xml_node feedback = doc.document_element();
  if (!feedback || local_name(feedback) != "feedback") bad("the root element is not <feedback>");
  pugi::xml_node meta = child(feedback, "report_metadata");
  if (!meta) bad("missing <report_metadata>");
  pugi::xml_node published = child(feedback, "policy_published");
  if (!published) bad("missing <policy_published>");

  DmarcReport r;
  // The schema's strings keep their blanks (xs:string); the domain is
  // trimmed, since it files the report where the trend looks for it.
  r.org_name = text_of(meta, "org_name");
  r.report_id = text_of(meta, "report_id");
  pugi::xml_node range = child(meta, "date_range");
  if (!range) bad("missing <date_range>");
  r.begin = number_of(range, "begin", UINT64_MAX);
  r.end = number_of(range, "end", UINT64_MAX);
  r.domain = trimmed_text_of(published, "domain");
  r.p = child(published, "p") ? policy_of(trimmed_text_of(published, "p")) : PolicyP::Unspecified;
  for (pugi::xml_node rec = feedback.first_child(); rec; rec = rec.next_sibling())
    if (rec.type() == pugi::node_element && local_name(rec) == "record") r.records.push_back(record_of(rec));
  return r;
}

}  // namespace

DmarcReport read_dmarc_xml(std::string_view xml, const Limits& limits) {
  return read_document(const_cast<char*>(xml.data()), xml.size(), false, limits);
}

DmarcReport parse_dmarc_message(std::string_view raw, const Limits& limits) {
  auto msg = mime::Message::parse(raw, limits);
  if (!msg) throw ParseError("mime: the message cannot be parsed");
  std::optional<std::string> last_error;
  for (const mime::Part& part : msg->parts()) {
    if (!part.leaf) continue;
    const std::string ext = part.filename ? mime::extension(*part.filename) : "";
    std::optional<Packing> as;
    if (part.text) {
      if (part.subtype == "xml" || ext == "xml") as = Packing::Plain;
    } else if (part.subtype == "xml") {
      as = Packing::Plain;
    } else if (part.subtype == "zip") {
      as = Packing::Zip;
    } else if (part.subtype == "gzip") {
      as = Packing::Gzip;
    } else if (ext == "xml") {
      as = Packing::Plain;
    } else if (ext == "zip") {
      as = Packing::Zip;
    } else if (ext == "gz") {
      as = Packing::Gzip;
    }
    if (!as) continue;
    if (auto r = read_attachment<DmarcReport>(
            msg->content(part, limits.max_document), *as, limits, last_error,
            [&](std::string& doc) { return read_document(doc.data(), doc.size(), true, limits); }))
      return std::move(*r);
  }
  throw ParseError(last_error.value_or("no DMARC report found in the message"));
}

}  // namespace tolvin::reports::parser
