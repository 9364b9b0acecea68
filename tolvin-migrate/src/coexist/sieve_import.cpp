/*
 * Brings Sieve scripts from a file or directory into one mailbox and decides which of them to
 * activate. scan reads the scripts and works out the source's active one, from a link or because
 * there is just one script; entries it will not take go to passed_over with a reason.
 * import_scripts parses and stores the scripts, and turns the active one on afterwards if it was
 * stored. Where the active script is unknown or was not stored, nothing is activated and
 * active_note says why. The dry run stops after the scan and a parse, without opening the
 * destination.
 */
#include "tolvin/migrate/sieve_import.hpp"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "coexist/files.hpp"
#include "output.hpp"
#include "tolvin/core/logsafe.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/migrate/cell.hpp"
#include "tolvin/migrate/error.hpp"
#include "tolvin/sieve/parser.hpp"

namespace tolvin::migrate {
namespace fs = std::filesystem;
using ondisk::display;

// The result is the fault, so nullopt means the text parses and a filled optional holds the
// parser's message.
std::optional<std::string> tolvin_sieve_parse_ok(std::string_view text) {
  // The leading :: reaches tolvin::sieve; from in here plain sieve would name the nested
  // tolvin::migrate::sieve.
  try {
    ::tolvin::sieve::parse(text);
    return std::nullopt;
  } catch (const ::tolvin::sieve::ParseError& e) {
    return std::string(e.what());
  }
}

namespace sieve {
namespace {

// The last component of a link's target, when it has one.
std::optional<std::string> target_name(const fs::path& target) {
  // Trailing slashes go first, as a path ending in one has an empty filename:
  // "scripts/main.sieve/" gives "main.sieve". A lone "/" is kept by the size test and then yields
  // nothing.
  std::string t = target.native();
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  const std::string last = fs::path(t).filename().native();
  if (last.empty() || last == ".." || last == "/") return std::nullopt;
  return core::utf8_lossy(last);
}

}  // namespace

bool script_name_ok(std::string_view name) { return ondisk::plain_name_ok(name, 128); }

// A failure here throws and so ends the whole scan, unlike a script that does not parse, which
// import_scripts records and steps over.
FoundScript read_script(const fs::path& path, std::string name) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) throw MigrateError::source(display(path) + ": " + ec.message());
  if (size > kMaxScriptBytes)
    throw MigrateError::config(display(path) + " is " + std::to_string(size) + " bytes, over the " +
                               std::to_string(kMaxScriptBytes) + "-byte limit for a sieve script");
  int err = 0;
  auto text = ondisk::read_whole(path, err);
  if (!text) throw MigrateError::source("reading " + display(path) + ": " + ondisk::os_text(err));
  if (!core::valid_utf8(*text))
    throw MigrateError::config(display(path) + " is not valid UTF-8; sieve scripts are UTF-8 by definition");
  return FoundScript{std::move(name), path, std::move(*text)};
}

