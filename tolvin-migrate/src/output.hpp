#pragma once
// What the subcommands print and write: standard output and error, whole
// files, and the end of a run's report (findings file, JSON, summary).
#include <string>
#include <string_view>

#include "tolvin/migrate/settings.hpp"
#include "tolvin/migrate/report.hpp"

namespace tolvin::migrate::output {

void write_stdout(std::string_view text);
void write_stderr(std::string_view text);
// The file replaced whole, as every report file is written: the bytes to
// PATH.tmp, then renamed onto PATH, so that a reader never sees half a file
// and a symbolic link at PATH is replaced, never written through.
// tolvin::Error "cannot write PATH: <system error>" when it fails.
void write_file_whole(const std::string& path, const std::string& text);

// The end of a migration run: every finding into the findings file, at most
// 500 kept in the report, the totals and verdict, the JSON to the report file
// or standard output, the summary on standard error and, when asked, the line
// saying the spam corpus was not requested. The exit status: 0 on "pass",
// 128 + the signal when a signal stopped the run, else 1.
int finish_report(MigrationReport& report, const OutputSettings& output, bool verified, bool spam_not_requested);

}  // namespace tolvin::migrate::output
