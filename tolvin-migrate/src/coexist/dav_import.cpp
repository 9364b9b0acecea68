/*
 * Reads calendar and contact files from disk and stores them as DAV objects in one mailbox. scan
 * turns a file or directory into a flat list of FoundObject, in which a file that cannot be split
 * stands as an entry with an empty resource and the reason as its body. The dry run prints that
 * list; the real run hands it to import_objects, which makes the collections, writes the objects
 * in batches and records an outcome per object. Parsing serves to check a file and to find UIDs,
 * while the stored bytes are those of the source.
 */
#include "tolvin/migrate/dav_import.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "coexist/files.hpp"
#include "output.hpp"
#include "tolvin/core/logsafe.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/migrate/cell.hpp"
#include "tolvin/migrate/error.hpp"
#include "tolvin/store/error.hpp"

namespace tolvin::migrate::dav {
namespace fs = std::filesystem;
using ondisk::display;
using ondisk::os_text;

namespace {

struct KindInfo {
  // Receives what comes from a single source file or from files lying directly in the source
  // directory; files in a subdirectory go to a collection named after it.
  const char* default_collection;
  const char* ending;
};

KindInfo info(DavKind kind) {
  return kind == DavKind::Calendar ? KindInfo{"personal", "ics"} : KindInfo{"contacts", "vcf"};
}

bool has_ending(const std::string& name, DavKind kind) {
  return core::ascii_lower(name).ends_with(info(kind).ending);
}

// An entry's name as text; nullopt for the names a scan passes over.
std::optional<std::string> visible_name(const fs::path& entry) {
  std::string name = core::utf8_lossy(entry.filename().native());
  // Hidden files and directories drop out here without an entry in the list, so they count neither
  // as stored nor as failed.
  if (name.empty() || name[0] == '.') return std::nullopt;
  return name;
}

// Inside split_objects this ends one file, because collect_file catches it and records the text as
// that file's refusal. Thrown elsewhere in the scan, as for an unusable collection name, it ends
// the import.
[[noreturn]] void refuse(std::string text) { throw MigrateError::config(std::move(text)); }

std::vector<std::pair<std::string, std::string>> split_calendar(std::string_view text) {
  std::vector<ical::Component> roots;
  try {
    roots = ical::parse_icalendar(text);
  } catch (const ical::IcalError& e) {
    refuse("does not parse as iCalendar: " + e.debug());
  }
  // A set, because one event may span several components with the same UID: a recurring event and
  // its changed occurrence, both with UID "a", give {"a"} and pass, while "a" and "b" give two and
  // are refused.
  std::set<std::string> uids;
  for (const auto& c : roots) collect_uids(c, uids);
  if (uids.empty()) refuse("holds no component with a UID, so it cannot be addressed as a calendar resource");
  if (uids.size() > 1)
    refuse("holds " + std::to_string(uids.size()) +
           " distinct UIDs. RFC 4791 \u00a74.1 allows only one per calendar resource, and splitting it would mean "
           "rebuilding each object's VCALENDAR wrapper and copying its VTIMEZONEs \u2014 a re-serialisation that "
           "drops every property this importer does not model. Export one event per file, or migrate the calendar "
           "over CalDAV");
  return {{*uids.begin(), std::string(text)}};
}

// Cuts the cards at their BEGIN and END lines; bytes between cards belong
// to no object and no byte inside a card is touched.
std::vector<std::pair<std::string, std::string>> split_cards(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> cards;
  size_t start = std::string_view::npos;  // of the card being read
  for (size_t pos = 0; pos < text.size();) {
    const size_t nl = text.find('\n', pos);
    // end lies past the newline, so a card cut from text keeps its line endings. For
    // "BEGIN:VCARD\r\n" at position 0 the newline is at 12 and end is 13, while line shrinks to
    // the 11 characters compared below. A last line without a newline ends at the text's size.
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, end - pos);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    line = core::trim_unicode_ws(line);
    if (core::ascii_iequals(line, "BEGIN:VCARD")) {
      start = pos;
    } else if (start != std::string_view::npos && core::ascii_iequals(line, "END:VCARD")) {
      const std::string_view card = text.substr(start, end - start);
      std::vector<ical::Component> parsed;
      try {
        parsed = ical::parse_vcard(card);
      } catch (const ical::IcalError& e) {
        refuse("does not parse as vCard: " + e.debug());
      }
      std::optional<std::string> uid;
      for (const auto& c : parsed)
        if (auto u = c.uid()) {
          uid = std::string(*u);
          break;
        }
      // One card without a UID refuses the whole file: with three cards and no UID on the third,
      // the two already cut are lost with the exception and collect_file records a single refusal.
      if (!uid) refuse("a vCard in this file has no UID, so it cannot be given a stable resource name");
      cards.emplace_back(std::move(*uid), std::string(card));
      start = std::string_view::npos;
    }
    pos = end;
  }
  if (cards.empty()) refuse("holds no complete BEGIN:VCARD/END:VCARD block");
  return cards;
}

}  // namespace

