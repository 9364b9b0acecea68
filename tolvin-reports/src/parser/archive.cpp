// gzip attachments through zlib, zip attachments through libarchive with
// only its zip format enabled, so nothing else is ever unpacked. Every byte
// that comes out counts against the attachment's cap.
#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <limits>
#include <memory>

#include "tolvin/reports/report_parser.hpp"

namespace tolvin::reports::parser {
namespace {

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

std::string why(struct archive* a, const char* fallback) {
  const char* s = archive_error_string(a);
  return s ? s : fallback;
}

// Appends the current entry's data to `out`; `budget` is what the attachment
// may still produce.
void read_entry(struct archive* a, std::string& out, size_t& budget, const char* what) {
  char buf[64 * 1024];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) return;
    if (n < 0) throw ParseError(std::string(what) + ": " + why(a, "cannot decompress"));
    if (static_cast<size_t>(n) > budget)
      throw ParseError(std::string(what) + ": more than the attachment limit once decompressed");
    budget -= static_cast<size_t>(n);
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::string gunzip(std::string_view data, const Limits& limits) {
  // zlib rather than libarchive: libarchive's gzip reader passes over the
  // CRC-32 and the length at the end of each member, so a damaged stream
  // would read as a report.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(data[i]); };
  auto member_at = [&](size_t i) { return data.size() - i >= 2 && byte(i) == 0x1F && byte(i + 1) == 0x8B; };
  if (!member_at(0)) throw ParseError("gzip: not gzip data");
  if (data.size() > std::numeric_limits<uInt>::max()) throw ParseError("gzip: more than the attachment limit");
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw ParseError("gzip: out of memory");
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  size_t budget = limits.max_document;
  char buf[64 * 1024];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t n = sizeof buf - z.avail_out;
    if (n > budget) throw ParseError("gzip: more than the attachment limit once decompressed");
    budget -= n;
    out.append(buf, n);
    if (rc == Z_STREAM_END) {
      // Another member may follow; bytes after the last one that begin no
      // member are passed over, as gzip itself does.
      if (!member_at(data.size() - z.avail_in)) break;
      inflateReset(&z);
      continue;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0) throw ParseError("gzip: the data ends inside a member");
    if (rc != Z_OK) throw ParseError(std::string("gzip: ") + (z.msg ? z.msg : "cannot decompress"));
  }
  if (out.size() >= 2 && static_cast<unsigned char>(out[0]) == 0x1F && static_cast<unsigned char>(out[1]) == 0x8B)
    throw ParseError("gzip: nested compression");
  return out;
}

namespace {

ArchivePtr open_zip(std::string_view zip) {
  ArchivePtr a(archive_read_new());
  if (!a) throw ParseError("zip: out of memory");
  // The seekable reader works from the central directory, so a zip whose
  // end record is missing does not open; the streaming one would read the
  // local entries of a cut archive as if it were whole.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_memory(a.get(), zip.data(), zip.size()) != ARCHIVE_OK)
    throw ParseError("zip: " + why(a.get(), "cannot open"));
  return a;
}

struct archive_entry* next_entry(struct archive* a) {
  struct archive_entry* entry = nullptr;
  int rc = archive_read_next_header(a, &entry);
  if (rc == ARCHIVE_EOF) return nullptr;
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) throw ParseError("zip: " + why(a, "cannot read"));
  return entry;
}

}  // namespace

void each_zip_member(std::string_view zip, const Limits& limits,
                     const std::function<bool(std::string_view name, std::string content)>& member) {
  // The entries are counted before any is read, so that an archive of
  // too many entries is refused whatever its first ones hold.
  {
    ArchivePtr a = open_zip(zip);
    size_t entries = 0;
    while (next_entry(a.get()))
      if (++entries > limits.max_members) throw ParseError("zip: more entries than the limit");
  }
  ArchivePtr a = open_zip(zip);
  size_t budget = limits.max_document;
  while (struct archive_entry* entry = next_entry(a.get())) {
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    const char* name = archive_entry_pathname(entry);
    std::string content;
    read_entry(a.get(), content, budget, "zip");
    if (member(name ? name : "", std::move(content))) return;
  }
}

}  // namespace tolvin::reports::parser
