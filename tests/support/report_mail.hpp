/*
 * Produces report mail entirely in memory, in stages that each return a string. tls_json and
 * dmarc_xml write a document from plain structs, the archive functions pack such text, and message
 * or single_part wrap the result, held in a Part, as mail. A typical path is tls_json, then gzip,
 * then a Part body, then message. The structs' defaults form a plausible report, so a test sets
 * only the fields it cares about, and the stages can be mixed freely because none checks what the
 * one before it made.
 */
#pragma once
// Report mail the way outside providers send it, built by the tests: TLS-RPT
// JSON and DMARC aggregate XML documents, gzip and zip attachments (libarchive
// and libzstd on the writing side), base64 and multipart messages.
#include <archive.h>
#include <archive_entry.h>
#include <zstd.h>

#include <array>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvin::test_support::reports {

// ---- archives

namespace detail {
// libarchive hands over each output block here; the returned count says how much was taken. out is
// the string given to archive_write_open, so it has to outlive the archive's close.
inline la_ssize_t append_cb(struct archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}
inline int ok_cb(struct archive*, void*) { return ARCHIVE_OK; }
inline void check(int rc, struct archive* a) {
  // libarchive's codes fall as they get worse: OK is 0, WARN is -20, FAILED is -25 and FATAL is
  // -30. Warnings therefore pass and the last two throw.
  if (rc < ARCHIVE_WARN) throw std::runtime_error(std::string("libarchive: ") + archive_error_string(a));
}
}  // namespace detail

// One gzip member of the bytes.
inline std::string gzip(std::string_view data) {
  std::string out{};
  struct archive* a = archive_write_new();
  detail::check(archive_write_add_filter_gzip(a), a);
  // The raw format takes a single regular-file entry and writes nothing but its data, so the gzip
  // stream holds just the bytes. The entry name set below does not reach the output.
  detail::check(archive_write_set_format_raw(a), a);
  // Turns off the padding of the last output block. Padding after the trailer would break
  // gzip_with_wrong_crc, which counts back from the end.
  detail::check(archive_write_set_bytes_in_last_block(a, 1), a);
  detail::check(archive_write_open(a, &out, detail::ok_cb, detail::append_cb, detail::ok_cb), a);
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "data");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  detail::check(archive_write_header(a, e), a);
  // A call may take only part of the data, so the loop moves on by what was accepted. Empty data
  // skips it and still gives a valid gzip of nothing.
  for (size_t at = 0; at < data.size();) {
    la_ssize_t n = archive_write_data(a, data.data() + at, data.size() - at);
    if (n <= 0) throw std::runtime_error("gzip write failed");
    at += static_cast<size_t>(n);
  }
  archive_entry_free(e);
  // Closing flushes the compressor and writes the trailer through append_cb, so out is incomplete
  // before this.
  detail::check(archive_write_close(a), a);
  archive_write_free(a);
  return out;
}

// One file inside a zip; the name is written as given, folders included.
struct Member {
  std::string name{};
  std::string content{};
};

// A zip archive of the members, deflated (or stored).
inline std::string zip(const std::vector<Member>& members, bool deflate = true) {
  std::string out{};
  struct archive* a = archive_write_new();
  detail::check(archive_write_set_format_zip(a), a);
  if (!deflate) detail::check(archive_write_zip_set_compression_store(a), a);
  // As in gzip, no padding, so the archive ends with its own last record.
  detail::check(archive_write_set_bytes_in_last_block(a, 1), a);
  detail::check(archive_write_open(a, &out, detail::ok_cb, detail::append_cb, detail::ok_cb), a);
  for (const Member& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The size is declared before the data and must match what is written for this member.
    archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
    detail::check(archive_write_header(a, e), a);
    if (!m.content.empty() && archive_write_data(a, m.content.data(), m.content.size()) < 0)
      throw std::runtime_error("zip write failed");
    archive_entry_free(e);
  }
  detail::check(archive_write_close(a), a);
  archive_write_free(a);
  return out;
}

// A gzip of the bytes with one bit of its CRC-32 flipped: damaged, though
// everything before the trailer is whole.
inline std::string gzip_with_wrong_crc(std::string_view data) {
  std::string z = gzip(data);
  // A gzip stream ends with 4 bytes of CRC-32 and 4 bytes of length, both little-endian. For a
  // stream of 30 bytes this is index 22, the lowest byte of the CRC.
  z[z.size() - 8] ^= 0x01;
  return z;
}

// A zip of the members without its end-of-central-directory record.
inline std::string zip_without_end(const std::vector<Member>& members) {
  const std::string z = zip(members);
  // Searches from the end, so the same four bytes inside a member's data are not taken for the
  // record. The members and the central directory stay whole.
  return z.substr(0, z.rfind("PK\x05\x06"));
}

