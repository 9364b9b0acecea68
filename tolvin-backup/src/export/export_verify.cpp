// The check of an export directory against the store: every message and
// calendar or contact object the store lists now must be in the export with
// the same bytes. Listings that fail are discrepancies, never fewer items.
// Then the directory against its manifest: every listed file must match its
// digest, and a file the manifest does not list is reported.
#include <charconv>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "export_common.hpp"
#include "tolvin/backup/account_export.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/error.hpp"

namespace tolvin::backup::account_export {

namespace {

using tolvin::store::StoreError;
using Json = nlohmann::json;

// Caps the lines printed, not the count: 60 discrepancies are announced as 60 and the first 50 are
// listed.
constexpr size_t kShown = 50;

constexpr std::string_view kPass =
    "PASS      the export is complete and byte-exact (not verified: the manifest's counts, format, exportedAt and "
    "notIncluded; flags, internal dates, account.json, collection.json and Sieve scripts match the manifest but "
    "were not compared with the store)\n";

// A JSON value in the diagnostic form of the subject message:
// String("…"), Number(…), Bool(…), Null, Array […], Object {"k": …}.
std::string diagnostic(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "String(" + tolvin::core::quoted(v.get_ref<const std::string&>()) + ")";
    case Json::value_t::boolean:
      return v.get<bool>() ? "Bool(true)" : "Bool(false)";
    case Json::value_t::null:
      return "Null";
    case Json::value_t::number_unsigned:
      return "Number(" + std::to_string(v.get<uint64_t>()) + ")";
    case Json::value_t::number_integer:
      return "Number(" + std::to_string(v.get<int64_t>()) + ")";
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
      std::string text(buf, ec == std::errc() ? end : buf);
      // to_chars() gives the shortest form, so 3.0 comes out as "3" and gets ".0" back to read as
      // a float; "1e+30" has an 'e' and stays.
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return "Number(" + text + ")";
    }
    case Json::value_t::array: {
      std::string out = "Array [";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        // The recursion goes as deep as the value, which verify_export() has limited while
        // parsing.
        out += diagnostic(e);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "Object {";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += tolvin::core::quoted(k) + ": " + diagnostic(e);
      }
      return out + "}";
    }
    default:
      return "Null";
  }
}

// The "sha256" of a manifest entry; empty when it has none.
std::string listed_sha(const Json& e) {
  // The empty result equals no hex digest, so an entry without a digest is reported as a mismatch
  // rather than skipped.
  if (!e.is_object()) return "";
  auto s = e.find("sha256");
  return s != e.end() && s->is_string() ? s->get<std::string>() : "";
}

// Gathers discrepancies in found instead of stopping at the first; an empty found at the end is
// the pass. The calls have an order: mail() and groupware() fill settled, and listed() goes by it,
// so that one bad file is not reported twice. files refers into the parsed manifest, which must
// outlive the Check.
struct Check {
  const RunContext& ctx;
  const ExportDir& dir;
  const Json& files;
  std::vector<std::string> found;
  uint64_t items = 0;
  // Listed files already compared with their digest, or already reported.
  std::set<std::string> settled;

  const std::string& tenant() const { return ctx.account.tenant_id; }
  const std::string& address() const { return ctx.account.address; }

  // Null when the manifest does not list rel; otherwise a pointer into files.
  const Json* entry(const std::string& rel) const {
    auto it = files.find(rel);
    return it == files.end() ? nullptr : &*it;
  }

  void mail();
  void message(const std::string& mailbox, uint64_t uid);
  void groupware();
  void listed();
  void unlisted();
};

void Check::mail() {
  std::vector<std::string> names;
  try {
    names = ctx.store.mailbox_names(tenant(), address(), ctx.mailbox_limit + 1);
  } catch (const StoreError& e) {
    found.push_back("cannot list mailboxes: " + std::string(e.what()));
    return;
  }
  if (names.size() > ctx.mailbox_limit) {
    found.push_back(too_many_mailboxes(ctx.mailbox_limit));
    // The excess has been reported, so the check goes on with the names within the limit; the
    // verdict is a failure either way.
    names.resize(ctx.mailbox_limit);
  }
  for (const std::string& mailbox : names) {
    std::vector<uint64_t> uids;
    try {
      uids = ctx.store.list_uids(tenant(), address(), mailbox);
    } catch (const StoreError& e) {
      found.push_back("cannot list " + shown(mailbox) + ": " + e.what());
      continue;
    }
    for (uint64_t uid : uids) message(mailbox, uid);
  }
}

