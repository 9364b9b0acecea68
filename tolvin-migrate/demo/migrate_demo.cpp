// The main job, end to end on one machine: a private dovecot on loopback
// holding a generated mailbox of a few hundred messages in several folders,
// a destination account in the default cell, and `tolvin-migrate run`
// copying and verifying it. The cell, the report and the findings stay in
// $TOLVIN_DATA_DIR.
//   migrate_demo PATH-TO-tolvin-migrate
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "migrate/dovecot.hpp"
#include "migrate/harness.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/migrate/imap_parser.hpp"

extern char** environ;

using namespace tolvin;
using namespace tolvin::migrate::testing;

namespace {

std::string body(std::mt19937& rng, size_t size, int n, const std::string& folder) {
  static const char* words[] = {"migration", "mailbox", "quarterly", "report", "meeting", "invoice", "draft",
                                "schedule", "project", "review", "budget", "travel", "notes", "agenda"};
  std::string s = fmt::format(
      "From: Colleague {} <colleague{}@legacy.example>\r\nTo: demo@demo.example\r\nSubject: {} {} #{}\r\n"
      "Date: Tue, 2 Jan 2024 10:{:02}:00 +0000\r\nMessage-ID: <demo-{}-{}@legacy.example>\r\n\r\n",
      n % 17, n % 17, folder, words[rng() % 14], n, n % 60, folder.size(), n);
  while (s.size() < size) {
    for (int w = 0; w < 10; ++w) s += std::string(words[rng() % 14]) + " ";
    s += "\r\n";
  }
  return s;
}

int run_migrate(const std::string& exe, const std::vector<std::string>& args, const std::string& input) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  if (rc != 0) {
    ::close(in[1]);
    std::fprintf(stderr, "demo: cannot start %s\n", exe.c_str());
    return 1;
  }
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: migrate_demo PATH-TO-tolvin-migrate\n");
    return 2;
  }
  std::random_device rd;
  const MailUser user{"demo", fmt::format("demo-{:08x}{:08x}", rd(), rd())};
  std::fprintf(stderr, "demo: starting a private dovecot on loopback\n");
  Dovecot server({user});

  struct Folder {
    std::string name;
    int count;
  };
  const std::vector<Folder> folders = {{"INBOX", 120},       {"Work", 60},    {"Work/Projects", 40},
                                       {"Sent", 40},         {"Archive", 30}, {"Junk", 10},
                                       {"Entw&APw-rfe", 10}};
  std::mt19937 rng(2024);
  int n = 0, total = 0;
  for (const Folder& f : folders) {
    if (f.name != "INBOX") server.create_mailbox(user, f.name);
    std::vector<Message> msgs;
    for (int i = 0; i < f.count; ++i, ++n) {
      std::vector<std::string> flags;
      if (i % 2 == 0) flags.push_back("\\Seen");
      if (i % 7 == 0) flags.push_back("\\Flagged");
      if (i % 11 == 0) flags.push_back("$Label1");
      const size_t size = 400 + (rng() % 20) * 1000 + (i % 25 == 0 ? 150000 : 0);
      msgs.push_back({flags, migrate::format_internaldate(1700000000 + n * 3571), body(rng, size, n, f.name)});
    }
    server.append(user, f.name, msgs);
    total += f.count;
  }
  std::fprintf(stderr, "demo: the source holds %d messages in %zu folders\n", total, folders.size());

  const std::string dest = "demo@demo.example";
  {
    fdb::Network network;
    admin::ProvisionRegistry registry(fdb::Database::open());
    std::string tenant;
    if (auto id = registry.tenant_id_by_name("demo"))
      tenant = *id;
    else
      tenant = registry.create_tenant("demo", "demo", "local").id;
    if (!registry.account_by_address(dest)) registry.create_account_full(tenant, "demo", "demo.example", "", "Demo", {}, 0);
  }

  // The report and the findings stay beside the cell.
  const char* data = std::getenv("TOLVIN_DATA_DIR");
  const char* home = std::getenv("HOME");
  const std::string dir = data && *data ? data : std::string(home ? home : ".") + "/.local/share/tolvin";
  const std::string report = dir + "/demo-report.json", findings = dir + "/demo-findings.jsonl";
  std::vector<std::string> args = {"run",      "--source-host", "127.0.0.1", "--source-port",
                                   std::to_string(server.imap_port()), "--no-tls", "--allow-plaintext",
                                   "--account", "demo:" + dest, "--rate", "0", "--report", report,
                                   "--findings", findings};
  std::fprintf(stderr, "demo: tolvin-migrate run ... --account demo:%s (secret on standard input)\n", dest.c_str());
  const int status = run_migrate(argv[1], args, user.password + "\n");
  std::fprintf(stderr, "demo: tolvin-migrate ended with status %d; the report is in %s, the findings in %s; "
                       "stopping dovecot\n",
               status, report.c_str(), findings.c_str());
  return status;
}