// Descends through the children, since in iCalendar an event's UID sits on the component inside
// the VCALENDAR wrapper.
void collect_uids(const ical::Component& component, std::set<std::string>& uids) {
  if (auto v = component.value("UID")) uids.insert(std::string(*v));
  for (const auto& child : component.children) collect_uids(child, uids);
}

// "." and ".." satisfy the shared character rules but are resolved away as path segments of a URL,
// so they are refused by name. The limit counts bytes: 100 two-byte characters fit, 101 do not.
bool resource_name_ok(std::string_view name) {
  return ondisk::plain_name_ok(name, 200) && name != "." && name != "..";
}

bool collection_name_ok(std::string_view name) {
  return resource_name_ok(name) && !core::ascii_iequals(name, "inbox") && !core::ascii_iequals(name, "outbox");
}

std::vector<std::pair<std::string, std::string>> split_objects(DavKind kind, std::string_view bytes) {
  if (!core::valid_utf8(bytes)) refuse("not valid UTF-8; iCalendar and vCard are UTF-8 by definition");
  return kind == DavKind::Calendar ? split_calendar(bytes) : split_cards(bytes);
}

// Two kinds of failure part here. A file that cannot be measured or read, or is too large, throws
// and ends the scan; a file whose content is refused becomes one list entry, and the scan goes on.
void collect_file(const fs::path& path, const std::string& collection, DavKind kind, std::vector<FoundObject>& list) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) throw MigrateError::source(display(path) + ": " + ec.message());
  if (size > kMaxFileBytes)
    refuse(display(path) + " is " + std::to_string(size) + " bytes, over the " + std::to_string(kMaxFileBytes) +
           "-byte limit");
  int err = 0;
  auto bytes = ondisk::read_whole(path, err);
  if (!bytes) throw MigrateError::source("reading " + display(path) + ": " + os_text(err));
  try {
    for (auto& [uid, body] : split_objects(kind, *bytes)) list.push_back({collection, uid, path, std::move(body)});
  } catch (const MigrateError& refusal) {
    list.push_back({collection, "", path, refusal.what()});
  }
}