ScanResult scan(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec) throw MigrateError::config("sieve source " + display(path) + ": " + ec.message());
  ScanResult result;
  if (fs::is_regular_file(st)) {
    // A single file is its own active script: "main.sieve" gives the script "main", and active is
    // set to it.
    FoundScript s = read_script(path, core::utf8_lossy(path.stem().native()));
    result.active = s.name;
    result.scripts.push_back(std::move(s));
    return result;
  }
  std::vector<std::pair<std::string, FoundScript>> kept;  // file name, script
  std::optional<std::string> link_target;
  auto failed = [&](const std::error_code& e) {
    return MigrateError::source("reading " + display(path) + ": " + e.message());
  };
  fs::directory_iterator it(path, ec);
  if (ec) throw failed(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw failed(ec);
    const fs::path entry = it->path();
    const std::string name = core::utf8_lossy(entry.filename().native());
    std::error_code mec;
    // The link itself is examined, not its target. An error is kept in mec so that a script file
    // which cannot be examined is reported below and does not end the scan.
    const fs::file_status own = fs::symlink_status(entry, mec);
    // Only a link is a marker: dovecot's own layout keeps the active script
    // in a file named active.sieve that .dovecot.sieve points at.
    if ((name == "active" || name == "active.sieve" || name == ".dovecot.sieve") && !mec && fs::is_symlink(own)) {
      std::error_code lec;
      const fs::path target = fs::read_symlink(entry, lec);
      if (!lec)
        if (auto t = target_name(target)) link_target = std::move(*t);
      // Markers stop here even if their target cannot be read; otherwise "active.sieve" would land
      // in passed_over as a link and count as a failure. A regular file of that name does not get
      // here and is imported as the script "active".
      continue;
    }
    if (!name.ends_with(".sieve")) continue;
    const std::string stem = core::utf8_lossy(entry.stem().native());
    if (mec) {
      result.passed_over.push_back({stem, entry, "its metadata cannot be read: " + mec.message()});
    } else if (name.starts_with(".")) {
      result.passed_over.push_back({stem, entry, "a hidden file is not imported; rename it to import it"});
    } else if (fs::is_symlink(own)) {
      result.passed_over.push_back(
          {stem, entry, "a symbolic link to a script is not imported; import the file it points at"});
    } else if (!fs::is_regular_file(own)) {
      result.passed_over.push_back({stem, entry, "not a regular file"});
    } else {
      kept.emplace_back(name, read_script(entry, stem));
    }
  }
  if (ec) throw failed(ec);
  // Directory order varies, so sorting by file name makes the reports repeatable.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::sort(result.passed_over.begin(), result.passed_over.end(),
            [](const auto& a, const auto& b) { return a.source_file < b.source_file; });
  // A link decides alone: when it names no script of the directory,
  // nothing is active, never the one script that happens to be there.
  result.link_target = link_target;
  // Compares file names: a link to "main.sieve" matches the file "main.sieve" and makes "main"
  // active. A target that matches nothing leaves active empty, and link_target lets import_scripts
  // name it in its note.
  for (const auto& [file, script] : kept)
    if (link_target && *link_target == file) result.active = script.name;
  // Entries passed over do not count here: one script beside a hidden file still becomes active,
  // while two scripts leave the choice open.
  if (!link_target && kept.size() == 1) result.active = kept.front().second.name;
  // The scripts are moved out last, since the lines above still read their names.
  for (auto& [file, script] : kept) result.scripts.push_back(std::move(script));
  return result;
}

std::string to_json(const SieveImportReport& r) {
  using Json = nlohmann::ordered_json;
  Json scripts = Json::array();
  for (const auto& s : r.scripts)
    scripts.push_back(Json{{"name", s.name},
                           {"sourceFile", s.source_file},
                           {"stored", s.stored},
                           {"activated", s.activated},
                           {"error", s.error}});
  Json j{{"account", r.account}, {"scripts", scripts},  {"stored", r.stored},
         {"failed", r.failed},   {"active", r.active}, {"activeNote", r.active_note}};
  return core::json_terminal_safe(j.dump(2, ' ', false, Json::error_handler_t::replace));
}

