// Report ingest over hostile and odd mail: the peak memory and time of the
// three ingest programs over mailboxes of one message each, shaped as
// outside senders can shape them (header fields by the million, before the
// report or inside one part; parts by the hundred thousand; multiparts and
// embedded messages nested deep; a feedback report of a million fields; a
// message just within the header limits), and the time of TLS-RPT reports
// of 25,000 to 200,000 failure rows in one policy (and 100,000 over 100
// policies), with the ratio of each doubling. With --before, another
// build's programs run over the same cell in the same rounds, interleaved.
//
//   report_shapes_bench --bin DIR [--before DIR] [--rounds R] [--only memory|tls]
//
// Each program is started from a small process of this binary (--run), so
// that its peak resident set is its own: a process's peak counts the memory
// of the one it was started from.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "child.hpp"
#include "report_mail.hpp"
#include "temp_dir.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/store.hpp"

// Puts shaped messages into one embedded cell with a folder object store, then measures ingest
// programs that open the same cell in processes of their own. Each measurement passes through two
// processes: Bench::run starts this binary again with --run, run_one starts the program and prints
// one line of numbers, and Bench::run parses that line together with the program's standard error.
// main fills the mailboxes of a section before its timed rounds begin, collects an Outcome for
// each run under its build's name, and prints the median time and highest peak.
extern char** environ;

