#pragma once
// Answers of dnspython (dns_wire_oracle.py beside this header) for record
// data: canonical wire forms, key tags and DS records, asked in one batch.
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "child.hpp"

namespace tolvin::test_support {

// One answer line per request line ("rdata\tTYPE\tTEXT", "keytag\tOWNER\tTEXT",
// "ds\tOWNER\tTEXT"); a refused request answers "ERR ...".
inline std::vector<std::string> dnspython(const std::vector<std::string>& requests) {
  std::string input;
  for (const auto& r : requests) {
    if (r.find('\n') != std::string::npos) throw std::invalid_argument("a request is one line");
    input += r + "\n";
  }
  RunOptions o;
  o.stdin_data = input;
  const std::string script = (std::filesystem::path(__FILE__).parent_path() / "dns_wire_oracle.py").string();
  RunResult r = run_to_end({"/usr/bin/python3", script}, o);
  if (r.status != 0) throw std::runtime_error("dns_wire_oracle.py failed: " + r.err);
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) out.push_back(line);
  if (out.size() != requests.size()) throw std::runtime_error("dns_wire_oracle.py answered " + r.out + r.err);
  return out;
}

}  // namespace tolvin::test_support