void Check::message(const std::string& mailbox, uint64_t uid) {
  // Built by the function the export used, so the path is also the manifest key.
  const std::string rel = mail_path(mailbox, uid);
  const std::string where = shown(mailbox) + ":" + std::to_string(uid);
  const Json* e = entry(rel);
  if (e == nullptr) {
    found.push_back(where + " is in the store and NOT in the export");
    return;
  }
  std::optional<std::string> body;
  try {
    body = ctx.store.fetch(tenant(), address(), mailbox, uid);
  } catch (const StoreError&) {
  }
  // An absent body here means a failed fetch as well as a missing message. The return comes before
  // settled is touched, so listed() still checks the file against its manifest digest.
  if (!body) {
    found.push_back(where + " unreadable from the store");
    return;
  }
  const std::string expected = listed_sha(*e);
  // From here on this function reports on the file itself, so listed() leaves it out.
  settled.insert(rel);
  // The store is compared with the manifest, then the disk with the manifest; when both hold,
  // store and disk have the same digest. If the first comparison fails, the file is not read.
  const std::string stored = sha_hex(*body);
  // The message is released before the file is read; only its digest is still needed.
  body.reset();
  if (stored != expected) {
    found.push_back(where + " manifest checksum disagrees with the store");
  } else {
    std::string on_disk;
    try {
      on_disk = dir.digest(rel);
    } catch (const std::system_error&) {
      on_disk = sha_hex("");  // an unreadable file counts as empty
    }
    if (on_disk != expected) found.push_back(shown(rel) + " on disk does not match its manifest checksum");
  }
  ++items;
}

void Check::groupware() {
  for (const DavPlace& place : kDavPlaces) {
    std::vector<tolvin::store::DavCollection> collections;
    try {
      collections = ctx.store.dav_list_collections(tenant(), address(), place.kind);
    } catch (const StoreError& e) {
      found.push_back("cannot list " + std::string(place.word) + ": " + e.what());
      continue;
    }
    for (const auto& collection : collections) {
      const std::string col_shown = std::string(place.word) + "/" + shown(collection.name);
      std::vector<tolvin::store::DavObjectRef> refs;
      try {
        refs = ctx.store.dav_list_objects(tenant(), address(), place.kind, collection.name);
      } catch (const StoreError& e) {
        found.push_back("cannot list " + col_shown + ": " + e.what());
        continue;
      }
      for (const auto& ref : refs) {
        const std::string rel = dav_path(place, collection.name, ref.uid);
        const std::string where = col_shown + "/" + shown(ref.uid);
        if (entry(rel) == nullptr) {
          found.push_back(where + " missing from the export");
          continue;
        }
        // A read that fails leaves content empty, which differs from an object that has bytes. If
        // the object is empty too, rel is not settled, and listed() reports the file if it cannot
        // read it either.
        std::string content;
        try {
          content = dir.read(rel);
        } catch (const std::system_error&) {
        }
        std::optional<tolvin::store::DavObject> object;
        try {
          object = ctx.store.dav_get_object(tenant(), address(), place.kind, collection.name, ref.uid);
        } catch (const StoreError&) {
        }
        if (!object) {
          found.push_back(where + " unreadable from the store");
          continue;
        }
        // Compares bytes, not digests, so the manifest entry is still unchecked after a match.
        // That is why rel is settled only when a difference has been reported; a match is left to
        // listed().
        if (object->bytes != content) {
          found.push_back(where + " differs from the store");
          settled.insert(rel);
          continue;
        }
        ++items;
      }
    }
  }
}