namespace {

namespace rm = tolvin::test_support::reports;
using Clock = std::chrono::steady_clock;

// --run OUT PROGRAM ARGS...: runs the program with its standard error into
// OUT, and prints its exit status, peak resident set (KiB) and seconds.
int run_one(int argc, char** argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // run_one prints its numbers on the standard output the program would inherit, and Bench::run
  // parses them from the start of it, so the program's own output must go elsewhere.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // argv[0] is OUT here, since main passes argv + 2. O_TRUNC matters because Bench::run uses the
  // same path for every run and would otherwise find text of an earlier one.
  posix_spawn_file_actions_addopen(&fa, 2, argv[0], O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const auto t0 = Clock::now();
  pid_t pid = -1;
  // argv + 1 makes the program's path its own argv[0]. A failed start prints nothing, which
  // Bench::run notices as a line it cannot parse.
  if (posix_spawn(&pid, argv[1], &fa, nullptr, argv + 1, environ) != 0) return 1;
  int status = 0;
  struct rusage ru {};
  // wait4 rather than waitpid, because it also fills in the resource usage of this one child;
  // Linux gives ru_maxrss in KiB.
  wait4(pid, &status, 0, &ru);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // A death by signal is reported as the shell does it: signal 9 gives 128 + 9 = 137.
  std::printf("%d %ld %.4f\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ru.ru_maxrss, secs);
  (void)argc;
  return 0;
}

// The temporary stream is destroyed at the end of the statement, so the text is written out and
// the file closed before the function returns.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A file that cannot be opened yields an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ostringstream s;
  s << std::ifstream(path, std::ios::binary).rdbuf();
  return s.str();
}

// Each line is 8 bytes, so 6,400,000 of them make 51,200,000 bytes. No blank line ends the block,
// so whatever the caller appends continues the same header.
std::string header_lines(size_t n) {
  std::string s;
  s.reserve(n * 8);
  for (size_t i = 0; i < n; ++i) s += "X-H: v\r\n";
  return s;
}

std::string dmarc_report(const std::string& id) {
  rm::DmarcDoc doc{.report_id = id};
  for (int i = 0; i < 20; ++i) doc.rows.push_back({.source_ip = "198.51.100." + std::to_string(i), .count = 1});
  return rm::gzip(rm::dmarc_xml(doc));
}

// A DMARC report mail, with in_part put in front of its attachment's
// Content-Type line.
std::string report_mail(const std::string& id, const std::string& in_part = "") {
  std::string m = rm::message({{"application/gzip", id + ".xml.gz", dmarc_report(id)}});
  // Text inserted here joins the header of the part, not that of the message. It depends on
  // rm::message writing exactly this line: if it is not found, insert throws std::out_of_range.
  if (!in_part.empty()) m.insert(m.find("Content-Type: application/gzip"), in_part);
  return m;
}

// Each filler part takes 10 bytes: the boundary line, a blank line that ends an empty header, and
// a one-letter body. The report comes last, so it lies behind all of them.
std::string many_parts(size_t n) {
  std::string m = "From: r@provider.example\r\nTo: rua@acme.example\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
  m.reserve(n * 12);
  for (size_t i = 0; i < n; ++i) m += "--b\r\n\r\nx\r\n";
  return m + "--b\r\nContent-Type: application/gzip; name=\"r.xml.gz\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         rm::base64(dmarc_report("parts")) + "\r\n--b--\r\n";
}

// Each level opens its boundary and starts a first part, whose header is the Content-Type line of
// the next level: n0 holds n1, which holds n2, and so on. No closing boundary is written, so all
// the levels end only where the message does.
std::string nested_multiparts(size_t depth) {
  std::string m = "From: r@provider.example\r\nTo: rua@acme.example\r\nSubject: deep\r\nMIME-Version: 1.0\r\n";
  for (size_t i = 0; i < depth; ++i)
    m += fmt::format("Content-Type: multipart/mixed; boundary=\"n{}\"\r\n\r\n--n{}\r\n", i, i);
  return m + "Content-Type: application/gzip; name=\"r.xml.gz\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         rm::base64(dmarc_report("deep")) + "\r\n";
}

// The blank line ends one header and the From line starts that of the embedded message, which the
// next round's Content-Type then continues. A level adds 51 bytes, so 20,000 of them come to about
// 1 MB.
std::string nested_messages(size_t depth) {
  std::string m = "From: r@provider.example\r\nTo: rua@acme.example\r\nSubject: deep\r\nMIME-Version: 1.0\r\n";
  for (size_t i = 0; i < depth; ++i) m += "Content-Type: message/rfc822\r\n\r\nFrom: x@y.example\r\n";
  return m + "\r\nbody\r\n";
}

// The fields follow the blank line after the part's Content-Type, so they are the body of that
// part and not header lines of the mail.
std::string feedback_fields(size_t n) {
  std::string fields = "Feedback-Type: abuse\r\nReported-Domain: acme.example\r\n";
  fields.reserve(n * 10);
  for (size_t i = 0; i < n; ++i) fields += "X-F: v\r\n";
  return "From: fbl@provider.example\r\nTo: abuse@acme.example\r\nSubject: complaint\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/report; report-type=feedback-report; boundary=\"b\"\r\n\r\n--b\r\n"
         "Content-Type: message/feedback-report\r\n\r\n" +
         fields + "\r\n--b--\r\n";
}

// Just within the limits: 9,000 header lines and 9,000 parts.
std::string within_limits() {
  std::string parts;
  for (int i = 0; i < 9'000; ++i) parts += "--b\r\n\r\nx\r\n";
  // Four more fields follow the filler, so the message's own header has 8,994 lines. With the
  // report's part, the parts come to 9,001.
  std::string m = header_lines(8'990) + "From: r@provider.example\r\nSubject: near\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n" + parts;
  return m + "--b\r\nContent-Type: application/gzip; name=\"r.xml.gz\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         rm::base64(dmarc_report("near")) + "\r\n--b--\r\n";
}

// Rows are shared out by whole division, so policies must not be 0 and should divide rows: 100,000
// over 100 gives 1,000 each. Within a policy each row names a different receiving_mx, while the
// sending addresses repeat after 250; the numbering starts again in the next policy. The report id
// carries both numbers, which keeps reports of equal row count apart.
std::string tls_mail(size_t rows, size_t policies) {
  rm::TlsDoc doc{.report_id = fmt::format("tls-{}-{}", rows, policies)};
  for (size_t p = 0; p < policies; ++p) {
    rm::TlsPolicyBlock block{.domain = "acme.example", .success = 1, .failure = rows / policies};
    for (size_t i = 0; i < rows / policies; ++i)
      block.failures.push_back({.sending_mta_ip = "198.51.100." + std::to_string(i % 250),
                                .receiving_mx = "mx" + std::to_string(i) + ".acme.example"});
    doc.policies.push_back(std::move(block));
  }
  return rm::message({{"application/tlsrpt+gzip", "r.json.gz", rm::gzip(rm::tls_json(doc))}});
}

// One message in a mailbox of its own, with the programs to run over it; bytes is the size of the
// whole mail as appended, which the memory bound is computed from.
struct Shape {
  std::string name;
  std::string mailbox;
  size_t bytes = 0;
  std::vector<std::string> programs;
};

// What one run gave: the first three fields come from run_one's line, the last from the program's
// standard error.
struct Outcome {
  int status = -1;
  long kib = 0;
  double secs = 0;
  std::string what;  // the closing line, or the reason the message was not read
};

// Owns the cell, the object store and the single account that the programs read. Messages go in
// through add, and run then measures one program over one mailbox; the handles here stay open
// meanwhile.
class Bench {
 public:
  Bench() {
    const std::string cell = dir_ / "cell";
    write_file(dir_ / "fdb.cluster", "embedded:" + cell);
    // These must name the same cell, folder and bucket as the handles opened below, or the
    // programs would look for the messages somewhere else.
    env_ = {{"FDB_CLUSTER_FILE", dir_ / "fdb.cluster"},
            {"TOLVIN_DATA_DIR", dir_ / "data"},
            {"TOLVIN_S3_ENDPOINT", "file://" + (dir_ / "blobs")},
            {"TOLVIN_S3_BUCKET", "bench"},
            {"NO_COLOR", "1"}};
    db_ = tolvin::fdb::Database::open_embedded(cell);
    tolvin::store::BlobConfig blobs;
    blobs.endpoint = "file://" + (dir_ / "blobs");
    blobs.bucket = "bench";
    store_.emplace(*db_, tolvin::store::BlobStore::connect(blobs));
    // With an inline limit of 0 the bodies go to the object store, so a run's time and memory
    // include fetching the message from the folder.
    store_->with_inline_max(0);
    store_->blob()->ensure_bucket();
    tolvin::admin::ProvisionRegistry registry(*db_);
    tenant_ = registry.create_tenant("acme", "plan", "cell").id;
    account_ = registry.create_account_full(tenant_, "rua", "acme.example", "", "", {}, 0).address;
  }

  // Returns the size so that a table row can append its message and record the size in one
  // expression.
  size_t add(const std::string& mailbox, const std::string& body) {
    store_->append_message(tenant_, account_, mailbox, body, {});
    return body.size();
  }

  Outcome run(const std::string& bin, const std::string& program, const std::string& mailbox) {
    const std::string err = dir_ / "stderr.txt";
    const std::vector<std::string> argv = {"/proc/self/exe", "--run", err, bin + "/" + program, "--address",
                                           account_, "--domain", "acme.example", "--mailbox", mailbox};
    tolvin::test_support::RunOptions o;
    o.env = env_;
    o.timeout = std::chrono::minutes(10);
    const auto r = tolvin::test_support::run_to_end(argv, o);
    Outcome out;
    // Fewer than three numbers means that the runner ended without printing its line, for instance
    // because the program could not be started.
    if (std::sscanf(r.out.c_str(), "%d %ld %lf", &out.status, &out.kib, &out.secs) != 3)
      throw std::runtime_error("the runner said: " + r.out + r.err);
    const std::string text = read_file(err);
    const size_t unreadable = text.find("unreadable mail (");
    if (unreadable != std::string::npos) {
      // 17 is the length of the searched text, so only the words inside the brackets are kept:
      // "unreadable mail (too big)" gives "too big".
      out.what = "unreadable: " + text.substr(unreadable + 17, text.find(')', unreadable) - unreadable - 17);
    } else {
      // The leading newline restricts the match to the start of a line after the first; the
      // summary is then cut at its first comma.
      const size_t parsed = text.find("\nparsed ");
      out.what = parsed == std::string::npos ? "?" : text.substr(parsed + 1, text.find(',', parsed) - parsed - 1);
      if (text.find("not a mail message") != std::string::npos) out.what = "not a mail message";
    }
    // A failed run still counts in the time and the peak; the status added here is what shows it
    // in the table.
    if (out.status != 0) out.what += fmt::format(" (status {})", out.status);
    return out;
  }

 private:
  // Declared first and so destroyed last, after the store and the database that work on files
  // under it; store_ likewise goes before the db_ it was built on.
  tolvin::test_support::TempDir dir_;
  tolvin::test_support::EnvChanges env_;
  std::optional<tolvin::fdb::Database> db_;
  std::optional<tolvin::store::Store> store_;
  std::string tenant_, account_;
};

// Takes a copy because it sorts. For an even count it picks the upper middle value, so with the
// default two rounds 1.0 and 1.4 give 1.4, the slower run.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before everything else: a runner that went on to build a Bench would grow, and its
  // size would count in the peak it is there to measure.
  if (argc > 2 && !std::strcmp(argv[1], "--run")) return run_one(argc - 2, argv + 2);
  std::string bin, before, only;
  int rounds = 2;
  // Options are read in pairs, so an unknown one is skipped along with its value and a last word
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--bin")) bin = argv[i + 1];
    else if (!std::strcmp(argv[i], "--before")) before = argv[i + 1];
    else if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--only")) only = argv[i + 1];
  }
  if (bin.empty()) {
    std::fprintf(stderr, "usage: report_shapes_bench --bin DIR [--before DIR] [--rounds R] [--only memory|tls]\n");
    return 2;
  }
  // Declared before bench so that it outlives the database handle inside it.
  tolvin::fdb::Network network;
  Bench bench;
  std::vector<std::pair<std::string, std::string>> builds = {{"now", bin}};
  if (!before.empty()) builds.emplace_back("before", before);
  const std::vector<std::string> all = {"tolvin-dmarc-ingest", "tolvin-tlsrpt-ingest", "tolvin-arf-ingest"};

  if (only.empty() || only == "memory") {
    std::vector<Shape> shapes;
    for (size_t n : {100'000, 1'600'000, 6'400'000}) {
      const std::string box = fmt::format("header-{}", n);
      shapes.push_back({fmt::format("{} header lines, then a report", n), box,
                        bench.add(box, header_lines(n) + report_mail(box)), all});
    }
    shapes.push_back({"800000 header lines in the report's part", "in-part",
                      bench.add("in-part", report_mail("in-part", header_lines(800'000))), {all[0]}});
    shapes.push_back({"100000 empty parts, then a report", "parts", bench.add("parts", many_parts(100'000)), {all[0]}});
    shapes.push_back({"multiparts nested 20000 deep", "nested", bench.add("nested", nested_multiparts(20'000)),
                      {all[0]}});
    shapes.push_back({"messages nested 20000 deep", "embedded", bench.add("embedded", nested_messages(20'000)),
                      {all[2]}});
    shapes.push_back({"a feedback report of 1600000 fields", "fields", bench.add("fields", feedback_fields(1'600'000)),
                      {all[2]}});
    shapes.push_back(
        {"9000 header lines and 9000 parts (within the limits)", "near", bench.add("near", within_limits()), all});
    std::printf("peak resident set of one ingest run over a mailbox of one message (MB; bound: 4 x message + 64 MB)\n");
    std::printf("%-54s %-21s %8s %-7s %9s %8s %7s %6s  %s\n", "message", "program", "msg MB", "build", "peak MB",
                "x msg", "secs", "bound", "outcome");
    for (const Shape& s : shapes)
      for (const std::string& program : s.programs) {
        std::map<std::string, std::vector<Outcome>> seen;
        // Builds alternate within each round, so a change in the machine's load falls on both and
        // not on one alone.
        for (int round = 0; round < rounds; ++round)
          for (const auto& [build, dir] : builds) seen[build].push_back(bench.run(dir, program, s.mailbox));
        for (const auto& [build, dir] : builds) {
          const auto& runs = seen[build];
          long kib = 0;
          std::vector<double> secs;
          for (const Outcome& o : runs) {
            kib = std::max(kib, o.kib);
            secs.push_back(o.secs);
          }
          // Both figures are in units of 1,048,576 bytes. A message of 48.8 may reach 4 x 48.8 +
          // 64 = 259.2, while a tiny one is still allowed about 64.
          const double mb = kib / 1024.0, msg = s.bytes / 1048576.0;
          std::printf("%-54s %-21s %8.1f %-7s %9.1f %8.1f %7.2f %6s  %s\n", s.name.c_str(), program.c_str(), msg,
                      build.c_str(), mb, mb / msg, median(secs), mb <= 4 * msg + 64 ? "within" : "PAST",
                      runs.back().what.c_str());
          std::fflush(stdout);
        }
      }
  }

  if (only.empty() || only == "tls") {
    struct Tls {
      size_t rows, policies;
      std::string mailbox;
      size_t bytes;
    };
    std::vector<Tls> reports;
    for (size_t rows : {25'000, 50'000, 100'000, 200'000}) {
      const std::string box = fmt::format("tls-{}", rows);
      reports.push_back({rows, 1, box, bench.add(box, tls_mail(rows, 1))});
    }
    // The same number of rows as the third report, so the two differ in how the rows are spread,
    // not in how many there are.
    reports.push_back({100'000, 100, "tls-spread", bench.add("tls-spread", tls_mail(100'000, 100))});
    // The frame alone (cell, registry, listing) over an empty mailbox.
    std::map<std::string, std::vector<double>> frame;
    std::map<std::string, std::map<std::string, std::vector<Outcome>>> seen;
    for (int round = 0; round < rounds; ++round)
      for (const auto& [build, dir] : builds) {
        // Nothing is appended to this mailbox, which is what leaves only the fixed cost in the
        // time.
        frame[build].push_back(bench.run(dir, "tolvin-tlsrpt-ingest", "Empty").secs);
        for (const Tls& t : reports)
          seen[build][t.mailbox].push_back(bench.run(dir, "tolvin-tlsrpt-ingest", t.mailbox));
      }
    std::string frames;
    for (const auto& [build, dir] : builds)
      frames += fmt::format("{}{} {:.3f} s", frames.empty() ? "" : ", ", build, median(frame[build]));
    std::printf("\ntolvin-tlsrpt-ingest over one TLS-RPT report (median seconds of %d rounds; the frame alone over an "
                "empty mailbox: %s)\n",
                rounds, frames.c_str());
    std::printf("%-30s %8s %-7s %8s %9s %10s  %s\n", "failure rows", "mail MB", "build", "secs", "peak MB",
                "x previous", "outcome");
    for (const auto& [build, dir] : builds) {
      // Starts afresh for each build, so that its first report is not divided by the last one of
      // the other build.
      double previous = 0;
      for (const Tls& t : reports) {
        const auto& runs = seen[build][t.mailbox];
        std::vector<double> secs;
        long kib = 0;
        for (const Outcome& o : runs) {
          secs.push_back(o.secs);
          kib = std::max(kib, o.kib);
        }
        const double m = median(secs);
        // Since each report has twice the rows of the one before, about 2 means linear growth and
        // about 4 quadratic. The frame is not subtracted and pulls the ratio down: with a frame of
        // 0.1 s, work of 0.2 s and then 0.4 s shows 0.5 / 0.3 = 1.67. The first report and the
        // spread one get no ratio.
        const std::string ratio = t.policies == 1 && previous > 0 ? fmt::format("{:.2f}", m / previous) : "";
        std::printf("%-30s %8.1f %-7s %8.3f %9.1f %10s  %s\n",
                    fmt::format("{} in {} polic{}", t.rows, t.policies, t.policies == 1 ? "y" : "ies").c_str(),
                    t.bytes / 1048576.0, build.c_str(), m, kib / 1024.0, ratio.c_str(), runs.back().what.c_str());
        if (t.policies == 1) previous = m;
      }
    }
  }
  return 0;
}
