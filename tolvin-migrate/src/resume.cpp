#include "tolvin/migrate/resume.hpp"

#include <set>

#include "tolvin/core/text.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/codec.hpp"
#include "tolvin/store/error.hpp"

namespace tolvin::migrate {
namespace resume {
namespace {

// The raw 32-byte SHA-256 of the bytes.
std::string sha256(std::string_view bytes) { return store::BlobId::for_bytes(bytes).raw(); }

}  // namespace

std::string hex16(uint64_t v) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<size_t>(i)] = digits[v & 15];
    v >>= 4;
  }
  return out;
}

std::string folder_hash(std::string_view job, std::string_view folder) {
  return core::hex(sha256(std::string(job) + '\0' + std::string(folder)).substr(0, 8));
}

std::string folder_prefix(std::string_view job, std::string_view folder, uint64_t uidvalidity) {
  return "m1:" + folder_hash(job, folder) + ":" + hex16(uidvalidity) + ":";
}

std::string token(std::string_view job, std::string_view folder, uint64_t uidvalidity, uint64_t uid) {
  return folder_prefix(job, folder, uidvalidity) + hex16(uid);
}

std::string folder_marks_prefix(std::string_view job, std::string_view folder) {
  return "m1:" + folder_hash(job, folder) + ":";
}

std::string verified_prefix(std::string_view job, std::string_view folder, uint64_t uidvalidity) {
  return "v1:" + folder_hash(job, folder) + ":" + hex16(uidvalidity) + ":";
}

std::string verified_token(std::string_view job, std::string_view folder, uint64_t uidvalidity, uint64_t uid,
                           std::string_view sha_hex) {
  return verified_prefix(job, folder, uidvalidity) + hex16(uid) + ":" + std::string(sha_hex);
}

namespace {

std::optional<uint64_t> hex_field(std::string_view s) {
  if (s.size() != 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

}  // namespace

std::optional<std::pair<uint64_t, std::string>> verified_of_token(std::string_view token) {
  // v1:<16>:<16>:<16>:<64>
  if (token.size() != 3 + 17 + 17 + 17 + 64 || !token.starts_with("v1:")) return std::nullopt;
  auto uid = hex_field(token.substr(37, 16));
  if (!uid || token[53] != ':') return std::nullopt;
  return std::make_pair(*uid, std::string(token.substr(54)));
}

std::optional<std::pair<uint64_t, uint64_t>> place_of_token(std::string_view token) {
  // m1:<16>:<16>:<16>
  if (token.size() != 53 || !token.starts_with("m1:") || token[19] != ':' || token[36] != ':') return std::nullopt;
  auto v = hex_field(token.substr(20, 16));
  auto uid = hex_field(token.substr(37, 16));
  if (!v || !uid) return std::nullopt;
  return std::make_pair(*v, *uid);
}

std::string marks_prefix_of_hash(std::string_view hash) { return "m1:" + std::string(hash) + ":"; }
std::string verified_prefix_of_hash(std::string_view hash) { return "v1:" + std::string(hash) + ":"; }

std::string folder_records_prefix(std::string_view job) {
  return "f1:" + core::hex(sha256(job).substr(0, 8)) + ":";
}

std::string folder_record(std::string_view job, std::string_view folder, bool pinned) {
  std::string out = folder_records_prefix(job) + folder_hash(job, folder) + (pinned ? ":p:" : ":c:");
  if (out.size() + 2 * folder.size() <= store::kMaxTokenBytes) out += core::hex(folder);
  return out;
}

std::optional<FolderRecord> folder_record_of(std::string_view token) {
  // f1:<16>:<16>:<c|p>:<hex>
  if (token.size() < 39 || !token.starts_with("f1:") || token[19] != ':' || token[36] != ':' || token[38] != ':')
    return std::nullopt;
  if (!hex_field(token.substr(3, 16)) || !hex_field(token.substr(20, 16))) return std::nullopt;
  if (token[37] != 'c' && token[37] != 'p') return std::nullopt;
  FolderRecord r;
  r.folder_hash = std::string(token.substr(20, 16));
  r.pinned = token[37] == 'p';
  std::string_view hex = token.substr(39);
  if (!hex.empty()) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string name;
    for (size_t i = 0; i < hex.size(); i += 2) {
      int v = 0;
      for (char c : hex.substr(i, 2)) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else return std::nullopt;
        v = v * 16 + d;
      }
      name.push_back(static_cast<char>(v));
    }
    r.name = std::move(name);
  }
  return r;
}

std::string local_folder_prefix(std::string_view job, std::string_view folder) {
  return "l1:" + folder_hash(job, folder) + ":";
}

std::string local_token(std::string_view job, std::string_view folder, std::string_view message_key) {
  return local_folder_prefix(job, folder) + core::hex(sha256(message_key).substr(0, 16));
}

std::optional<uint64_t> uid_of_token(std::string_view token) {
  size_t colon = token.rfind(':');
  std::string_view field = colon == std::string_view::npos ? token : token.substr(colon + 1);
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : field) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (v > (UINT64_MAX >> 4)) return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

}  // namespace resume

namespace {

bool is_recent(std::string_view f) { return f.size() == 7 && core::ascii_iequals(f, "\\Recent"); }

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Whitespace or a control character anywhere (an undecodable byte counts as
// neither; the store's own check has the last word on it).
bool has_blank_or_control(std::string_view f) {
  for (size_t i = 0; i < f.size();) {
    char32_t cp = 0;
    size_t n = core::utf8_next(f, i, &cp);
    if (n == 0) {
      ++i;
      continue;
    }
    if (core::is_white_space(cp) || is_control(cp)) return true;
    i += n;
  }
  return false;
}

bool store_accepts(const std::string& f) {
  try {
    store::validate_flags({f});
    return true;
  } catch (const store::StoreError&) {
    return false;
  }
}

}  // namespace

SplitFlags storable_flags(const std::vector<std::string>& flags) {
  SplitFlags out;
  for (const std::string& f : flags) {
    if (is_recent(f)) continue;
    if (f.empty() || f.size() > 64 || has_blank_or_control(f) || out.storable.size() >= 64) {
      out.unstorable.push_back(f);
      continue;
    }
    bool repeat = false;
    for (const auto& s : out.storable)
      if (s == f) repeat = true;
    if (repeat) continue;
    // Whatever is kept here must pass the store's flag check, or the append
    // of the message would fail and with it the whole folder.
    if (!store_accepts(f)) {
      out.unstorable.push_back(f);
      continue;
    }
    out.storable.push_back(f);
  }
  return out;
}

namespace {

std::set<std::string> normalised(const std::vector<std::string>& flags) {
  std::set<std::string> out;
  for (const std::string& f : flags) {
    if (is_recent(f)) continue;
    if (!f.empty() && f.front() == '\\') {
      out.insert(core::ascii_lower(f));
    } else {
      out.insert(f);
    }
  }
  return out;
}

}  // namespace

bool flags_equal(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return normalised(a) == normalised(b);
}

}  // namespace tolvin::migrate
