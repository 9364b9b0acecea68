#include "tolvin/sieve/scan.hpp"

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/core/error.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/sieve/debug.hpp"
#include "tolvin/sieve/parser.hpp"

namespace tolvin::sieve::scan {
namespace {

namespace core = tolvin::core;

constexpr std::string_view kWarning =
    "DO NOT DEPLOY THIS PARSER until these are resolved. Each one means the account's\n"
    "mail lands in INBOX instead of the folder its filter names, with nothing but a log\n"
    "line to say so.\n";

// The keys of Keyspace::prov_sieve and Keyspace::prov_sieve_script. The
// "sieveactive" rows (the name of each address's active script) sort between
// the two ranges and are not read.
const std::string kActivePrefix("prov\0sieve\0", 11);
const std::string kStoredPrefix("prov\0sievescript\0", 17);
constexpr size_t kSourceChars = 400;

// One stored script text.
struct Script {
  std::string name;
  std::string address;
  std::string source;
};

using RowSink = std::function<void(Script&&)>;

void out(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

// The row of a key: the active range names every row by its label; the
// stored range by the key's second segment ("?" when it has none).
Script row_of(std::string_view rest, bool active, std::string_view label) {
  size_t nul = rest.find('\0');
  Script s;
  s.address = core::utf8_lossy(rest.substr(0, nul));
  if (active) {
    s.name = std::string(label);
  } else if (nul == std::string_view::npos) {
    s.name = "?";
  } else {
    std::string_view name = rest.substr(nul + 1);
    s.name = core::utf8_lossy(name.substr(0, name.find('\0')));
  }
  return s;
}

// Every row of one range, in key order, handed to the sink as it is read:
// one short read-only transaction per page, each page starting right after
// the last key of the one before. A value that is not UTF-8 goes to
// `skipped` with an empty source. Database errors escape as fdb::Error.
void scan(fdb::Database& db, const std::string& prefix, std::string_view label, const RowSink& sink,
          const RowSink& skipped) {
  const bool active = prefix == kActivePrefix;
  std::string begin = prefix;
  const std::string end = prefix + "\xff";
  for (;;) {
    fdb::RangeResult page = fdb::run(db, [&](fdb::Transaction& tx) {
      fdb::RangeOptions opts;
      opts.mode = fdb::StreamingMode::Iterator;
      opts.iteration = 1;
      return tx.get_range(begin, end, opts).get();
    });
    if (page.kvs.empty()) return;
    for (fdb::KeyValue& kv : page.kvs) {
      if (!core::valid_utf8(kv.value)) {
        out(stderr, "warning: a value under " + sieve::debug_str(label) + " is not utf-8; skipping\n");
        skipped(row_of(std::string_view(kv.key).substr(prefix.size()), active, label));
        continue;
      }
      if (core::trim_unicode_ws(kv.value).empty()) continue;
      Script s = row_of(std::string_view(kv.key).substr(prefix.size()), active, label);
      s.source = std::move(kv.value);
      sink(std::move(s));
    }
    if (!page.more) return;
    begin = page.kvs.back().key + '\0';
  }
}

// The active-script range, then the stored-script range.
void collect(fdb::Database& db, const RowSink& sink, const RowSink& skipped) {
  scan(db, kActivePrefix, "active", sink, skipped);
  scan(db, kStoredPrefix, "", sink, skipped);
}

// Stored text made safe for the operator's terminal: control characters are
// escaped; line feeds and tabs stay where the source block keeps them.
std::string terminal_safe(std::string_view text, bool keep_layout) {
  if (!keep_layout) return core::escape_controls(text);
  std::string res;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n' || text[i] == '\t') {
      res += core::escape_controls(text.substr(start, i - start));
      if (i < text.size()) res += text[i];
      start = i + 1;
    }
  }
  return res;
}

// What the report prints of one failing script: nothing more is kept, so the
// memory of a run grows with the failures, not with the cell.
struct Failure {
  std::string address;
  std::string name;
  std::string error;
  std::string head;  // the first 400 characters of the source
  bool truncated = false;
};

std::string first_chars(std::string_view text, size_t count, bool* truncated) {
  size_t i = 0, chars = 0;
  while (i < text.size() && chars < count) {
    char32_t c;
    size_t n = core::utf8_next(text, i, &c);
    i += n == 0 ? 1 : n;
    ++chars;
  }
  *truncated = i < text.size();
  return std::string(text.substr(0, i));
}

}  // namespace

int run(fdb::Database& db, bool verbose) {

  size_t scanned = 0, ok = 0;
  std::string ok_lines;
  std::vector<Failure> failures;
  std::vector<Script> skipped;
  try {
    collect(db, [&](Script&& s) {
      ++scanned;
      try {
        sieve::parse(s.source);
        ++ok;
        if (verbose)
          ok_lines += "ok    " + terminal_safe(s.address, false) + " [" + terminal_safe(s.name, false) + "]\n";
      } catch (const sieve::ParseError& e) {
        Failure f{std::move(s.address), std::move(s.name), e.what(), {}, false};
        f.head = first_chars(s.source, kSourceChars, &f.truncated);
        failures.push_back(std::move(f));
      }
    }, [&](Script&& s) { skipped.push_back(std::move(s)); });
  } catch (const tolvin::Error& e) {
    out(stderr, std::string("could not read the stored scripts: ") + tolvin::core::escape_controls(e.what()) + "\n");
    return 1;
  }

  std::string report = ok_lines;
  report += "\n";
  report += "scanned  " + std::to_string(scanned) + " script(s)\n";
  report += "parse ok " + std::to_string(ok) + "\n";
  report += "FAILING  " + std::to_string(failures.size()) + "\n";
  // A script that was not parsed is not known to parse: it fails the scan.
  if (!skipped.empty()) report += "SKIPPED  " + std::to_string(skipped.size()) + " (not UTF-8, not parsed)\n";
  if (failures.empty() && skipped.empty()) {
    report += "\nEvery stored script still parses. Safe to deploy this parser.\n";
    out(stdout, report);
    return 0;
  }
  report += "\n";
  for (const Failure& f : failures) {
    report += "---\n";
    report += "address " + terminal_safe(f.address, false) + "\n";
    report += "script  " + terminal_safe(f.name, false) + "\n";
    report += "error   " + terminal_safe(f.error, false) + "\n";
    report += "source  " + terminal_safe(f.head, true) + "\n";
    if (f.truncated) report += "        ... (truncated)\n";
  }
  for (const Script& k : skipped) {
    report += "---\n";
    report += "address " + terminal_safe(k.address, false) + "\n";
    report += "script  " + terminal_safe(k.name, false) + "\n";
    report += "error   the stored script is not UTF-8; it was not parsed\n";
  }
  report += "---\n\n";
  report += kWarning;
  out(stdout, report);
  return 1;
}


}  // namespace tolvin::sieve::scan
