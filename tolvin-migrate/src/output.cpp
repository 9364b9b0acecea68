#include "output.hpp"

#include <cstdio>
#include <fstream>

#include "tolvin/core/error.hpp"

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
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  f.flush();
  if (!f) throw tolvin::Error("cannot write " + path);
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
