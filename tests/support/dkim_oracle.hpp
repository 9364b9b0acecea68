#pragma once
// Independent checks of DKIM signatures and keys: python3-dkim for the
// signature, the openssl command for keys.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child.hpp"
#include "temp_dir.hpp"

namespace tolvin::test_support {

// The verifier script beside this header.
inline std::string dkim_verify_script() {
  return (std::filesystem::path(__FILE__).parent_path() / "dkim_verify.py").string();
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

inline std::string read_bytes(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot read " + path);
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

struct DkimVerdict {
  bool pass = false;
  std::string detail;  // the verifier's output
};

// python3-dkim's verdict on a signed message, given the key record text.
inline DkimVerdict dkim_verify_with_key(const std::string& message, const std::string& txt) {
  TempDir dir;
  write_bytes(dir / "msg", message);
  write_bytes(dir / "txt", txt);
  auto r = run_to_end({"/usr/bin/python3", dkim_verify_script(), dir / "msg", "key", dir / "txt"});
  return {r.status == 0 && r.out.rfind("pass", 0) == 0, r.out + r.err};
}

// The same with the key record looked up in DNS at server (port 53).
inline DkimVerdict dkim_verify_with_dns(const std::string& message, const std::string& server) {
  TempDir dir;
  write_bytes(dir / "msg", message);
  auto r = run_to_end({"/usr/bin/python3", dkim_verify_script(), dir / "msg", "dns", server});
  return {r.status == 0 && r.out.rfind("pass", 0) == 0, r.out + r.err};
}

// Runs the openssl command; throws when it fails.
inline std::string openssl(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  if (!input.empty()) o.stdin_data = input;
  auto r = run_to_end(argv, o);
  if (r.status != 0) throw std::runtime_error("openssl failed: " + r.err);
  return r.out;
}

}  // namespace tolvin::test_support