std::vector<FoundObject> scan(const fs::path& path, DavKind kind) {
  std::vector<FoundObject> list;
  std::error_code ec;
  // status follows a link given as the source itself, while the entries below are tested with
  // symlink_status, so links inside the source are passed over.
  const fs::file_status st = fs::status(path, ec);
  if (ec) refuse("dav source " + display(path) + ": " + ec.message());
  if (fs::is_regular_file(st)) {
    collect_file(path, info(kind).default_collection, kind, list);
    return list;
  }
  // Each listing is walked in the order the platform returns it.
  auto walk = [&](const fs::path& dir, auto&& visit) {
    std::error_code lec;
    fs::directory_iterator it(dir, lec);
    if (lec) throw MigrateError::source("reading " + display(dir) + ": " + lec.message());
    for (; it != fs::directory_iterator(); it.increment(lec)) {
      if (lec) throw MigrateError::source("reading " + display(dir) + ": " + lec.message());
      visit(it->path());
    }
    // A failed increment makes the iterator equal to the end, which looks like a finished listing;
    // this check keeps a partial one from being taken as whole.
    if (lec) throw MigrateError::source("reading " + display(dir) + ": " + lec.message());
  };
  // Directories are collected first and entered after the listing, in sorted order, so the
  // collections come in the same order on each run. Loose files are read during the listing and
  // precede them.
  std::vector<std::string> candidates;
  walk(path, [&](const fs::path& entry) {
    auto name = visible_name(entry);
    if (!name) return;
    std::error_code mec;
    const fs::file_status own = fs::symlink_status(entry, mec);
    if (mec) return;
    if (fs::is_regular_file(own)) {
      if (has_ending(*name, kind)) collect_file(entry, info(kind).default_collection, kind, list);
    } else if (fs::is_directory(own)) {
      candidates.push_back(*name);
    }
  });
  std::sort(candidates.begin(), candidates.end());
  for (const std::string& collection : candidates) {
    if (!collection_name_ok(collection)) refuse(core::quoted(collection) + " is not a usable collection name");
    walk(path / collection, [&](const fs::path& entry) {
      auto name = visible_name(entry);
      if (!name || !has_ending(*name, kind)) return;
      std::error_code mec;
      const fs::file_status own = fs::symlink_status(entry, mec);
      // A directory inside a collection fails this test too, so the scan goes one level deep.
      if (mec || !fs::is_regular_file(own)) return;
      collect_file(entry, collection, kind, list);
    });
  }
  return list;
}

std::string to_json(const DavImportReport& r) {
  using Json = nlohmann::ordered_json;
  Json objects = Json::array();
  for (const auto& o : r.objects)
    objects.push_back(Json{{"collection", o.collection},
                           {"resource", o.resource},
                           {"sourceFile", o.source_file},
                           {"stored", o.stored},
                           {"error", o.error}});
  Json j{{"account", r.account}, {"kind", r.kind},     {"collections", r.collections},
         {"objects", objects},   {"stored", r.stored}, {"failed", r.failed}};
  // With the replace handler dump writes U+FFFD for bytes that are not UTF-8, where the default
  // would throw and lose the report of work already done.
  return core::json_terminal_safe(j.dump(2, ' ', false, Json::error_handler_t::replace));
}

// Keeps one outcome per input object, in input order. An object starts as not stored, gets its
// error at once if its name is refused, and otherwise waits in pending until flush fills in the
// result. A failed put marks its objects and the import goes on; a failure to look up or make a
// collection throws, though earlier batches have already gone to the store.
DavImportReport import_objects(const store::Store& store, const admin::provision::MailboxCoords& coords, DavKind kind,
                               const std::vector<FoundObject>& objects) {
  DavImportReport report;
  report.account = coords.account;
  report.kind = std::string(store::dav::key_word(kind));
  std::set<std::string> ensured;
  // Puts wait to go to the store many to a transaction; pending[i] is the
  // object at report.objects[slots[i]].
  std::vector<store::DavPut> pending;
  std::vector<size_t> slots;
  uint64_t pending_bytes = 0;
  auto flush = [&] {
    if (pending.empty()) return;
    try {
      auto results = store.dav_put_batch(coords.tenant_id, coords.account, kind, pending);
      for (size_t i = 0; i < results.size(); ++i) {
        ObjectOutcome& out = report.objects[slots[i]];
        if (const auto* e = std::get_if<store::StoreError>(&results[i])) {
          out.error = e->what();
        } else if (std::get<store::PutOutcome>(results[i]).kind == store::PutOutcome::Kind::Refused) {
          // Without a condition the store refuses only when the collection
          // row is gone: another writer removed it after the check below.
          out.error = "collection vanished before the write";
        } else {
          out.stored = true;
        }
      }
    } catch (const store::StoreError& e) {
      for (size_t slot : slots) report.objects[slot].error = e.what();
    }
    pending.clear();
    slots.clear();
    pending_bytes = 0;
  };
  for (const FoundObject& obj : objects) {
    ObjectOutcome out{obj.collection, obj.resource, display(obj.source_file), false, ""};
    if (obj.resource.empty()) {
      out.error = obj.body;
    } else if (!resource_name_ok(obj.resource)) {
      out.error = "UID " + core::quoted(obj.resource) + " cannot be a DAV resource name, so no client could address the object";
    } else {
      // A collection is made on the first object with a usable name, so a directory with nothing
      // but refusals leaves none behind.
      if (!ensured.count(obj.collection)) {
        // What waits is stored before a collection is made, as it was read.
        flush();
        ensured.insert(obj.collection);
        try {
          if (!store.dav_collection_exists(coords.tenant_id, coords.account, kind, obj.collection))
            store.dav_create_collection(coords.tenant_id, coords.account, kind, obj.collection);
        } catch (const store::StoreError& e) {
          throw MigrateError::destination(e.what());
        }
        report.collections.push_back(obj.collection);
      }
      if (!store::dav_put_batch_fits(pending.size(), pending_bytes, obj.body.size())) flush();
      pending.push_back(store::DavPut{obj.collection, obj.resource, obj.body, store::PutCondition::always()});
      // The outcome is pushed at the end of this pass, so the present size is its future index:
      // with 3 outcomes so far the slot is 3. An index stays right when the vector grows, which a
      // pointer would not.
      slots.push_back(report.objects.size());
      pending_bytes += obj.body.size();
    }
    report.objects.push_back(std::move(out));
  }
  // Stores the rest; without it the last batch would stay unwritten and count as failed.
  flush();
  for (const ObjectOutcome& out : report.objects) ++(out.stored ? report.stored : report.failed);
  return report;
}

