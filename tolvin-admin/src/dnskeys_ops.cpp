/*
 * Runs the DNSSEC key subcommands for one registered domain and prints the outcome as lines of
 * text. run finds the owning tenant through the domain registry, because key records are stored
 * under tenant and domain, and passes it to the handler of the subcommand. Handlers turn a
 * KeyError into an error line and exit code 1. A KSK roll spans several runs: roll_start stages a
 * key, ds_check with mark records that the parent serves its DS, and roll_switch relies on that
 * record.
 */
#include "tolvin/admin/dnskeys_ops.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "tolvin/admin/domain.hpp"
#include "tolvin/admin/provision/error.hpp"
#include "tolvin/admin/verify.hpp"
#include "tolvin/core/clock.hpp"
#include "tolvin/core/lines.hpp"
#include "tolvin/core/text.hpp"

namespace tolvin::admin::dnskeys::ops {
namespace {

namespace core = tolvin::core;
namespace fdb = tolvin::fdb;
using tolvin::core::lines::err;
using tolvin::core::lines::out;
using tolvin::core::lines::safe;

// Left-aligned in a column of `width` characters; a longer text stays whole.
std::string left(std::string text, size_t width) {
  // Counts characters, not bytes, so a two-byte letter takes one column: "é" at width 5 gets four
  // spaces.
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++chars) {
    char32_t cp;
    const size_t len = core::utf8_next(text, i, &cp);
    // When no sequence can be read, one byte is skipped and counted as a character, which keeps
    // the loop moving on malformed text.
    i += len == 0 ? 1 : len;
  }
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

// Measures bytes, which equals columns for the decimal numbers it is given here: "257" at width 6
// gets three leading spaces.
std::string right(const std::string& text, size_t width) {
  return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

// The first n characters (whole UTF-8 sequences) of a text.
std::string first_chars(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count) {
    char32_t cp;
    const size_t len = core::utf8_next(text, i, &cp);
    i += len == 0 ? 1 : len;
  }
  // i stands at the end of a whole sequence, so the cut does not split a character.
  return std::string(text.substr(0, i));
}

uint64_t now() { return core::now_secs(); }

int show(fdb::Database& db, const std::string& tenant, const std::string& domain) {
  std::optional<std::vector<KeyStatus>> rows;
  try {
    rows = key_status(db, tenant, domain);
  } catch (const KeyError& e) {
    err(safe(e.what()));
    return 1;
  }
  // A missing record is a normal state and exits with 0, unlike one that cannot be read.
  if (!rows) {
    out("no key record \xE2\x80\x94 keys are created on first signed serve");
    return 0;
  }
  // The column positions must match the widths passed to left and right below.
  out("role  state      tag     created     public");
  for (const auto& row : *rows) {
    out(left(safe(row.role), 5) + " " + left(safe(row.state), 10) + " " + right(std::to_string(row.tag), 6) + "  " +
        left(std::to_string(row.created), 11) + " " + first_chars(safe(row.public_key), 24) + "\xE2\x80\xA6");
    if (row.role != "ksk") continue;
    // A failure here costs just this key's DS line; the remaining rows are still shown.
    try {
      out("      DS for the parent/registrar: " + safe(domain) + ". IN DS " + ds_of(domain, row).presentation);
    } catch (const tolvin::Error& e) {
      err("      ds: " + safe(e.what()));
    }
  }
  return 0;
}

// Makes at most one rollover step per run, and "nothing to do" is also success, so it suits
// repeated runs. The plan must carry a master key, which is dereferenced even when no step is due.
int tick(fdb::Database& db, const Plan& o, const std::string& tenant) {
  try {
    const RollStep step = advance_zsk_rollover(db, *o.master, tenant, o.domain, o.policy, now());
    if (step.kind == RollStep::Kind::Nothing)
      out("nothing to do: " + step.reason);
    else
      out("advanced: " + step.name());
    return 0;
  } catch (const KeyError& e) {
    err(safe(e.what()));
    return 1;
  }
}

// The active KSK stays in place; the new one is stored as staged until the switch. This also needs
// the plan's master key.
int roll_start(fdb::Database& db, const Plan& o, const std::string& tenant) {
  try {
    const uint16_t tag = start_ksk_roll(db, *o.master, tenant, o.domain, now());
    out("staged incoming KSK, tag " + std::to_string(tag));
    out("publish its DS at the parent (see `show`), verify with ds-check,");
    out("wait out the parent's DS TTL, THEN roll-ksk-switch");
    return 0;
  } catch (const KeyError& e) {
    err(safe(e.what()));
    return 1;
  }
}

// Needs no master key, since the switch relabels a key that is already stored. The unverified flag
// skips the check of the recorded DS tag.
int roll_switch(fdb::Database& db, const Plan& o, const std::string& tenant) {
  try {
    const uint16_t tag = switch_ksk(db, tenant, o.domain, now(), o.unverified);
    out("switched: KSK tag " + std::to_string(tag) + " is now active; the OLD key is gone");
    out("the OLD DS can come off the parent once caches expire; ds-check shows it");
    return 0;
  } catch (const KeyError& e) {
    err(safe(e.what()));
    return 1;
  }
}

// The DS of a KSK counts as present only when the parent serves that very
// record (tag, algorithm, digest type and digest), not just its tag.
bool served(const std::vector<std::string>& answers, const DsRecord& ds) {
  // Rebuilds the DS record data in wire order, with the tag high byte first: 4660 (0x1234) becomes
  // 0x12, 0x34. One comparison then covers all four fields.
  std::string wire;
  wire += static_cast<char>(ds.key_tag >> 8);
  wire += static_cast<char>(ds.key_tag & 0xFF);
  wire += static_cast<char>(ds.algorithm);
  wire += static_cast<char>(ds.digest_type);
  wire += ds.digest;
  for (const auto& a : answers)
    if (a == wire) return true;
  return false;
}

// The lookup comes first and any failure returns before mark_ds, so a resolver problem cannot
// remove recorded tags. A lookup that succeeds without a match does remove them when mark is set.
int ds_check(fdb::Database& db, const Plan& o, const std::string& tenant) {
  auto verifier = verify::DnsVerifier::from_system();
  if (!verifier.ready()) {
    err("resolver: " + safe(AdminError::dns(verifier.error()).what()));
    return 1;
  }
  std::vector<std::string> answers;
  std::vector<uint16_t> tags;
  try {
    answers = verifier.probe_ds(o.domain);
    tags = verify::DnsVerifier::ds_tags(answers);
  } catch (const AdminError& e) {
    err("DS lookup failed (" + safe(e.what()) + "); saying nothing rather than guessing");
    return 1;
  }
  std::string list = "[";
  // Tags 10 and 20 print as "[10, 20]", and no tags as "[]".
  for (size_t i = 0; i < tags.size(); ++i) list += (i ? ", " : "") + std::to_string(tags[i]);
  out("DS tags at the parent right now: " + list + "]");

  std::optional<std::vector<KeyStatus>> rows;
  try {
    rows = key_status(db, tenant, o.domain);
  } catch (const KeyError& e) {
    // A record that cannot be read is a failure, never "nothing to compare".
    err(safe(e.what()));
    return 1;
  }
  if (!rows) {
    out("(no key record here to compare against)");
    return 0;
  }
  for (const auto& row : *rows) {
    if (row.role != "ksk") continue;
    bool present = false;
    try {
      present = served(answers, ds_of(o.domain, row));
    } catch (const tolvin::Error&) {
      present = false;  // a KSK without a DS form has no DS at the parent
    }
    // A DS of the same tag that is not this key's must not read as none at
    // all: the tag list printed above shows it.
    const bool tag_served = std::find(tags.begin(), tags.end(), row.tag) != tags.end();
    // The exact match is tested first, because a matching record also puts its tag in the list.
    out("our " + safe(row.state) + " KSK tag " + std::to_string(row.tag) + ": " +
        (present      ? "DS PRESENT at parent"
         : tag_served ? "a DS with this tag is at the parent, but its algorithm or digest does not match this key"
                      : "no DS at parent"));
    if (!o.mark) continue;
    try {
      // Each KSK is marked in its own transaction, so marks made before a failure stay recorded.
      // An absent DS is written too, which withdraws an earlier mark.
      mark_ds(db, tenant, o.domain, row.tag, present);
    } catch (const KeyError& e) {
      err("mark: " + safe(e.what()));
      return 1;
    }
  }
  if (o.mark) out("recorded \xE2\x80\x94 the daemon's failure posture follows what ds-check found");
  return 0;
}

}  // namespace

int run(const std::shared_ptr<fdb::Database>& db, const Plan& o) {
  domains::DomainRegistry domains(db);
  std::optional<domains::DomainRecord> record;
  try {
    record = domains.get_by_name(o.domain);
  } catch (const AdminError& e) {
    err("registry: " + safe(e.what()));
    return 1;
  }
  if (!record) {
    err(safe(o.domain) + " is not a registered domain");
    return 1;
  }
  // The tenant is part of the key under which the DNSSEC record is stored, so nothing can be
  // looked up without it.
  if (record->tenant.empty()) {
    err(safe(o.domain) + " has no tenant; nothing tenant-scoped exists for it");
    return 1;
  }
  const std::string& tenant = record->tenant;
  if (o.subcommand == "show") return show(*db, tenant, o.domain);
  if (o.subcommand == "tick") return tick(*db, o, tenant);
  if (o.subcommand == "roll-ksk-start") return roll_start(*db, o, tenant);
  if (o.subcommand == "roll-ksk-switch") return roll_switch(*db, o, tenant);
  // Any subcommand not matched above runs ds_check, so names have to be validated before the plan
  // gets here.
  return ds_check(*db, o, tenant);
}

}  // namespace tolvin::admin::dnskeys::ops