// The CRC-32 that zip and gzip use, one byte at a time through a table built on first use. The
// text "123456789" gives 0xCBF43926 and empty input gives 0.
inline uint32_t crc32(std::string_view data) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Each round shifts out one bit and, if it was set, mixes in the bit-reversed polynomial.
      // Eight rounds cover one input byte.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// A zip of one member compressed with zstd (method 93), written by hand:
// libarchive's writer knows only store and deflate.
inline std::string zstd_zip(const std::string& name, std::string_view content) {
  // ZSTD_compressBound is the worst-case size, so the buffer cannot be too small; it is cut to the
  // real length afterwards.
  std::string packed(ZSTD_compressBound(content.size()), '\0');
  size_t n = ZSTD_compress(packed.data(), packed.size(), content.data(), content.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error("zstd compress failed");
  packed.resize(n);
  // Appends the low bytes of v, lowest first: 0x04034b50 in 4 bytes becomes 50 4B 03 04, which
  // starts with "PK". Higher bytes are dropped, so sizes must fit in 32 bits and the name length
  // in 16.
  auto le = [](std::string& s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  const uint32_t crc = crc32(content);
  std::string out{};
  // The local header, 30 bytes before the name. CRC and sizes are known already, so the flags stay
  // 0 and no data descriptor follows the data.
  le(out, 0x04034b50, 4);
  le(out, 63, 2);  // version needed
  le(out, 0, 2);   // flags
  le(out, 93, 2);  // zstd
  le(out, 0, 2);   // time
  // The date packs years since 1980 from bit 9, the month from bit 5 and the day in the low 5
  // bits: 0x21 is 1 << 5 | 1, month 1 and day 1.
  le(out, 0x21, 2);  // 1980-01-01
  // The CRC covers the uncompressed content. Of the two sizes that follow, the first is the packed
  // one and the second the original.
  le(out, crc, 4);
  le(out, packed.size(), 4);
  le(out, content.size(), 4);
  le(out, name.size(), 2);
  le(out, 0, 2);
  out += name;
  out += packed;
  // Taken before the directory is written. A 5-byte name and 100 packed bytes give 30 + 5 + 100 =
  // 135.
  const size_t cd_offset = out.size();
  // The central directory entry repeats the local header's values, and the two must agree. Its
  // first 63 is the version that made the file, the second the version needed to read it.
  le(out, 0x02014b50, 4);
  le(out, 63, 2);
  le(out, 63, 2);
  le(out, 0, 2);
  le(out, 93, 2);
  le(out, 0, 2);
  le(out, 0x21, 2);
  le(out, crc, 4);
  le(out, packed.size(), 4);
  le(out, content.size(), 4);
  le(out, name.size(), 2);
  le(out, 0, 2);  // extra
  le(out, 0, 2);  // comment
  le(out, 0, 2);  // disk
  le(out, 0, 2);  // internal attributes
  le(out, 0, 4);  // external attributes
  le(out, 0, 4);  // local header offset
  out += name;
  // The fixed part of the entry is 46 bytes, so a 5-byte name gives 51.
  const size_t cd_size = out.size() - cd_offset;
  // The end record: two disk numbers, the entry count for this disk and in total, then size and
  // offset of the directory and an empty comment. Readers start from here, so a wrong offset would
  // hide the member.
  le(out, 0x06054b50, 4);
  le(out, 0, 2);
  le(out, 0, 2);
  le(out, 1, 2);
  le(out, 1, 2);
  le(out, cd_size, 4);
  le(out, cd_offset, 4);
  le(out, 0, 2);
  return out;
}

// ---- MIME

inline std::string base64(std::string_view data) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out{};
  size_t line = 0;
  for (size_t i = 0; i < data.size(); i += 3) {
    // Three bytes fill 24 bits, read back as four 6-bit indexes; missing bytes count as zero and
    // their characters become '='. "M" is 0x4D0000, giving indexes 19 and 16 and so "TQ==". The
    // unsigned casts stop bytes above 0x7F from spreading their sign into the other bits.
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (i + 2 < data.size()) v |= static_cast<unsigned char>(data[i + 2]);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += i + 1 < data.size() ? k[(v >> 6) & 63] : '=';
    out += i + 2 < data.size() ? k[v & 63] : '=';
    // A line of 76 characters holds 57 input bytes. Input whose length is a multiple of 57
    // therefore ends with a line break of its own, before the one the caller adds.
    if ((line += 4) == 76) {
      out += "\r\n";
      line = 0;
    }
  }
  return out;
}

struct Part {
  std::string content_type{};           // "application/tlsrpt+gzip"
  std::optional<std::string> filename{};  // given as Content-Disposition filename
  std::string body{};                   // raw bytes; sent base64 unless text
  // When false the body goes into the message as it is, without a transfer-encoding header.
  bool base64 = true;
};

// A multipart/report (or mixed) message with the parts, in order, after a
// short human-readable text part.
inline std::string message(const std::vector<Part>& parts, std::string_view subject = "Report",
                           std::string_view multipart = "multipart/report; report-type=tlsrpt") {
  // Fixed, so an unencoded part body must not contain this text on a line after two dashes, or the
  // part would end early.
  const std::string boundary = "----=_Part_boundary_7f3a";
  // The Message-ID is made from the number of parts, so two messages with equally many parts carry
  // the same one.
  std::string m = "From: reporter@provider.example\r\nTo: rua@acme.example\r\nSubject: " + std::string(subject) +
                  "\r\nDate: Tue, 02 Apr 2024 10:00:00 +0000\r\nMessage-ID: <r" + std::to_string(parts.size()) +
                  "@provider.example>\r\nMIME-Version: 1.0\r\nContent-Type: " + std::string(multipart) +
                  "; boundary=\"" + boundary + "\"\r\n\r\nThis is a multipart message.\r\n";
  m += "--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThis is an aggregate report.\r\n";
  for (const Part& p : parts) {
    m += "--" + boundary + "\r\nContent-Type: " + p.content_type;
    // The filename goes in twice, here and in the disposition, without escaping; a quote in it
    // would end the parameter early.
    if (p.filename) m += "; name=\"" + *p.filename + "\"";
    m += "\r\n";
    if (p.filename) m += "Content-Disposition: attachment; filename=\"" + *p.filename + "\"\r\n";
    if (p.base64) m += "Content-Transfer-Encoding: base64\r\n\r\n" + base64(p.body) + "\r\n";
    else m += "\r\n" + p.body + "\r\n";
  }
  // The two extra dashes mark the end of the last part. An empty parts list still gives a complete
  // message with just the text part.
  m += "--" + boundary + "--\r\n";
  return m;
}

// A message whose whole body is one attachment.
inline std::string single_part(const Part& p) {
  // No boundary, text part, Date or Message-ID here: the part's own headers are the message's
  // headers. An unencoded body is added unchanged, without the final line break that message
  // appends.
  std::string m =
      "From: reporter@provider.example\r\nTo: rua@acme.example\r\nSubject: Report\r\nMIME-Version: 1.0\r\n"
      "Content-Type: " +
      p.content_type + (p.filename ? "; name=\"" + *p.filename + "\"" : "") + "\r\n";
  if (p.filename) m += "Content-Disposition: attachment; filename=\"" + *p.filename + "\"\r\n";
  if (p.base64) m += "Content-Transfer-Encoding: base64\r\n\r\n" + base64(p.body) + "\r\n";
  else m += "\r\n" + p.body;
  return m;
}

// ---- documents

inline std::string json_text(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned so that UTF-8 bytes from 0x80 up are not negative, which would send them into
  // the control-character branch; they are copied unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// An optional field left unset drops its key from the JSON, while one set to an empty string
// writes the key with an empty value.
struct TlsFailure {
  std::string result_type = "certificate-expired";
  std::optional<std::string> sending_mta_ip{};
  std::optional<std::string> receiving_mx{};
  std::optional<std::string> receiving_ip{};
  std::optional<std::string> reason_code{};
  std::optional<std::string> additional{};
  uint64_t count = 1;
};

// The two totals are written as given and not summed from failures, so a test can make a report
// whose numbers disagree.
struct TlsPolicyBlock {
  std::string type = "sts";
  std::string domain{};
  uint64_t success = 0;
  uint64_t failure = 0;
  std::vector<TlsFailure> failures{};
};

struct TlsDoc {
  // nullopt leaves out the organization-name key altogether.
  std::optional<std::string> org = std::string("Provider Inc.");
  std::string report_id = "2024-04-01T00:00:00Z_acme.example";
  std::string start = "2024-04-01T00:00:00Z";
  std::string end = "2024-04-01T23:59:59Z";
  std::vector<TlsPolicyBlock> policies{};
};

// Text taken from the structs goes through json_text, so quotes in it cannot break the syntax. The
// policy string and the mx host are fixed and do not follow the policy's type or domain.
inline std::string tls_json(const TlsDoc& d) {
  std::string j = "{";
  if (d.org) j += "\"organization-name\":" + json_text(*d.org) + ",";
  j += "\"date-range\":{\"start-datetime\":" + json_text(d.start) + ",\"end-datetime\":" + json_text(d.end) +
       "},\"contact-info\":\"tlsrpt@provider.example\",\"report-id\":" + json_text(d.report_id) + ",\"policies\":[";
  for (size_t i = 0; i < d.policies.size(); ++i) {
    const TlsPolicyBlock& p = d.policies[i];
    if (i) j += ",";
    j += "{\"policy\":{\"policy-type\":" + json_text(p.type) + ",\"policy-string\":[\"version: STSv1\"],"
         "\"policy-domain\":" + json_text(p.domain) + ",\"mx-host\":[\"mx.acme.example\"]},"
         "\"summary\":{\"total-successful-session-count\":" + std::to_string(p.success) +
         ",\"total-failure-session-count\":" + std::to_string(p.failure) + "}";
    // A policy without failures has no failure-details key at all, rather than an empty array.
    if (!p.failures.empty()) {
      j += ",\"failure-details\":[";
      for (size_t k = 0; k < p.failures.size(); ++k) {
        const TlsFailure& f = p.failures[k];
        if (k) j += ",";
        j += "{\"result-type\":" + json_text(f.result_type);
        if (f.sending_mta_ip) j += ",\"sending-mta-ip\":" + json_text(*f.sending_mta_ip);
        if (f.receiving_mx) j += ",\"receiving-mx-hostname\":" + json_text(*f.receiving_mx);
        if (f.receiving_ip) j += ",\"receiving-ip\":" + json_text(*f.receiving_ip);
        if (f.reason_code) j += ",\"failure-reason-code\":" + json_text(*f.reason_code);
        if (f.additional) j += ",\"additional-information\":" + json_text(*f.additional);
        j += ",\"failed-session-count\":" + std::to_string(f.count) + "}";
      }
      j += "]";
    }
    j += "}";
  }
  return j + "]}";
}

// Each row becomes one record element. With source_ip set to nullopt the element is left out.
struct DmarcRow {
  std::optional<std::string> source_ip = std::string("192.0.2.1");
  uint64_t count = 1;
  std::string disposition = "none";
  std::string dkim = "pass";
  std::string spf = "pass";
  std::string header_from = "acme.example";
};

struct DmarcDoc {
  std::string org = "google.com";
  std::string report_id = "12345678901234567890";
  uint64_t begin = 1711929600;  // 2024-04-01
  // The last second of the day: begin plus 86399.
  uint64_t end = 1712015999;
  std::string domain = "acme.example";
  std::optional<std::string> p = std::string("reject");
  std::vector<DmarcRow> rows{};
  std::string prolog{};  // inserted before the root element
};

inline std::string xml_text(std::string_view s) {
  std::string out{};
  // A single pass over the input, so the '&' of an entity just written is not escaped again.
  // Quotes stay as they are, which is enough because the result is used as element text and not in
  // attributes.
  for (char c : s) {
    if (c == '<') out += "&lt;";
    else if (c == '&') out += "&amp;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

inline std::string dmarc_xml(const DmarcDoc& d) {
  // The prolog goes in unescaped right after the XML declaration, the place where a document type
  // declaration may stand.
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n" + d.prolog +
                  "<feedback>\n  <report_metadata>\n    <org_name>" + xml_text(d.org) +
                  "</org_name>\n    <email>noreply-dmarc-support@google.com</email>\n    <report_id>" +
                  xml_text(d.report_id) + "</report_id>\n    <date_range>\n      <begin>" + std::to_string(d.begin) +
                  "</begin>\n      <end>" + std::to_string(d.end) +
                  "</end>\n    </date_range>\n  </report_metadata>\n  <policy_published>\n    <domain>" +
                  xml_text(d.domain) + "</domain>\n    <adkim>r</adkim>\n    <aspf>r</aspf>\n";
  // Without a value the p element is missing, while sp and pct are still written.
  if (d.p) x += "    <p>" + xml_text(*d.p) + "</p>\n";
  x += "    <sp>none</sp>\n    <pct>100</pct>\n  </policy_published>\n";
  for (const DmarcRow& r : d.rows) {
    x += "  <record>\n    <row>\n";
    if (r.source_ip) x += "      <source_ip>" + xml_text(*r.source_ip) + "</source_ip>\n";
    // disposition, dkim and spf go in unescaped, unlike the row's address and domain, so markup in
    // them becomes part of the document.
    x += "      <count>" + std::to_string(r.count) + "</count>\n      <policy_evaluated>\n        <disposition>" +
         r.disposition + "</disposition>\n        <dkim>" + r.dkim + "</dkim>\n        <spf>" + r.spf +
         "</spf>\n      </policy_evaluated>\n    </row>\n    <identifiers>\n      <header_from>" +
         xml_text(r.header_from) +
         "</header_from>\n    </identifiers>\n    <auth_results>\n      <dkim>\n        <domain>" +
         xml_text(r.header_from) +
         "</domain>\n        <result>pass</result>\n      </dkim>\n    </auth_results>\n  </record>\n";
  }
  return x + "</feedback>\n";
}

}  // namespace tolvin::test_support::reports
