#pragma once
// import-dav: calendars and address books from iCalendar and vCard files,
// stored byte for byte in the account's DAV collections.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/ical/ical.hpp"
#include "tolvin/migrate/settings.hpp"
#include "tolvin/store/dav.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::migrate::dav {

using store::DavKind;

inline constexpr uint64_t kMaxFileBytes = 4194304;

// One calendar resource or contact card found on disk; a file that cannot
// be imported is one object with an empty resource and the reason as body.
struct FoundObject {
  std::string collection;
  std::string resource;  // the UID
  std::filesystem::path source_file;
  std::string body;
};

// Scans a file (the kind's default collection) or a directory (files at its
// top in the default collection, one collection per sub-directory).
// MigrateError Source or Config fails the whole scan.
std::vector<FoundObject> scan(const std::filesystem::path& path, DavKind kind);
void collect_file(const std::filesystem::path& path, const std::string& collection, DavKind kind,
                  std::vector<FoundObject>& list);
// The file's objects as (UID, bytes) in file order; MigrateError Config refuses the file.
std::vector<std::pair<std::string, std::string>> split_objects(DavKind kind, std::string_view bytes);
void collect_uids(const ical::Component& component, std::set<std::string>& uids);
bool resource_name_ok(std::string_view name);
bool collection_name_ok(std::string_view name);

struct ObjectOutcome {
  std::string collection;
  std::string resource;
  std::string source_file;
  bool stored = false;
  std::string error;
};

struct DavImportReport {
  std::string account;
  std::string kind;
  std::vector<std::string> collections;
  std::vector<ObjectOutcome> objects;
  uint64_t stored = 0;
  uint64_t failed = 0;
};

// Pretty JSON, two blanks a level, members in declaration order.
std::string to_json(const DavImportReport& report);

// Writes every acceptable object, one transaction each, creating missing
// collections first. MigrateError Destination when a collection cannot be
// checked or created.
DavImportReport import_objects(const store::Store& store, const admin::provision::MailboxCoords& coords,
                               DavKind kind, const std::vector<FoundObject>& objects);

// The import-dav subcommand body: exit status 0 or 1.
int cmd_import_dav(const DavSettings& settings);

}  // namespace tolvin::migrate::dav
