/*
 * Writes what a run leaves behind and turns its outcome into an exit status. finish_report saves
 * the full findings first, then shortens and finalizes the report, serializes it, and prints the
 * summary last. A file that cannot be written throws, so the later steps and the exit status are
 * not reached.
 */
#include "output.hpp"

#include <cstdio>

#include "tolvin/core/error.hpp"
#include "tolvin/core/files.hpp"
#include "tolvin/migrate/stop.hpp"

namespace tolvin::migrate::output {

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void write_stderr(std::string_view text) {
  // Flushes standard output first, so that where both streams share a terminal the text keeps the
  // order in which it was written.
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void write_file_whole(const std::string& path, const std::string& text) {
  try {
    core::write_atomic(path, text);
  } catch (const core::FileError& e) {
    throw tolvin::Error("cannot write " + path + ": " + e.reason());
  }
}

int finish_report(MigrationReport& report, const OutputSettings& output, bool verified, bool spam_not_requested) {
  if (const auto& path = output.findings) {
    std::string lines;
    for (const Finding& f : report.findings) lines += to_json(f) + "\n";
    write_file_whole(*path, lines);
    report.findings_file = *path;
    report.findings_file_discrepancies = discrepancies_since(report.findings, 0);
  }
  // The cut has to follow the findings file, which holds them all, and precede to_json, which
  // would otherwise print every one.
  const bool cut = report.findings.size() > kReportFindings;
  if (cut) report.findings.resize(kReportFindings);
  report.finalize(verified);
  if (cut) report.findings_truncated = true;

  const std::string json = to_json(report);
  if (const auto& path = output.report)
    write_file_whole(*path, json);
  else
    write_stdout(json + "\n");
  write_stderr(report.human_summary());
  if (spam_not_requested)
    write_stderr(
        "  spam corpus: not requested. --train-spam would have taught the classifier from this source's own junk "
        "filing and replied-to mail.\n");
  // A stopped run ends as the signal would have ended it.
  if (report.interrupted) return 128 + stop::requested();
  return report.verdict == "pass" ? 0 : 1;
}

}  // namespace tolvin::migrate::output
