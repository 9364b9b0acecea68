// gzip and zip attachments through libarchive. Only the one filter or format
// asked for is enabled, so nothing else is ever unpacked, and every byte that
// comes out counts against the attachment's cap.
#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "tolvin/mailauth/report_parser.hpp"

namespace tolvin::mailauth::parser {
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
  ArchivePtr a(archive_read_new());
  if (!a) throw ParseError("gzip: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_raw(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK)
    throw ParseError("gzip: " + why(a.get(), "cannot open"));
  struct archive_entry* entry = nullptr;
  if (archive_read_next_header(a.get(), &entry) != ARCHIVE_OK) throw ParseError("gzip: " + why(a.get(), "cannot open"));
  // Exactly one gzip layer over the raw bytes: none means the data is no
  // gzip, two mean an archive inside the archive.
  if (archive_filter_count(a.get()) != 2 || archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
    throw ParseError(archive_filter_count(a.get()) < 2 ? "gzip: not gzip data" : "gzip: nested compression");
  std::string out;
  size_t budget = limits.max_document;
  read_entry(a.get(), out, budget, "gzip");
  return out;
}

namespace {

ArchivePtr open_zip(std::string_view zip) {
  ArchivePtr a(archive_read_new());
  if (!a) throw ParseError("zip: out of memory");
  archive_read_support_format_zip(a.get());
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

}  // namespace tolvin::mailauth::parser
