#pragma once
// A DNS server for DS lookups (ds_dns.py beside this header) on a free
// loopback address, port 53, with the DS records a test sets at any time and
// names that answer SERVFAIL, REFUSED, nothing, or TC=1 over UDP.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "child.hpp"
#include "temp_dir.hpp"

namespace tolvin::test_support {

class DsServer {
 public:
  // Addresses 127.0.<subnet>.2 .. 251, picked by process id.
  explicit DsServer(int subnet) {
    records_ = dir_.path() + "/records";
    std::ofstream(records_).flush();
    const std::string script = (std::filesystem::path(__FILE__).parent_path() / "ds_dns.py").string();
    for (int i = 0; i < 40 && !child_; ++i) {
      const std::string addr = "127.0." + std::to_string(subnet) + "." + std::to_string(2 + (getpid() + i * 7) % 250);
      ChildOptions o;
      o.capture_stdout = true;
      auto c = std::make_unique<Child>("/usr/bin/python3", std::vector<std::string>{script, addr, records_}, o);
      std::string line;
      if (c->read_line(line) && line == "ready") {
        child_ = std::move(c);
        address_ = addr;
      }
    }
    if (!child_) throw std::runtime_error("the DS server did not start");
  }

  const std::string& address() const { return address_; }

  // The DS records (record data in hex) served for a name from now on.
  void set(const std::string& name, const std::vector<std::string>& hex_rdata) {
    served_[name] = hex_rdata;
    const std::string tmp = records_ + ".tmp";
    {
      std::ofstream f(tmp);
      for (const auto& [n, list] : served_)
        for (const auto& h : list) f << n << '\t' << h << '\n';
    }
    std::filesystem::rename(tmp, records_);
  }

 private:
  TempDir dir_;
  std::string records_;
  std::string address_;
  std::map<std::string, std::vector<std::string>> served_;
  std::unique_ptr<Child> child_;
};

}  // namespace tolvin::test_support
