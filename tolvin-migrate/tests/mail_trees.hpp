#pragma once
// Python's mailbox module as a second reader and writer of on-disk mail
// (tools/mail_trees.py), for the source and the import tests.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "child.hpp"

namespace tolvin::migrate::testing {

inline std::string mail_trees(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/python3",
                                (std::filesystem::path(__FILE__).parent_path() / "tools" / "mail_trees.py").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = test_support::run_to_end(argv);
  if (r.status != 0) throw std::runtime_error("mail_trees.py failed: " + r.err);
  return r.out;
}

inline std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    if (nl == std::string::npos) nl = text.size();
    if (nl > i) out.push_back(nlohmann::json::parse(text.substr(i, nl - i)));
    i = nl + 1;
  }
  return out;
}

// Bytes as the code points 0 to 255 (the script writes them back as latin-1),
// so that any body fits in a JSON text.
inline std::string latin1(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace tolvin::migrate::testing
