#pragma once
// A snapshot of a cell's rows in a file, as the restore tool's stand-in reads
// it: for each row, the key's length (4 bytes big-endian), the key, the
// value's length and the value, in key order.
#include <cstdint>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace tolvin::test_support {

using SnapshotRows = std::map<std::string, std::string>;

inline void write_snapshot(const std::string& path, const SnapshotRows& rows) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  auto put = [&](const std::string& s) {
    const uint32_t n = static_cast<uint32_t>(s.size());
    const char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                         static_cast<char>(n)};
    f.write(len, 4);
    f.write(s.data(), static_cast<std::streamsize>(s.size()));
  };
  for (const auto& [k, v] : rows) {
    put(k);
    put(v);
  }
  if (!f) throw std::runtime_error("cannot write the snapshot " + path);
}

inline SnapshotRows read_snapshot(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("no snapshot " + path);
  SnapshotRows rows;
  auto get = [&](std::string& s) {
    unsigned char len[4];
    if (!f.read(reinterpret_cast<char*>(len), 4)) return false;
    const uint32_t n = uint32_t(len[0]) << 24 | uint32_t(len[1]) << 16 | uint32_t(len[2]) << 8 | len[3];
    s.resize(n);
    if (!f.read(s.data(), n)) throw std::runtime_error("truncated snapshot " + path);
    return true;
  };
  std::string k, v;
  while (get(k)) {
    if (!get(v)) throw std::runtime_error("truncated snapshot " + path);
    rows.emplace(k, v);
  }
  return rows;
}

// A key as the restore tool's -k option writes it (\xNN escapes) read back
// into bytes.
inline std::string unescape_key(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace tolvin::test_support