// Faults of one script, a bad name or a parse error, are recorded and the loop goes on. An
// AdminError ends the import by exception, so there is no report then, though scripts put before
// it have already gone to the registry.
SieveImportReport import_scripts(const admin::ProvisionRegistry& registry, std::string_view address,
                                 const ScanResult& scan) {
  SieveImportReport report;
  report.account = std::string(address);
  std::optional<admin::provision::MailboxCoords> coords;
  try {
    coords = registry.mailbox_coords(address);
  } catch (const admin::AdminError& e) {
    throw MigrateError::destination(e.what());
  }
  if (!coords) throw MigrateError::config("destination account does not exist: " + logsafe::Addr(address).to_string());
  std::vector<std::string> stored_names;
  for (const FoundScript& s : scan.scripts) {
    ScriptOutcome out{s.name, display(s.source_file), false, false, ""};
    if (!script_name_ok(s.name)) {
      out.error = core::quoted(s.name) + " is not a usable script name";
    } else if (auto fault = tolvin_sieve_parse_ok(s.text)) {
      out.error = "does not parse: " + *fault;
    } else {
      try {
        registry.sieve_put_script(coords->account, s.name, s.text);
      } catch (const admin::AdminError& e) {
        throw MigrateError::destination(e.what());
      }
      out.stored = true;
      stored_names.push_back(s.name);
    }
    ++(out.stored ? report.stored : report.failed);
    report.scripts.push_back(std::move(out));
  }
  // Passed-over entries count as failed, so a source that was not taken in full makes the command
  // return 1.
  for (const PassedOver& p : scan.passed_over) {
    report.scripts.push_back(ScriptOutcome{p.name, display(p.source_file), false, false, "not imported: " + p.reason});
    ++report.failed;
  }
  // Three cases rule out activation: a link without a matching script, no hint at all, and a known
  // script that was not stored. For example, a link to a "main.sieve" that does not parse reaches
  // the third, as active is "main" but stored_names lacks it.
  if (!scan.active && scan.link_target) {
    report.active_note = "the source's active-script link names " + core::quoted(*scan.link_target) +
                         ", which is not a script of the source, so nothing was activated";
  } else if (!scan.active) {
    report.active_note =
        "the source did not say which script is active, so none was activated; activating a guess would silently "
        "filter this account's mail with the wrong rules";
  } else if (std::find(stored_names.begin(), stored_names.end(), *scan.active) == stored_names.end()) {
    report.active_note = "the source's active script " + core::quoted(*scan.active) +
                         " was not stored, so nothing was activated; activating another script instead would run "
                         "rules this account never had";
  } else {
    bool accepted = false;
    try {
      accepted = registry.sieve_set_active(coords->account, *scan.active);
    } catch (const admin::AdminError& e) {
      throw MigrateError::destination(e.what());
    }
    if (accepted) {
      report.active = *scan.active;
      for (auto& o : report.scripts)
        if (o.stored && o.name == *scan.active) o.activated = true;
    } else {
      report.active_note = "the destination did not accept " + core::quoted(*scan.active) + " as the active script";
    }
  }
  return report;
}

int cmd_import_sieve(const SieveSettings& settings) {
  // The scan comes before open_cell, so an unreadable source fails before the destination is
  // touched.
  const ScanResult found = scan(settings.path);
  if (settings.dry_run) {
    bool broken = false;
    std::string lines;
    for (const FoundScript& s : found.scripts) {
      auto fault = tolvin_sieve_parse_ok(s.text);
      broken = broken || fault.has_value();
      lines += core::escape_controls(s.name) + "\t" + core::escape_controls(display(s.source_file)) + "\t" +
               (fault ? "DOES NOT PARSE: " + core::escape_controls(*fault) : std::string("parses")) + "\n";
    }
    for (const PassedOver& p : found.passed_over) {
      broken = true;
      lines += core::escape_controls(p.name) + "\t" + core::escape_controls(display(p.source_file)) +
               "\tNOT IMPORTED: " + core::escape_controls(p.reason) + "\n";
    }
    lines += "active: " + (found.active ? core::escape_controls(*found.active) : "(the source does not say)") + "\n";
    output::write_stdout(lines);
    return broken ? 1 : 0;
  }
  Cell cell = open_cell();
  const SieveImportReport report = import_scripts(cell.registry, settings.address, found);
  output::write_stdout(to_json(report) + "\n");
  std::string notes;
  for (const auto& o : report.scripts)
    if (!o.error.empty())
      notes += "  ! " + core::escape_controls(o.name) + " (" + core::escape_controls(o.source_file) +
               "): " + core::escape_controls(o.error) + "\n";
  if (!report.active_note.empty()) notes += "  note: " + core::escape_controls(report.active_note) + "\n";
  output::write_stderr(notes);
  // A script left inactive gives a note on standard error but does not change the result, which
  // depends on failed alone.
  return report.failed > 0 ? 1 : 0;
}

}  // namespace sieve
}  // namespace tolvin::migrate
