#pragma once
// A private dnsmasq on a loopback address, port 53, answering only from its
// command line; killed with the fixture, or with the test process if it dies.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tools.hpp"

namespace tolvin::admin::testing {

class Dnsmasq {
 public:
  Dnsmasq(std::string address, const std::vector<std::string>& records) : address_(std::move(address)) {
    std::vector<std::string> args = {"/usr/sbin/dnsmasq", "--no-daemon",     "--port=53",
                                     "--listen-address=" + address_, "--bind-interfaces", "--no-resolv",
                                     "--no-hosts",        "--conf-file=/dev/null", "--user=root",
                                     "--local=/example.test/", "--pid-file="};
    args.insert(args.end(), records.begin(), records.end());
    test_support::require_file(args[0]);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Dnsmasq() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  const std::string& address() const { return address_; }
  // False once the server has exited (bad flags, address in use).
  bool running() { return waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace tolvin::admin::testing
