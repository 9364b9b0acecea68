#pragma once
// The main of a backfill that walks every mailbox: its command line is the
// walk's options (and any the backfill adds), read into the walk's settings;
// its warnings go to standard output.
#include "tolvin/backfill/walk.hpp"
#include "tolvin/core/args.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"

namespace tolvin::programs::walk_main {

// Declares --concurrency, --chunk and --shard-bytes, unsigned numbers that
// must read whole, with the defaults' values as their declared defaults, and
// --dry-run.
void declare_options(tolvin::core::CommandLine& line, const tolvin::backfill::walk::Options& defaults);
// Reads them, each absent one its declared default: 0 is 1 for the first two
// (and a concurrency above the walk's largest is cut to it), a shard size
// from 2^63 up is the largest signed value.
tolvin::backfill::walk::Options read_options(const tolvin::core::Options& args);

// `declare_more(line, defaults)` adds the backfill's own options and
// `read_more(args, o)` reads them into its settings `o`, whose walk part is
// already read.
template <class O, class DeclareMore, class ReadMore>
int program_main(int argc, char** argv, const char* usage, int (*program)(const O&), DeclareMore declare_more,
                 ReadMore read_more) {
  return tolvin::core::program_main([&] {
    tolvin::log::install_standard(tolvin::log::Stream::Stdout, tolvin::log::Level::Warn);
    tolvin::core::CommandLine line(usage);
    O o;
    declare_options(line, o);
    declare_more(line, o);
    const tolvin::core::Options args = line.parse(argc, argv);
    static_cast<tolvin::backfill::walk::Options&>(o) = read_options(args);
    read_more(args, o);
    return program(o);
  });
}

template <class O>
int program_main(int argc, char** argv, const char* usage, int (*program)(const O&)) {
  return program_main(
      argc, argv, usage, program, [](tolvin::core::CommandLine&, const O&) {},
      [](const tolvin::core::Options&, O&) {});
}

}  // namespace tolvin::programs::walk_main
