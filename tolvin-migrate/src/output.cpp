#include "output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tolvin/core/error.hpp"
#include "tolvin/migrate/local_source.hpp"

namespace tolvin::migrate::output {

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void write_stderr(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void write_file_whole(const std::string& path, const std::string& text) {
  auto fail = [&](int err) { throw tolvin::Error("cannot write " + path + ": " + os_error_text(err)); };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail(errno);
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      fail(err);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) fail(errno);
}

int finish_report(MigrationReport& report, const ArgList& args, bool verified, bool spam_not_requested) {
  if (auto path = opt(args, "--findings")) {
    std::string lines;
    for (const Finding& f : report.findings) lines += to_json(f) + "\n";
    write_file_whole(*path, lines);
    report.findings_file = *path;
  }
  const bool cut = report.findings.size() > kReportFindings;
  if (cut) report.findings.resize(kReportFindings);
  report.finalize(verified);
  if (cut) report.findings_truncated = true;

  const std::string json = to_json(report);
  if (auto path = opt(args, "--report"))
    write_file_whole(*path, json);
  else
    write_stdout(json + "\n");
  write_stderr(report.human_summary());
  if (spam_not_requested)
    write_stderr(
        "  spam corpus: not requested. --train-spam would have taught the classifier from this source's own junk "
        "filing and replied-to mail.\n");
  return report.verdict == "pass" ? 0 : 1;
}

}  // namespace tolvin::migrate::output
