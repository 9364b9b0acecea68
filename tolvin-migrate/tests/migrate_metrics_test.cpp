// The metrics endpoint in this process: any request gets the eight counters
// in a form promtool accepts, and they count what the copy and the
// verification did.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>

#include "migration_fixture.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/migrate/metrics_server.hpp"
#include "tolvin/programs/migrate_main.hpp"

namespace tolvin::migrate {
namespace {

using namespace testing;

// One exchange on a fresh connection: the request bytes, then everything the
// server sends until it closes.
std::string exchange(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // The socket is closed before the throw, so a failed connection leaks no descriptor.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot reach the metrics endpoint");
  }
  // MSG_NOSIGNAL keeps a server that has already closed from killing the test with SIGPIPE. The
  // result is dropped because the tests judge the reply.
  if (!request.empty()) (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  // recv returns 0 once the server closes, which is what ends the loop. A server that kept the
  // connection open would block the test here.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Turns a response into counter name and value: headers are cut at the blank line, # lines are
// skipped, and the rest splits at its first space, so "x_total 3" becomes x_total = 3. The body
// must end in a newline, since the next position is taken from the one just found.
std::map<std::string, uint64_t> values(const std::string& response) {
  std::map<std::string, uint64_t> out;
  std::string body = response.substr(response.find("\r\n\r\n") + 4);
  for (size_t pos = 0; pos < body.size();) {
    size_t lf = body.find('\n', pos);
    std::string line = body.substr(pos, lf - pos);
    pos = lf + 1;
    if (line.empty() || line[0] == '#') continue;
    out[line.substr(0, line.find(' '))] = std::stoull(line.substr(line.find(' ') + 1));
  }
  return out;
}

class MetricsEndpoint : public MigrationTest {};

TEST_F(MetricsEndpoint, ScrapesPassPromtoolAndCountTheRun) {
  // The capture has to exist before the endpoint starts: port 0 lets the kernel choose, and the
  // log line caught here is where the test learns the real port.
  log::Capture events;
  metrics::start_metrics(programs::migrate_main::metrics_address(
      programs::migrate_main::command_line().parse({"run", "--metrics-addr", "127.0.0.1:0"})));
  std::string addr;
  // Waits at most 500 times 10 ms, about five seconds, for that line to appear.
  for (int i = 0; i < 500 && addr.empty(); ++i) {
    for (const auto& e : events.with_message("migration metrics exporter listening"))
      if (const std::string* v = e.value_of("addr")) addr = *v;
    if (addr.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  // The prefix asserted above is ten characters long, so the port begins at offset 10.
  const uint16_t port = static_cast<uint16_t>(std::stoi(addr.substr(10)));

  // This first scrape is also the baseline: the counts below are compared as differences from it,
  // so they need not start at zero.
  const std::string before = exchange(port, "GET /anything HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string head = before.substr(0, before.find("\r\n\r\n") + 4);
  const std::string body = before.substr(head.size());
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
  // Three lines for each of the eight counters.
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 24);
  // Not HTTP at all: the same answer.
  EXPECT_EQ(values(exchange(port, "hello\r\n")), values(before));

  const MailUser& user = source_user(11);
  const std::string dest = account("met");
  // One body is small and the other is just above kInline, so a body on either side of that limit
  // is counted.
  put(server(), user, "INBOX", {{{"\\Seen"}, imap_date(1600000000), body_of_size(500, 1)},
                                {{}, imap_date(1600000001), body_of_size(kInline + 5, 2)}});
  AccountOutcome out = account_task(*migrator(MigrateOptions{}), AccountJob{source(user), dest}, true, true);
  ASSERT_EQ(out.report.error, "");
  const std::string after = exchange(port, "GET /metrics HTTP/1.0\r\n\r\n");
  write_file(dir_.path() + "/scrape.txt", after.substr(after.find("\r\n\r\n") + 4));
  RunResult check = run_command({"sh", "-c", "promtool check metrics < " + dir_.path() + "/scrape.txt"});
  EXPECT_EQ(check.status, 0) << check.output;

  auto b = values(before), a = values(after);
  EXPECT_EQ(a["tolvin_migrate_messages_imported_total"] - b["tolvin_migrate_messages_imported_total"],
            out.report.migrated);
  EXPECT_EQ(a["tolvin_migrate_bytes_imported_total"] - b["tolvin_migrate_bytes_imported_total"], out.report.bytes);
  EXPECT_EQ(a["tolvin_migrate_messages_verified_total"] - b["tolvin_migrate_messages_verified_total"],
            out.report.verified);
  // Two messages, each body fetched once by the copy and once more by the verification.
  EXPECT_EQ(a["tolvin_migrate_source_body_fetches_total"] - b["tolvin_migrate_source_body_fetches_total"], 4u);
  EXPECT_EQ(a["tolvin_migrate_accounts_migrated_total"] - b["tolvin_migrate_accounts_migrated_total"], 1u);
  EXPECT_EQ(a["tolvin_migrate_accounts_verified_total"] - b["tolvin_migrate_accounts_verified_total"], 1u);
  EXPECT_EQ(a["tolvin_migrate_discrepancies_total"] - b["tolvin_migrate_discrepancies_total"], 0u);
  // Fixes the absolute number, so the comparisons with the report above cannot pass as zero
  // against zero.
  EXPECT_EQ(out.report.migrated, 2u);
}

}  // namespace
}  // namespace tolvin::migrate