void Check::listed() {
  // Covers what the store comparisons leave: account.json, the index.json and collection.json
  // files, Sieve scripts, matching calendar and contact objects, and items since removed from the
  // store.
  for (const auto& [rel, e] : files.items()) {
    if (settled.count(rel) != 0) continue;
    std::optional<std::string> on_disk;
    try {
      on_disk = dir.digest(rel);
    } catch (const std::system_error&) {
      // A file that cannot be read matches no digest, not even the empty one.
    }
    if (!on_disk || *on_disk != listed_sha(e))
      found.push_back(shown(rel) + " on disk does not match its manifest checksum");
  }
}

void Check::unlisted() {
  // Kept apart and sorted before joining found, because the order of directory entries is not
  // fixed; the report then does not depend on it.
  std::vector<std::string> extra;
  dir.each_file(
      [&](const std::string& rel) {
        if (rel != "manifest.json" && files.find(rel) == files.end())
          extra.push_back(shown(rel) + " is in the export and NOT in the manifest");
      },
      [&](const std::string& rel, const std::error_code& error) {
        extra.push_back((rel.empty() ? std::string("the export directory") : shown(rel)) +
                        " cannot be listed: " + error.message());
      });
  std::sort(extra.begin(), extra.end());
  found.insert(found.end(), extra.begin(), extra.end());
}

}  // namespace

// Returns 0 only when no discrepancy was found; 1 covers both a failed check and a manifest that
// is unusable or names another account. Problems up to the file index end the run at once, later
// ones are collected.
int verify_export(const RunContext& ctx, const std::string& path) {
  std::optional<ExportDir> dir;
  Json manifest;
  try {
    dir.emplace(ExportDir::open_existing(path));
    // Nesting deeper than a JSON reader's usual 128 levels is no manifest,
    // and would exhaust the stack of anything that walks it.
    struct TooDeep {};
    // The parser calls this while it reads, so the throw ends parsing before a deeper tree is
    // built: depth 128 passes, 129 does not. TooDeep is no Json exception and so has a handler of
    // its own.
    const Json::parser_callback_t depth_limit = [](int depth, Json::parse_event_t, Json&) {
      if (depth > 128) throw TooDeep{};
      return true;
    };
    try {
      manifest = Json::parse(dir->read("manifest.json"), depth_limit);
    } catch (const TooDeep&) {
      print(ctx.err, "cannot read manifest.json\n");
      return 1;
    }
  } catch (const std::system_error&) {
    print(ctx.err, "cannot read manifest.json\n");
    return 1;
  } catch (const Json::exception&) {
    print(ctx.err, "cannot read manifest.json\n");
    return 1;
  }
  const Json* subject = nullptr;
  if (manifest.is_object()) {
    auto it = manifest.find("subject");
    if (it != manifest.end()) subject = &*it;
  }
  // The order of the tests matters: get_ref() throws on a value that is not a string, and no
  // handler surrounds it here.
  if (subject == nullptr || !subject->is_string() || subject->get_ref<const std::string&>() != ctx.account.address) {
    // A missing subject reads None, while the number 5 reads Some(Number(5)).
    const std::string shown_subject = subject == nullptr ? "None" : "Some(" + diagnostic(*subject) + ")";
    print(ctx.err, "this export is for " + shown_subject + ", not " + shown(ctx.account.address) + "\n");
    return 1;
  }
  // manifest is an object here, since subject would have been null otherwise.
  auto files = manifest.find("files");
  if (files == manifest.end() || !files->is_object()) {
    print(ctx.err, "manifest has no file index\n");
    return 1;
  }
  Check check{ctx, *dir, *files, {}, 0, {}};
  check.mail();
  check.groupware();
  check.listed();
  check.unlisted();
  print(ctx.out, "verified  " + std::to_string(check.items) + " items against the store\n");
  if (check.found.empty()) {
    print(ctx.out, std::string(kPass));
    return 0;
  }
  std::string text = "FAIL      " + std::to_string(check.found.size()) + " discrepancies:\n";
  for (size_t i = 0; i < check.found.size() && i < kShown; ++i) text += "  " + check.found[i] + "\n";
  print(ctx.err, text);
  return 1;
}

}  // namespace tolvin::backup::account_export
