#pragma once
// File reading for the on-disk imports of calendars, contacts and scripts:
// operating-system errors as their own text.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "tolvin/core/text.hpp"

namespace tolvin::migrate::ondisk {

inline std::string os_text(int err) { return std::strerror(err); }

// The path as it displays: bytes that are not UTF-8 become U+FFFD.
inline std::string display(const std::filesystem::path& p) { return core::utf8_lossy(p.native()); }

// The file's whole content, or the errno of the failure.
inline std::optional<std::string> read_whole(const std::filesystem::path& p, int& err) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Whether the code point may appear in a stored name: no control character.
inline bool name_char_ok(char32_t cp) { return cp >= 0x20 && !(cp >= 0x7F && cp <= 0x9F); }

// The name rules the DAV resources and the Sieve scripts share: 1 to max
// bytes of UTF-8, no control character, no "/" or "\", no white space at
// either end.
inline bool plain_name_ok(std::string_view name, size_t max) {
  if (name.empty() || name.size() > max) return false;
  for (size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    const size_t len = core::utf8_next(name, i, &cp);
    if (len == 0) return false;
    if (!name_char_ok(cp) || cp == '/' || cp == '\\') return false;
    i += len;
  }
  return core::trim_unicode_ws(name).size() == name.size();
}

}  // namespace tolvin::migrate::ondisk
