// The export run: mail, calendars and contacts, Sieve scripts, the account
// description and the manifest, in that order, one read at a time. Any read
// or write that fails stops the run before the manifest is written, so a
// directory with a manifest.json is a complete export.
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <vector>

#include "export_common.hpp"
#include "tolvin/backup/account_export.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/error.hpp"

namespace tolvin::backup::account_export {

namespace {

using tolvin::admin::AdminError;
using tolvin::admin::provision::AccountRecord;
using tolvin::admin::provision::RecoveryRecord;
using tolvin::store::StoreError;
using Json = nlohmann::json;

constexpr const char* kNote =
    "Credentials and recovery tokens are deliberately not exported. A password hash tells you nothing you do "
    "not already know and would make this file worth stealing.";

// Ends the run: its message is printed on standard error.
struct Stop {
  std::string message;
};

// State shared by the steps of one run. ctx and dir are references, so both must outlive the Run.
// The steps add to files and counts as they go, and manifest_json() turns both into the manifest,
// so it has to be called last.
struct Run {
  const RunContext& ctx;
  const ExportDir& dir;
  FileIndex files;
  std::map<std::string, uint64_t> counts;

  const std::string& tenant() const { return ctx.account.tenant_id; }
  const std::string& address() const { return ctx.account.address; }

  // Turns a failed write into a Stop, so the steps need no handler of their own for it. An empty
  // sha makes write_file() hash the bytes; a non-empty one is recorded as given, without a check,
  // so a caller must know that it belongs to these bytes. failure_label goes into the message as
  // it is and has to be escaped already.
  void write(const std::string& rel, std::string_view bytes, std::string_view failure_label,
             std::string_view sha = {}) {
    try {
      dir.write_file(rel, bytes, files, sha);
    } catch (const std::system_error& e) {
      throw Stop{"cannot write " + std::string(failure_label) + ": " + e.code().message()};
    }
  }
  void write(const std::string& rel, std::string_view bytes) { write(rel, bytes, shown(rel)); }

