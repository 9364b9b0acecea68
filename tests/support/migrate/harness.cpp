/*
 * Gives tests their surroundings: scratch folders, child processes, environment overrides, a port
 * number and certificates. The pieces build on each other: run_command captures a child's output
 * in a file inside a TempDir, run_checked turns a bad status into an exception, and the
 * certificate helpers go through run_checked for each openssl step. TestPki::shared sits on top
 * and keeps its generated files in a folder that lives until the process exits. A program that
 * cannot be started is reported by run_command in its RunResult, not by an exception.
 */
#include "migrate/harness.hpp"
#include "tools.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tolvin::migrate::testing {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  std::string templ = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so it needs the writable buffer of templ, which
  // afterwards holds the real folder name.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed for " + templ);
  path_ = templ;
  // mkdtemp creates the folder with mode 0700, which would keep other users out.
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the process.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

RunResult run_command(const std::vector<std::string>& argv) {
  TempDir dir("tolvin-run");
  fs::path out = dir / "output";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child applies these actions in the order they are added. Descriptor 1 must already be the
  // file when it is duplicated onto 2, so that both streams share one offset and do not overwrite
  // each other. A file, unlike a pipe, cannot fill up and block the child while the parent sits in
  // waitpid.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // The casts only satisfy the signature of posix_spawnp. The pointers stay valid because argv
  // outlives the call, and argv must hold at least the program name.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  RunResult result;
  if (rc != 0) {
    // posix_spawnp returns the error number instead of setting errno. Only ENOENT leads to the
    // tool lookup; in each of these cases the status keeps its initial -1.
    const test_support::ExternalTool* tool = rc == ENOENT ? test_support::known_tool(argv[0]) : nullptr;
    result.output = tool != nullptr ? test_support::missing_tool_line(*tool) : "cannot start " + argv[0];
    return result;
  }
  int status = 0;
  // A signal can interrupt the wait. Without the retry the output would be read while the child is
  // still writing it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit code of 3 gives 3, while a child killed by a signal gives -1, the same value as one
  // that never started.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.output = read_file(out);
  return result;
}

std::string run_checked(const std::vector<std::string>& argv) {
  RunResult r = run_command(argv);
  if (r.status != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw std::runtime_error("command failed (" + std::to_string(r.status) + "): " + cmd + "\n" + r.output);
  }
  return r.output;
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The value is copied before the change below, since setenv may invalidate the pointer from
  // getenv. An unset variable leaves old_ empty and is unset again later; a variable set to an
  // empty string is restored as such.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

EnvGuard::~EnvGuard() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname reads the choice back. The socket is closed
  // before returning, so the number is not reserved for the caller.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A path that cannot be opened gives an empty string, not an exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

namespace {

void make_ca(const fs::path& dir, const std::string& name, const std::string& cn) {
  run_checked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", (dir / (name + ".key")).string(), "-out", (dir / (name + ".pem")).string(), "-subj",
               "/CN=" + cn, "-days", "3", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
               "keyUsage=critical,keyCertSign,cRLSign"});
}

void make_leaf(const fs::path& dir, const std::string& ca, const std::string& name, const std::string& cn,
               const std::string& san) {
  fs::path key = dir / (name + ".key"), csr = dir / (name + ".csr"), ext = dir / (name + ".ext");
  run_checked({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               key.string(), "-out", csr.string(), "-subj", "/CN=" + cn});
  write_file(ext, "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  // The serial is the process id with a 1 appended, so pid 4242 gives 42421, and openssl needs no
  // serial file beside the CA. The CA's .pem and .key must already be in dir.
  run_checked({"openssl", "x509", "-req", "-in", csr.string(), "-CA", (dir / (ca + ".pem")).string(), "-CAkey",
               (dir / (ca + ".key")).string(), "-set_serial", std::to_string(::getpid()) + "1", "-out",
               (dir / (name + ".pem")).string(), "-days", "2", "-extfile", ext.string()});
}

}  // namespace

const TestPki& TestPki::shared() {
  // Constructed before pki and so destroyed after it. The lambda below runs once, even when
  // several threads make the first call together; if it throws, the next call runs it again in the
  // same folder.
  static TempDir dir("tolvin-pki");
  static const TestPki pki = [] {
    const fs::path& d = dir.path();
    make_ca(d, "ca", "tolvin test CA");
    make_ca(d, "other-ca", "tolvin unrelated CA");
    make_leaf(d, "ca", "server", "localhost", "DNS:localhost,IP:127.0.0.1");
    make_leaf(d, "ca", "other-name", "other.example", "DNS:other.example");
    // Mode 0644 lets a server running as another user read these files, private keys included. The
    // CA keys are left as openssl wrote them.
    for (const char* f : {"ca.pem", "other-ca.pem", "server.pem", "server.key", "other-name.pem", "other-name.key"})
      fs::permissions(d / f, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read);
    TestPki p;
    p.ca = d / "ca.pem";
    p.other_ca = d / "other-ca.pem";
    p.server_cert = d / "server.pem";
    p.server_key = d / "server.key";
    p.other_name_cert = d / "other-name.pem";
    p.other_name_key = d / "other-name.key";
    return p;
  }();
  return pki;
}

}  // namespace tolvin::migrate::testing