int cmd_import_dav(const DavSettings& settings) {
  const auto& address = settings.address;
  const auto& calendars = settings.calendars;
  const auto& contacts = settings.contacts;
  const bool dry_run = settings.dry_run;
  std::vector<std::pair<DavKind, fs::path>> sources;
  if (calendars) sources.emplace_back(DavKind::Calendar, *calendars);
  if (contacts) sources.emplace_back(DavKind::AddressBook, *contacts);

  // No cell is opened here, so a dry run needs no destination and does not check that the account
  // exists.
  if (dry_run) {
    bool refused = false;
    for (const auto& [kind, path] : sources) {
      std::string lines;
      for (const FoundObject& o : scan(path, kind)) {
        std::string third;
        // Decided here, not from the text: a UID may itself begin "REFUSED: ".
        bool this_refused = true;
        if (o.resource.empty()) {
          third = "REFUSED: " + core::utf8_lossy(o.body);
        } else if (!resource_name_ok(o.resource)) {
          third = "REFUSED: UID " + core::quoted(o.resource) + " cannot be a DAV resource name";
        } else {
          third = o.resource;
          this_refused = false;
        }
        refused = refused || this_refused;
        lines += std::string(store::dav::key_word(kind)) + "\t" + core::escape_controls(o.collection) + "\t" +
                 core::escape_controls(third) + "\t" + core::escape_controls(display(o.source_file)) + "\n";
      }
      output::write_stdout(lines);
    }
    return refused ? 1 : 0;
  }

  Cell cell = open_cell();
  auto coords = cell.registry.mailbox_coords(address);
  if (!coords)
    throw tolvin::Error("destination account does not exist: " + logsafe::Addr(address).to_string());
  uint64_t failed = 0;
  for (const auto& [kind, path] : sources) {
    // Contacts are scanned after the calendars have been imported, so a scan that throws here can
    // leave the calendars stored and reported.
    const std::vector<FoundObject> found = scan(path, kind);
    const DavImportReport report = import_objects(*cell.store, *coords, kind, found);
    output::write_stdout(to_json(report) + "\n");
    std::string errors;
    for (const auto& o : report.objects)
      if (!o.error.empty())
        errors += "  ! " + core::escape_controls(o.resource) + " (" + core::escape_controls(o.source_file) +
                  "): " + core::escape_controls(o.error) + "\n";
    output::write_stderr(errors);
    failed += report.failed;
  }
  return failed > 0 ? 1 : 0;
}

}  // namespace tolvin::migrate::dav