  void mail();
  void groupware();
  void sieve();
  std::string account_json();
  std::string manifest_json();
};

void Run::mail() {
  std::vector<std::string> names;
  try {
    // Asks for one name more than the limit, so that a full account and an overfull one can be
    // told apart: with a limit of 100 the request is for 101, and a reply of 101 trips the check
    // below while 100 passes.
    names = ctx.store.mailbox_names(tenant(), address(), ctx.mailbox_limit + 1);
  } catch (const StoreError& e) {
    throw Stop{"cannot list mailboxes: " + std::string(e.what())};
  }
  if (names.size() > ctx.mailbox_limit) throw Stop{too_many_mailboxes(ctx.mailbox_limit)};
  uint64_t messages = 0;
  for (const std::string& mailbox : names) {
    std::vector<uint64_t> uids;
    try {
      uids = ctx.store.list_uids(tenant(), address(), mailbox);
    } catch (const StoreError& e) {
      throw Stop{"cannot list " + shown(mailbox) + ": " + e.what()};
    }
    // Must name the same directory as mail_path(), so that index.json lies beside its messages. It
    // cannot clash with one of them, since their names are digits and ".eml".
    const std::string dir_rel = "mail/" + safe(mailbox);
    Json entries = Json::array();
    for (uint64_t uid : uids) {
      const std::string where = shown(mailbox) + ":" + std::to_string(uid);
      std::optional<std::string> body;
      try {
        body = ctx.store.fetch(tenant(), address(), mailbox, uid);
      } catch (const StoreError& e) {
        throw Stop{"cannot read " + where + ": " + e.what()};
      }
      if (!body) throw Stop{"message " + where + " has no body; refusing to claim a complete export"};
      // Only an absent value is exported as absent; a failed read stops the
      // run like a failed body read.
      std::optional<std::vector<std::string>> flags;
      try {
        flags = ctx.store.get_flags(tenant(), address(), mailbox, uid);
      } catch (const StoreError& e) {
        throw Stop{"cannot read the flags of " + where + ": " + e.what()};
      }
      std::optional<int64_t> internal_date;
      std::string sha;
      try {
        // Without a record the date stays null and sha stays empty, which leaves the hashing to
        // write_file().
        if (auto rec = ctx.store.message_record(tenant(), address(), mailbox, uid)) {
          internal_date = rec->internal_date;
          // The fetch checked the body against this digest (a uid's record
          // keeps its body), so the body need not be hashed a second time.
          if (rec->size == body->size()) sha = tolvin::store::BlobId(rec->blob_id).hex();
        }
      } catch (const StoreError& e) {
        throw Stop{"cannot read the internal date of " + where + ": " + e.what()};
      }
      const std::string rel = mail_path(mailbox, uid);
      write(rel, *body, shown(rel), sha);
      Json entry = Json::object();
      entry["bytes"] = static_cast<uint64_t>(body->size());
      // Relative to the directory of the index: uid 7 in INBOX is "7.eml" here and
      // "mail/INBOX/7.eml" in the manifest.
      entry["file"] = std::to_string(uid) + ".eml";
      entry["flags"] = flags ? Json(*flags) : Json::array();
      entry["internaldate"] = internal_date ? Json(*internal_date) : Json(nullptr);
      // Taken from the index write() has just filled, so index.json and the manifest agree on the
      // digest. at() would throw if this ran before the write.
      entry["sha256"] = files.at(rel).sha256;
      entry["uid"] = uid;
      entries.push_back(std::move(entry));
      ++messages;
    }
    Json index = Json::object();
    index["mailbox"] = mailbox;
    index["messages"] = std::move(entries);
    // Written for an empty mailbox too, with an empty messages array; this is also what creates
    // that mailbox's directory.
    write(dir_rel + "/index.json", pretty(index));
  }
  counts["mailboxes"] = names.size();
  counts["messages"] = messages;
  print(ctx.out, "  mail       " + std::to_string(messages) + " messages in " + std::to_string(names.size()) +
                     " mailboxes\n");
}

void Run::groupware() {
  uint64_t objects = 0;
  for (const DavPlace& place : kDavPlaces) {
    std::vector<tolvin::store::DavCollection> collections;
    try {
      collections = ctx.store.dav_list_collections(tenant(), address(), place.kind);
    } catch (const StoreError& e) {
      throw Stop{"cannot list " + std::string(place.word) + ": " + e.what()};
    }
    for (const auto& collection : collections) {
      const std::string col_shown = std::string(place.word) + "/" + shown(collection.name);
      std::vector<tolvin::store::DavObjectRef> refs;
      try {
        refs = ctx.store.dav_list_objects(tenant(), address(), place.kind, collection.name);
      } catch (const StoreError& e) {
        throw Stop{"cannot list " + col_shown + ": " + e.what()};
      }
      for (const auto& ref : refs) {
        const std::string where = col_shown + "/" + shown(ref.uid);
        std::optional<tolvin::store::DavObject> object;
        try {
          object = ctx.store.dav_get_object(tenant(), address(), place.kind, collection.name, ref.uid);
        } catch (const StoreError& e) {
          throw Stop{"cannot read " + where + ": " + e.what()};
        }
        // A listed object that is gone stops the run, unlike a vanished Sieve script, which
        // sieve() skips.
        if (!object) throw Stop{where + " vanished mid-export; refusing to claim a complete export"};
        write(dav_path(place, collection.name, ref.uid), object->bytes);
        ++objects;
      }
      Json description = Json::object();
      description["collection"] = collection.name;
      description["components"] = collection.components;
      description["displayName"] = collection.display_name;
      // The number listed is also the number written, because a missing object has already ended
      // the run.
      description["objects"] = static_cast<uint64_t>(refs.size());
      write(std::string(place.word) + "/" + safe(collection.name) + "/collection.json", pretty(description));
    }
    // Gives "calendars_collections" and "contacts_collections", while dav_objects below sums over
    // both kinds.
    counts[std::string(place.word) + "_collections"] = collections.size();
  }
  counts["dav_objects"] = objects;
  print(ctx.out, "  groupware  " + std::to_string(objects) + " calendar and contact objects\n");
}

void Run::sieve() {
  uint64_t scripts = 0;
  std::optional<std::string> single;
  try {
    single = ctx.registry.get_sieve(address());
  } catch (const AdminError& e) {
    throw Stop{"cannot read the Sieve record: " + std::string(e.what())};
  }
  // The single record and the named scripts are separate reads and both count: one record and two
  // scripts give 3.
  if (single) {
    write("sieve/active.sieve", *single, "sieve/active.sieve");
    ++scripts;
  }
  std::vector<tolvin::admin::provision::SieveScriptEntry> listed;
  try {
    listed = ctx.registry.sieve_list_scripts(address());
  } catch (const AdminError& e) {
    throw Stop{"cannot list the Sieve scripts: " + std::string(e.what())};
  }
  for (const auto& script : listed) {
    std::optional<std::string> text;
    try {
      text = ctx.registry.sieve_get_script(address(), script.name);
    } catch (const AdminError& e) {
      throw Stop{"cannot read the Sieve script " + shown(script.name) + ": " + e.what()};
    }
    if (!text) continue;  // removed since the listing
    // A script named "active" becomes "%61ctive.sieve" here. With plain safe() it would ask for
    // sieve/active.sieve again, and the exclusive create would stop the run if the single record
    // had been written above.
    write("sieve/" + script_component(script.name) + ".sieve", *text);
    ++scripts;
  }
  counts["sieve_scripts"] = scripts;
  print(ctx.out, "  filters    " + std::to_string(scripts) + " Sieve scripts\n");
}

std::string status_word(tolvin::admin::provision::AccountStatus s) {
  using enum tolvin::admin::provision::AccountStatus;
  // There is no default case, so a compiler can warn when an enumerator is added without a word
  // here; a value outside the cases gets the last return.
  switch (s) {
    case Active:
      return "Active";
    case Suspended:
      return "Suspended";
    case Locked:
      return "Locked";
    case Maintenance:
      return "Maintenance";
    case Deleted:
      return "Deleted";
  }
  return "Active";
}

std::string Run::account_json() {
  const AccountRecord& a = ctx.account;
  // A recovery record that cannot be read is shown as none.
  std::optional<RecoveryRecord> recovery;
  try {
    recovery = ctx.registry.recovery_record(a.id);
  } catch (const AdminError&) {
  }
  Json j = Json::object();
  j["address"] = a.address;
  j["aliases"] = a.aliases;
  j["createdAt"] = a.created_at;
  j["displayName"] = a.display_name;
  j["domain"] = a.domain;
  j["note"] = kNote;
  j["quotaBytes"] = a.quota_bytes;
  // Null in this member and the next covers an account without a record as well as a failed read.
  j["recoveryAddress"] = recovery ? Json(recovery->address) : Json(nullptr);
  j["recoveryVerified"] = recovery ? Json(recovery->verified) : Json(nullptr);
  j["status"] = status_word(a.status);
  return pretty(j);
}

std::string Run::manifest_json() {
  Json counts_j = Json::object();
  for (const auto& [name, n] : counts) counts_j[name] = n;
  Json files_j = Json::object();
  // The library reads the braced list of name and value pairs as an object, so each path maps to
  // an object with the members bytes and sha256.
  for (const auto& [rel, entry] : files) files_j[rel] = Json{{"bytes", entry.bytes}, {"sha256", entry.sha256}};
  Json j = Json::object();
  j["counts"] = std::move(counts_j);
  j["exportedAt"] = chrono_now();
  j["files"] = std::move(files_j);
  j["format"] = std::string(kFormat);
  j["notIncluded"] = Json::array({"password hash and recovery tokens (credentials, not subject data)",
                                  "the message-acceptance ledger (platform records, no account reference)"});
  j["subject"] = ctx.account.address;
  return pretty(j);
}

}  // namespace

// Returns 0 for a finished export and 1 for a failure. Nothing written is removed after a failure:
// the directory stays, and a second run to the same path is refused by create().
int export_account(const RunContext& ctx, const std::string& path) {
  const std::string address = shown(ctx.account.address);
  print(ctx.out, "exporting " + address + "\n");
  std::optional<ExportDir> dir;
  try {
    dir.emplace(ExportDir::create(path));
  } catch (const std::system_error& e) {
    print(ctx.err, "cannot create " + shown(path) + ": " + e.code().message() + "\n");
    return 1;
  }
  Run run{ctx, *dir, {}, {}};
  try {
    run.mail();
    run.groupware();
    run.sieve();
    // Has to come before the manifest: write() enters account.json in files, and manifest_json()
    // takes its list from there.
    run.write("account.json", run.account_json(), "account.json");
    try {
      // Uses write_new(), so the manifest does not list itself, as it cannot hold its own digest;
      // the verification leaves this name out of its search for unlisted files.
      dir->write_new("manifest.json", run.manifest_json());
    } catch (const std::system_error& e) {
      throw Stop{"cannot write manifest.json: " + e.code().message()};
    }
  } catch (const Stop& stop) {
    print(ctx.err, stop.message + "\n");
    return 1;
  }
  print(ctx.out, "\ndone      " + address + " -> " + shown(path) + "\n" +
                     "Verify it with:  tolvin-account-export --address " + address + " --out " + shown(path) +
                     " --verify\n");
  return 0;
}

}  // namespace tolvin::backup::account_export
