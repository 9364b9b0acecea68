/*
 * Splits mbox files into messages and refuses a file when its split would be a guess. One pass
 * over the lines records each message's byte range and date, and notes findings where different
 * mbox readers could disagree. Listing a folder runs that scan, lets admit() judge the findings
 * under the chosen variant, checks the sizes, and then reads each range to derive its key, flags
 * and size. Reading a message loads the same range again and undoes the same escaping. The variant
 * fixed at opening steers both the refusal and the unescaping, so listing and reading agree on the
 * bytes.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "local/fs.hpp"
#include "tolvin/core/numbers.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/migrate/error.hpp"
#include "tolvin/migrate/local_source.hpp"
#include "tolvin/store/blob.hpp"

namespace tolvin::migrate {
namespace mbox {

// Case and surrounding white space do not matter. Unknown or empty text gives nullopt, which
// leaves the error to the caller.
std::optional<MboxVariant> parse_variant(std::string_view text) {
  const std::string v = core::ascii_lower(core::trim_unicode_ws(text));
  if (v == "auto") return MboxVariant::Auto;
  if (v == "mboxo") return MboxVariant::Mboxo;
  if (v == "mboxrd") return MboxVariant::Mboxrd;
  if (v == "mboxcl") return MboxVariant::Mboxcl;
  if (v == "mboxcl2") return MboxVariant::Mboxcl2;
  return std::nullopt;
}

namespace {

// substr stops at the end of s, so a text shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// One or more ">" and then "From ".
bool quoted_from(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[n] == '>') ++n;
  return n > 0 && starts_with(s.substr(n), "From ");
}

// The lines of an mbox file, each with its offset, its full length (line
// feed included) and the bytes kept for the tests: at most kLineKeep of
// them without the line feed, one trailing carriage return dropped when
// fewer were kept.
class LineReader {
 public:
  // The descriptor is borrowed and not closed here. Offsets count from zero, so it must stand at
  // the start of the file for them to be file offsets.
  explicit LineReader(int fd) : fd_(fd) {}

  // Returns false once no bytes are left. The kept view points into buf_ or carry_, so it holds
  // only until the next call.
  bool next(uint64_t& pos, uint64_t& len, std::string_view& kept) {
    // When the buffer is used up, beg_ equals end_, so this sum is already the offset that
    // refill() will give the next byte.
    pos = base_ + beg_;
    len = 0;
    carry_.clear();
    bool carried = false;
    while (true) {
      if (beg_ == end_ && !refill()) {
        if (len == 0) return false;
        break;  // the last line, without a line feed
      }
      const char* start = buf_ + beg_;
      const size_t avail = end_ - beg_;
      const void* nl = std::memchr(start, '\n', avail);
      const size_t seg = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : avail;
      // Without a line feed in the buffer the line goes on after a refill, which overwrites buf_,
      // so its start must be copied to carry_. Once that has happened, the later pieces have to be
      // added there too.
      if (!nl || carried) {
        carried = true;
        // Bytes beyond kLineKeep still count in len but are not stored, so a huge line without a
        // line feed cannot fill memory.
        if (carry_.size() < kLineKeep) carry_.append(start, std::min(seg, kLineKeep - carry_.size()));
      } else {
        kept = std::string_view(start, std::min(seg, kLineKeep));
      }
      len += seg;
      beg_ += seg;
      if (nl) {
        ++len;
        ++beg_;
        break;
      }
    }
    if (carried) kept = carry_;
    // A text of the full kLineKeep bytes may have been cut in the middle of a line, where a
    // carriage return need not be part of the line ending.
    if (kept.size() < kLineKeep && !kept.empty() && kept.back() == '\r') kept.remove_suffix(1);
    return true;
  }

 private:
  // Called only when the buffer is used up, so no unread bytes are lost. Returns false at end of
  // file; an interrupted read is tried again.
  bool refill() {
    base_ += end_;
    beg_ = end_ = 0;
    while (true) {
      const ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw MigrateError::source("reading mbox: " + os_error_text(errno));
      }
      end_ = static_cast<size_t>(n);
      return n > 0;
    }
  }

  int fd_;
  char buf_[65536];
  size_t beg_ = 0, end_ = 0;
  uint64_t base_ = 0;  // file offset of buf_[0]
  std::string carry_;
};

// Words split at white space (Unicode's White_Space property).
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    char32_t cp = 0;
    size_t n = core::utf8_next(s, i, &cp);
    const bool ws = n != 0 && core::is_white_space(cp);
    // A byte that does not decode counts as part of a word, and stepping over it by one keeps the
    // loop moving.
    if (n == 0) n = 1;
    if (ws) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// The offset of the first white-space character at or after from.
size_t first_space(std::string_view s, size_t from) {
  for (size_t i = from; i < s.size();) {
    char32_t cp = 0;
    size_t n = core::utf8_next(s, i, &cp);
    if (n != 0 && core::is_white_space(cp)) return i;
    i += n == 0 ? 1 : n;
  }
  return std::string_view::npos;
}

// Only where a reader may honour Content-Length; mboxo and mboxrd readers
// never do, so a stale header there changes nothing.
bool short_body_refuses(MboxVariant variant) {
  return variant == MboxVariant::Auto || variant == MboxVariant::Mboxcl || variant == MboxVariant::Mboxcl2;
}

}  // namespace

// Reads a line such as "From a@b Thu Jan  1 00:01:05 1970". The time is taken as UTC, and anything
// that does not fit gives nullopt rather than an approximate date.
std::optional<int64_t> internaldate_from_postmark(std::string_view line) {
  if (!starts_with(line, "From ")) return std::nullopt;
  // The search starts at 5, just past "From ", so the first white space found ends the sender.
  const size_t sender_end = first_space(line, 5);
  if (sender_end == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> w = words(line.substr(sender_end));
  // The words are weekday, month, day, time and year. The weekday is not checked, and words after
  // the fifth, such as a zone offset, are ignored.
  if (w.size() < 5) return std::nullopt;
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  uint32_t month = 0;
  for (uint32_t m = 0; m < 12; ++m)
    if (core::ascii_iequals(w[1], kMonths[m])) month = m + 1;
  if (month == 0) return std::nullopt;
  auto day = core::parse_u64(w[2]);
  if (!day || *day < 1 || *day > 31) return std::nullopt;
  std::vector<std::string_view> hms;
  for (size_t start = 0;;) {
    size_t colon = w[3].find(':', start);
    hms.push_back(w[3].substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // "10:20" is accepted with zero seconds, while "10" and "10:20:30:40" are refused.
  if (hms.size() < 2 || hms.size() > 3) return std::nullopt;
  auto hour = core::parse_i64(hms[0]);
  auto minute = core::parse_i64(hms[1]);
  auto second = hms.size() == 3 ? core::parse_i64(hms[2]) : std::optional<int64_t>(0);
  // A second of 60 allows for a leap second. In the sum below, 23:59:60 comes to 86400, the same
  // as midnight of the following day.
  if (!hour || !minute || !second || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59 || *second < 0 ||
      *second > 60)
    return std::nullopt;
  auto year = core::parse_i64(w[4]);
  // Only four-digit years pass; a two-digit year would need a guess at the century.
  if (!year || *year < 1000 || *year > 9999) return std::nullopt;
  return days_from_civil(*year, month, static_cast<uint32_t>(*day)) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

// A message opens at a "From " line that follows a blank line or starts the file, and closes at
// the next such line or at the end of the file. Doubtful places are only recorded here; whether
// they matter is left to admit().
Scan scan_fd(int fd, MboxVariant variant) {
  Scan out;
  LineReader lines(fd);
  // The message being scanned. The offset is the first byte after its "From " line, and body_start
  // means nothing until headers_open is false.
  struct Open {
    uint64_t offset = 0;
    bool headers_open = true;
    uint64_t body_start = 0;
    std::optional<uint64_t> declared;
    std::optional<int64_t> date;
  };
  std::optional<Open> cur;
  // Starts as true so that a "From " on the first line of the file counts as a separator.
  bool prev_blank = true;
  uint64_t prev_len = 0;
  auto find = [&](Finding f) {
    // Findings past the limit are dropped, which bounds memory for a file full of them; the number
    // that admit() reports is bounded with them.
    if (out.findings.size() < kMaxFindings) out.findings.push_back(f);
  };
  // The argument is the offset of the next separator or of the end of the file. Does nothing when
  // no message is open, as in an empty file.
  auto close = [&](uint64_t end) {
    if (!cur) return;
    uint64_t length = end - cur->offset;
    // The blank line before a separator belongs to the separator, not the message. With the
    // message starting at 20, a one-byte blank line and the next separator at 100, the length is
    // 79. A message consisting of that blank line alone gets length 0.
    if (prev_blank) length = length > prev_len ? length - prev_len : 0;
    // Without the blank line that ends the headers, body_start was not set and there is no body to
    // measure.
    if (cur->declared && !cur->headers_open) {
      const uint64_t scanned = end - cur->body_start;
      const uint64_t declared = *cur->declared;
      // The scanned size still includes the blank line before the separator, one byte with LF or
      // two with CRLF, hence the slack of 2. With 100 declared, 102 passes and 103 is a finding.
      // Comparing first keeps the unsigned subtraction from wrapping.
      if (scanned > declared && scanned - declared > 2)
        find({Finding::Kind::LongBody, cur->offset, declared, scanned});
      // A body that ends well before its declared length is the same
      // ambiguity seen from the other side: a length-honouring reader runs on
      // into what the scan takes for the next message. Recorded only where it
      // refuses, so that it takes no place of a finding that does.
      else if (declared > scanned && declared - scanned > 2 && short_body_refuses(variant))
        find({Finding::Kind::ShortBody, cur->offset, declared, scanned});
    }
    out.records.push_back(Record{cur->offset, length, cur->date});
    cur.reset();
  };

  uint64_t pos = 0, len = 0;
  std::string_view kept;
  uint64_t end_of_file = 0;
  while (lines.next(pos, len, kept)) {
    end_of_file = pos + len;
    // A line holding just a carriage return and line feed is empty here too, and then prev_len is
    // 2.
    if (kept.empty()) {
      if (cur && cur->headers_open) {
        // The first blank line ends the headers, and the body begins right after it. Later blank
        // lines leave body_start alone.
        cur->headers_open = false;
        cur->body_start = pos + len;
      }
      prev_blank = true;
      prev_len = len;
      continue;
    }
    if (starts_with(kept, "From ")) {
      if (!prev_blank) {
        // The line is noted but does not split: the open message runs on through it.
        find({Finding::Kind::UnescapedFrom, pos, 0, 0});
      } else {
        // The previous message must be closed while prev_blank and prev_len still describe the
        // line before this separator.
        close(pos);
        if (out.records.size() >= kMaxMessages)
          throw MigrateError::source(fmt::format("mbox holds more than {} messages", kMaxMessages));
        Open m;
        m.offset = pos + len;
        // Bytes that are not UTF-8 are no white space and no digit: the date
        // reads the same from the raw line as from its lossy text.
        m.date = internaldate_from_postmark(kept);
        cur = m;
      }
    } else {
      if (quoted_from(kept)) find({Finding::Kind::EscapedFrom, pos, 0, 0});
      if (cur && cur->headers_open && kept.size() >= 15 && core::ascii_iequals(kept.substr(0, 15), "content-length:")) {
        std::string_view rest = kept.substr(15);
        // The last Content-Length header decides. Clearing first means that a later header with an
        // unreadable value also removes the earlier number.
        cur->declared.reset();
        if (core::valid_utf8(rest)) {
          auto v = core::parse_u64(core::trim_unicode_ws(rest));
          if (v) cur->declared = *v;
        }
      }
    }
    prev_blank = false;
  }
  close(end_of_file);
  return out;
}

namespace {

// Decides which findings stop an import. An escaped line is ambiguous only while the variant is
// unknown, a body longer than declared refuses under every variant, and allow lifts nothing but
// the unescaped "From " lines.
bool refuses(Finding::Kind kind, MboxVariant variant, bool allow) {
  switch (kind) {
    case Finding::Kind::EscapedFrom: return variant == MboxVariant::Auto;
    case Finding::Kind::UnescapedFrom: return !allow;
    case Finding::Kind::LongBody: return true;
    case Finding::Kind::ShortBody: return short_body_refuses(variant);
  }
  // Reached only by a value outside the enumeration, which then refuses.
  return true;
}

}  // namespace

std::string finding_text(const Finding& f) {
  switch (f.kind) {
    case Finding::Kind::EscapedFrom:
      return fmt::format(
          "byte {}: a line beginning `>From `. Under mboxo, mboxrd and mboxcl that `>` is an escape and the message "
          "said `From ` (mboxrd also takes one `>` off `>>From `, which mboxo and mboxcl keep); under mboxcl2 nothing "
          "is escaped and the message said `>From `. The file does not say which tool wrote it, so re-run naming the "
          "variant (mboxrd is the usual answer for qmail and getmail)",
          f.offset);
    case Finding::Kind::UnescapedFrom:
      return fmt::format(
          "byte {}: a line beginning `From ` that is not preceded by a blank line. It is either an unescaped line of a "
          "message body (splitting there would truncate that message) or a separator after a message that lost its "
          "trailing blank line (not splitting there would merge two messages). Nothing in the file distinguishes them",
          f.offset);
    case Finding::Kind::LongBody:
    case Finding::Kind::ShortBody:
      return fmt::format(
          "byte {}: the message declares Content-Length {} but scanning for the next `From ` line gives a body of {} "
          "bytes. A length-honouring reader and a scanning reader would produce different messages from this file",
          f.offset, f.declared, f.scanned);
  }
  return {};
}

// Gives nullopt when the file may be split, and otherwise the full text of the refusal. Findings
// that do not refuse under this variant are left out of both the count and the text.
std::optional<std::string> admit(const std::vector<Finding>& findings, MboxVariant variant, bool allow,
                                 std::string_view path) {
  std::vector<const Finding*> refusing;
  for (const Finding& f : findings)
    if (refuses(f.kind, variant, allow)) refusing.push_back(&f);
  if (refusing.empty()) return std::nullopt;
  // At most five findings are spelled out; the text still gives the number of all the refusing
  // ones.
  const size_t k = std::min<size_t>(refusing.size(), 5);
  std::string listed;
  for (size_t i = 0; i < k; ++i) listed += (i ? "; " : "") + finding_text(*refusing[i]);
  return fmt::format(
      "{}: this mbox cannot be split without guessing, and a wrong split silently corrupts messages, so it is "
      "refused. {} problem(s) found; first {}: {}",
      path, refusing.size(), k, listed);
}

// Takes one ">" off escaped lines across the whole message, headers included. ">>From " becomes
// ">From " under mboxrd but stays as it is under mboxo and mboxcl, which escape only a bare "From
// ". Auto shares the mboxrd branch, although under Auto an escaped line is a finding that refuses
// the file.
std::string unescape_body(std::string_view bytes, MboxVariant variant) {
  if (variant == MboxVariant::Mboxcl2) return std::string(bytes);
  const bool only_one = variant == MboxVariant::Mboxo || variant == MboxVariant::Mboxcl;
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t nl = bytes.find('\n', i);
    // The line keeps its line feed, so line endings are copied byte for byte and a last line
    // without one gains none.
    size_t end = nl == std::string_view::npos ? bytes.size() : nl + 1;
    std::string_view line = bytes.substr(i, end - i);
    const bool change = only_one ? starts_with(line, ">From ") : quoted_from(line);
    out.append(change ? line.substr(1) : line);
    i = end;
  }
  return out;
}

// Reads the header block only, up to the first empty line, so a "Status:" in the body sets
// nothing. Flags come out in the order they first appear, each once.
std::vector<std::string> flags_from_headers(std::string_view message) {
  std::vector<std::string> out;
  auto add = [&](const char* f) {
    if (std::find(out.begin(), out.end(), f) == out.end()) out.emplace_back(f);
  };
  size_t i = 0;
  while (i < message.size()) {
    size_t nl = message.find('\n', i);
    std::string_view line = message.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    i = nl == std::string_view::npos ? message.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    // A continuation line belongs to the header above it, so its text must not be taken for a
    // header of its own.
    if (line[0] == ' ' || line[0] == '\t') continue;
    if (line.size() >= 7 && core::ascii_iequals(line.substr(0, 7), "status:")) {
      for (char c : line.substr(7))
        if (c == 'R') add("\\Seen");
    } else if (line.size() >= 9 && core::ascii_iequals(line.substr(0, 9), "x-status:")) {
      for (char c : line.substr(9)) {
        if (c == 'A') add("\\Answered");
        // The letters differ from those in maildir names: here D means deleted and T means draft,
        // while there D is draft and T is deleted.
        if (c == 'D') add("\\Deleted");
        if (c == 'F') add("\\Flagged");
        if (c == 'T') add("\\Draft");
      }
    }
  }
  return out;
}

}  // namespace mbox

std::shared_ptr<MboxSource> MboxSource::open(std::string path, bool allow_unescaped_from, MboxVariant variant) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw MigrateError::config(fmt::format("mbox source {}: {}", path, os_error_text(errno)));
  // Kept in the source, because it later decides how folders are named and whether files are
  // opened through links. stat follows links, so the given path may itself be one.
  const bool is_file = S_ISREG(st.st_mode);
  // A pipe or a device is neither an mbox file nor a directory of them; it
  // is named as what it is, never opened.
  if (!is_file && !S_ISDIR(st.st_mode))
    throw MigrateError::config(
        fmt::format("mbox source {} is neither a file nor a directory (a pipe, socket or device)", path));
  return std::shared_ptr<MboxSource>(new MboxSource(std::move(path), allow_unescaped_from, variant, is_file));
}

std::vector<LocalFolder> MboxSource::folders() const {
  std::vector<LocalFolder> out;
  if (is_file_) {
    // A single file has no folder name of its own, so it is shown as INBOX, without a hierarchy
    // delimiter.
    out.push_back(LocalFolder{"INBOX", {}, std::nullopt});
    return out;
  }
  local::Fd dir(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw MigrateError::source(fmt::format("reading {}: {}", path_, os_error_text(errno)));
  std::vector<std::string> names;
  for (const std::string& raw : local::list_dir_fd(dir.get(), path_)) {
    if (raw.empty() || raw[0] == '.' || raw == "dovecot.index") continue;
    struct stat st {};
    // Links and subdirectories are left out, as are entries that vanished since the listing, so
    // only regular files directly in the directory become folders.
    if (::fstatat(dir.get(), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    names.push_back(core::utf8_lossy(raw));
  }
  std::sort(names.begin(), names.end());
  for (std::string& n : names) out.push_back(LocalFolder{std::move(n), {}, std::nullopt});
  return out;
}

std::vector<LocalMessage> MboxSource::messages(std::string_view folder) const {
  std::string file = path_;
  // For a single file the folder argument is not looked at. For a directory the name must be one
  // plain path component, which keeps the joined path inside that directory.
  if (!is_file_) {
    if (folder.empty() || folder == "." || folder == ".." ||
        folder.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
      throw MigrateError::config("refusing unusable mbox folder name " + core::quoted(folder));
    file = path_ + "/" + std::string(folder);
  }
  // The files of a directory were listed without following links, and are
  // opened the same way.
  const int flags = O_RDONLY | O_CLOEXEC | (is_file_ ? 0 : O_NOFOLLOW);
  mbox::Scan scan;
  {
    local::Fd fd(::open(file.c_str(), flags));
    if (!fd) throw MigrateError::source(fmt::format("opening {}: {}", file, os_error_text(errno)));
    scan = mbox::scan_fd(fd.get(), variant_);
  }
  // Judged before any message is built, so a refused file yields no partial list.
  if (auto refusal = mbox::admit(scan.findings, variant_, allow_unescaped_from_, file))
    throw MigrateError::config(*refusal);
  // Every length is checked before the first range is loaded, since each message is read into
  // memory whole.
  for (const mbox::Record& r : scan.records)
    if (r.length > mbox::kMaxMessageBytes)
      throw MigrateError::config(fmt::format(
          "{}: the message at byte {} is {} bytes, over the {}-byte limit. A single message that large is almost "
          "always a mis-split — a `From ` separator that was never recognised — so it is refused rather than "
          "imported as one enormous message",
          file, r.offset, r.length, mbox::kMaxMessageBytes));

  local::Fd fd(::open(file.c_str(), flags));
  if (!fd) throw MigrateError::source(fmt::format("opening {}: {}", file, os_error_text(errno)));
  auto shared_path = std::make_shared<const std::string>(file);
  std::vector<LocalMessage> out;
  out.reserve(scan.records.size());
  std::vector<uint64_t> hashes;  // the key's 48 bits, per message
  hashes.reserve(scan.records.size());
  std::string raw;
  for (const mbox::Record& r : scan.records) {
    if (auto err = local::read_exact_at(fd.get(), r.offset, r.length, raw))
      throw MigrateError::source(fmt::format("reading {}: {}", file, *err));
    // The key, flags and size all come from the unescaped bytes, while the locator describes the
    // raw range in the file. The size can therefore be smaller than the range.
    std::string bytes = mbox::unescape_body(raw, variant_);
    const std::string digest = store::BlobId::for_bytes(bytes).raw();
    uint64_t h = 0;
    // Packs the first six digest bytes with the first one highest, so that 00 00 00 00 01 02
    // becomes 258. Equal numbers mean equal hex digits in the key.
    for (size_t i = 0; i < 6; ++i) h = (h << 8) | static_cast<unsigned char>(digest[i]);
    hashes.push_back(h);
    LocalMessage m;
    m.internal_date = r.date;
    m.key = core::hex(digest.substr(0, 6));
    m.flags = mbox::flags_from_headers(bytes);
    m.locator = Locator{Locator::Kind::Range, shared_path, r.offset, r.length};
    m.size = bytes.size();
    out.push_back(std::move(m));
  }
  // Each key ends in how many earlier messages share its 12 digits: a
  // stable sort by the digits keeps equal ones in file order.
  std::vector<uint32_t> order(out.size());
  // Sorts indexes rather than messages, so the result itself stays in file order.
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return hashes[a] < hashes[b]; });
  for (size_t i = 0, n = 0; i < order.size(); ++i) {
    // Three messages with the same digits get the endings -0, -1 and -2, and the count starts
    // again at 0 for the next digits. As only earlier messages count, appending another copy to
    // the file leaves the existing keys unchanged.
    n = i > 0 && hashes[order[i]] == hashes[order[i - 1]] ? n + 1 : 0;
    out[order[i]].key += "-" + std::to_string(n);
  }
  return out;
}

std::string MboxSource::read(const LocalMessage& message) const {
  if (message.locator.kind != Locator::Kind::Range) throw MigrateError::config("mbox messages are byte ranges");
  const std::string& path = *message.locator.path;
  // Follows links under the same rule as the listing: only when the source is a single file named
  // by the user.
  local::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (is_file_ ? 0 : O_NOFOLLOW)));
  if (!fd) throw MigrateError::source(fmt::format("opening {}: {}", path, os_error_text(errno)));
  std::string raw;
  if (auto err = local::read_exact_at(fd.get(), message.locator.offset, message.locator.length, raw))
    throw MigrateError::source(fmt::format("reading {}: {}", path, *err));
  // Uses the same variant as messages(), so the text returned matches the key and size worked out
  // there as long as the file has not changed.
  return mbox::unescape_body(raw, variant_);
}

}  // namespace tolvin::migrate
