#pragma once
// What one pass of the link sweep reports: its lines for the operator and
// its Prometheus textfile.
#include <cstdint>
#include <string>

#include "tolvin/links/sweep.hpp"

namespace tolvin::links::sweep {

// The pass's report on standard output; `gc_grace` is the objects' grace
// the store deletes freed objects after (0: at once).
void print_report(const SweepReport& report, const SweepConfig& config, uint64_t gc_grace);

// The pass's gauges, `now` in milliseconds. Throws core::FileError.
void write_metrics(const std::string& path, const SweepReport& report, int64_t now, bool apply);

}  // namespace tolvin::links::sweep
