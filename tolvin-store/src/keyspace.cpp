/*
 * Builds the keys under which the store keeps its records, and parses some of them back. A key is
 * a run of fixed words, checked texts and fixed-width binary fields, mostly parted by 00 bytes, so
 * that related records sit side by side for one range scan. The builders chain small steps on Key,
 * often from a helper for the tenant, account or mailbox part, and finish with a size check. The
 * parsers step over binary fields by fixed offsets, since these may hold 00 bytes, and give
 * nullopt for another shape. The layouts are the stored format: changing one puts existing records
 * out of reach.
 */
#include "tolvin/store/keyspace.hpp"

#include <cstring>

#include <fmt/format.h>

#include "bytes.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/error.hpp"

namespace tolvin::store {
namespace {

using sv = std::string_view;
using detail::valid_utf8;

// Assembles one key; every text goes through Keyspace::check_segment and the
// finished key through the size limit.
class Key {
 public:
  // Appends without the 00 check, so it is for words fixed in the code and bytes whose form is
  // known; text from a caller goes through t().
  Key& w(sv fixed) {
    s_.append(fixed);
    return *this;
  }
  Key& z() {
    s_ += '\0';
    return *this;
  }
  // Throws before anything is appended. Without the check, a tenant holding a 00 would read back
  // as two segments and could land among the keys of another record. Empty text passes.
  Key& t(sv text) {
    Keyspace::check_segment(text);
    s_.append(text);
    return *this;
  }
  // Big-endian puts the high byte first, so the byte order of keys is the numeric order: 255 ends
  // in 00 FF and sorts before 256, which ends in 01 00.
  Key& be64(uint64_t v) {
    detail::put_be64(s_, v);
    return *this;
  }
  Key& be32(uint32_t v) {
    detail::put_be32(s_, v);
    return *this;
  }
  template <size_t N>
  Key& h(const std::array<uint8_t, N>& d) {
    // Raw bytes of a fixed width that may include 00, so a parser has to take them by length and
    // not look for the next separator.
    s_.append(reinterpret_cast<const char*>(d.data()), N);
    return *this;
  }
  std::string done() {
    // Checked once on the whole key, so separators and binary fields count towards the limit too.
    if (s_.size() > kMaxKeyBytes)
      throw StoreError::invalid(fmt::format("key of {} bytes exceeds the {}-byte limit", s_.size(), kMaxKeyBytes));
    // Moves the text out and leaves the Key spent, so done() is called once, as the last step.
    return std::move(s_);
  }

 private:
  std::string s_;
};

// Each step returns a reference to the temporary Key; std::move lets the result take over its
// string instead of copying it. T, A, M and C do not end in 00, so a builder adds z() before it
// goes on.
Key T(sv tenant) { return std::move(Key().w("t").z().t(tenant)); }
Key A(sv tenant, sv account) { return std::move(T(tenant).z().w("acct").z().t(account)); }
Key M(sv tenant, sv account, sv mailbox) { return std::move(A(tenant, account).z().w("mbox").z().t(mailbox)); }
// Unlike the other helpers this one already ends in 00, so the registry builders go straight on
// with w().
Key P() { return std::move(Key().w("prov").z()); }
// kind stands where the account's fixed words such as mbox or undel stand, so it must differ from
// them or the records would mix.
Key C(sv tenant, sv account, sv kind, sv collection) {
  return std::move(A(tenant, account).z().t(kind).z().t(collection));
}

// A day number as at least ten decimal digits.
std::string day_digits(uint64_t day) { return fmt::format("{:010}", day); }

// The caller must have checked that N bytes exist from pos on; memcpy does not check.
template <size_t N>
std::array<uint8_t, N> take_hash(sv s, size_t pos) {
  std::array<uint8_t, N> out{};
  std::memcpy(out.data(), s.data() + pos, N);
  return out;
}

}  // namespace

// Refuses 00 alone, since that is the byte that parts segments; other bytes pass, even where they
// are not valid UTF-8.
void Keyspace::check_segment(sv text) {
  if (text.find('\0') == sv::npos) return;
  constexpr size_t kShown = 64;
  // Shows 64 bytes at most, so that a huge input does not swell the error message.
  std::string shown = core::quoted(text.substr(0, kShown));
  if (text.size() > kShown) shown += "...";
  throw StoreError::invalid("key segment holds a 00 byte: " + shown);
}

// ---------------------------------------------------------------- ranges

std::string Keyspace::prefix_end(sv prefix) {
  // Gives the exclusive end of a scan over a prefix. A trailing FF cannot be raised, so it is
  // dropped and the last byte left goes up by one: 61 FF becomes 62, which is above every key
  // starting with 61 FF.
  std::string out(prefix);
  while (!out.empty() && static_cast<unsigned char>(out.back()) == 0xFF) out.pop_back();
  // An empty prefix, or one of FF bytes alone, has no such successor; a single FF is used, above
  // every key that starts with a lower byte.
  if (out.empty()) return std::string(1, '\xFF');
  out.back() = static_cast<char>(static_cast<unsigned char>(out.back()) + 1);
  return out;
}

// Accepts the mailbox's own key and keys below it, since reading stops at the 00 after the mailbox
// name; a scan can thus map a key it lands on to its mailbox. An empty name or one that is not
// valid UTF-8 gives nullopt.
std::optional<MailboxTriple> Keyspace::parse_mailbox_key(sv key) {
  size_t pos = 0;
  // A fixed word followed by its 00.
  auto word = [&](sv w) {
    // The length test comes before the index, so a key that ends right after the word is refused
    // and not read past its end.
    if (key.substr(pos, w.size()) != w || pos + w.size() >= key.size() || key[pos + w.size()] != '\0') return false;
    pos += w.size() + 1;
    return true;
  };
  // A text segment followed by a 00 and at least one more byte.
  auto text = [&](std::string& out) {
    size_t nul = key.find('\0', pos);
    // Asking for a byte after the 00 keeps pos inside the key for the next step.
    if (nul == sv::npos || nul + 1 >= key.size()) return false;
    out.assign(key.substr(pos, nul - pos));
    pos = nul + 1;
    return true;
  };
  MailboxTriple r;
  if (!word("t") || !text(r.tenant) || !word("acct") || !text(r.account) || !word("mbox")) return std::nullopt;
  size_t nul = key.find('\0', pos);
  r.mailbox.assign(key.substr(pos, nul == sv::npos ? sv::npos : nul - pos));
  if (r.tenant.empty() || r.account.empty() || r.mailbox.empty()) return std::nullopt;
  if (!valid_utf8(r.tenant) || !valid_utf8(r.account) || !valid_utf8(r.mailbox)) return std::nullopt;
  return r;
}

// offset is the length of the prefix in front of the owner, as built by shared_with_prefix. The
// prefix bytes themselves are not compared.
std::optional<SharedWithKey> Keyspace::parse_shared_with(sv key, size_t offset) {
  if (key.size() < offset) return std::nullopt;
  sv rest = key.substr(offset);
  size_t nul = rest.find('\0');
  if (nul == sv::npos) return std::nullopt;
  SharedWithKey r{std::string(rest.substr(0, nul)), std::string(rest.substr(nul + 1))};
  if (r.owner.empty() || r.mailbox.empty() || !valid_utf8(r.owner) || !valid_utf8(r.mailbox)) return std::nullopt;
  return r;
}

std::optional<BlobGcKey> Keyspace::parse_blob_gc(sv key) {
  using namespace std::literals;
  // 48 is 7 for blobgc and its 00, 8 for the due time, 1 for the 00 at index 15 and 32 for the
  // hash. The exact size also keeps the reads below in bounds.
  if (key.size() != 48 || !key.starts_with("blobgc\0"sv) || key[15] != '\0') return std::nullopt;
  return BlobGcKey{detail::get_be(key, 7, 8), take_hash<32>(key, 16)};
}

std::optional<UploadDueKey> Keyspace::parse_upload_due(sv key) {
  using namespace std::literals;
  // Word and 00 take 6 bytes, the due time 8 and the 00 at index 14 one more, 15 in all. The
  // search for separators starts only after them, because the due time may itself contain 00
  // bytes.
  if (key.size() < 15 || !key.starts_with("uplgc\0"sv) || key[14] != '\0') return std::nullopt;
  UploadDueKey r{};
  r.due = static_cast<int64_t>(detail::get_be(key, 6, 8));
  sv rest = key.substr(15);
  size_t a = rest.find('\0');
  if (a == sv::npos) return std::nullopt;
  size_t b = rest.find('\0', a + 1);
  // Exactly two 00 bytes may remain, between tenant, account and upload id; a third means another
  // layout.
  if (b == sv::npos || rest.find('\0', b + 1) != sv::npos) return std::nullopt;
  r.tenant.assign(rest.substr(0, a));
  r.account.assign(rest.substr(a + 1, b - a - 1));
  r.upload_id.assign(rest.substr(b + 1));
  for (const std::string* s : {&r.tenant, &r.account, &r.upload_id})
    if (s->empty() || !valid_utf8(*s)) return std::nullopt;
  return r;
}

std::optional<Hash32> Keyspace::parse_download_link(sv key) {
  using namespace std::literals;
  // 3 bytes for dl and its 00 plus 32 of hash.
  if (key.size() != 35 || !key.starts_with("dl\0"sv)) return std::nullopt;
  return take_hash<32>(key, 3);
}

std::optional<Hash32> Keyspace::parse_account_link(sv key) {
  // Reads from the end, because the texts in front vary in length. Only the 00 before the last 32
  // bytes is checked, so the caller must pass keys that are known to be account links.
  if (key.size() < 33 || key[key.size() - 33] != '\0') return std::nullopt;
  return take_hash<32>(key, key.size() - 32);
}

std::optional<ThreadMemberKey> Keyspace::parse_thread_member(sv key, size_t offset) {
  // The first test guards the second: the subtraction is unsigned and would wrap to a huge number
  // when the key is shorter than offset.
  if (key.size() < offset || key.size() - offset < 16) return std::nullopt;
  ThreadMemberKey r{};
  // Undoes the inversion made in thread_member; the same XOR works both ways.
  r.order = static_cast<int64_t>(detail::get_be(key, offset, 8) ^ (uint64_t{1} << 63));
  r.uid = detail::get_be(key, offset + 8, 8);
  r.mailbox.assign(key.substr(offset + 16));
  if (r.mailbox.empty() || !valid_utf8(r.mailbox)) return std::nullopt;
  return r;
}

// ---------------------------------------------------------------- tenant, account

std::string Keyspace::tenant_root(sv tenant) { return T(tenant).done(); }
// The closing 00 holds a scan to one tenant: without it, ab would also match abc. The other
// prefixes that end in 00 do so for the same reason.
std::string Keyspace::tenant_prefix(sv tenant) { return T(tenant).z().done(); }
std::string Keyspace::all_tenants_prefix() { return Key().w("t").z().done(); }
std::string Keyspace::account(sv tenant, sv account) { return A(tenant, account).done(); }
std::string Keyspace::account_mbox_prefix(sv tenant, sv account) {
  return A(tenant, account).z().w("mbox").z().done();
}
std::string Keyspace::mailbox(sv tenant, sv account, sv mailbox) { return M(tenant, account, mailbox).done(); }
std::string Keyspace::state(sv tenant, sv account, sv name) {
  return A(tenant, account).z().w("state").z().t(name).done();
}
std::string Keyspace::quota(sv tenant, sv account) { return A(tenant, account).z().w("quota").done(); }
std::string Keyspace::email_change(sv tenant, sv account, uint64_t seq, uint8_t sub) {
  // sub goes in through w() as one raw byte, since t() would throw when it is 0. It follows seq,
  // so changes with the same seq stay together, ordered by sub.
  return A(tenant, account).z().w("chg").z().be64(seq).w(sv(reinterpret_cast<const char*>(&sub), 1)).done();
}
std::string Keyspace::email_change_prefix(sv tenant, sv account) { return A(tenant, account).z().w("chg").z().done(); }
std::string Keyspace::append_token(sv tenant, sv account, sv token) {
  return A(tenant, account).z().w("apptok").z().t(token).done();
}
// bytes is the start of a token and gets no closing 00, so the range takes in every token that
// begins with it.
std::string Keyspace::append_token_prefix(sv tenant, sv account, sv bytes) {
  return A(tenant, account).z().w("apptok").z().t(bytes).done();
}
// No 00 stands between day and marker, as both have a fixed width.
std::string Keyspace::append_marker(sv tenant, sv account, uint64_t day, const Hash16& marker) {
  return A(tenant, account).z().w("apmark").z().be64(day).h(marker).done();
}
std::string Keyspace::append_marker_prefix(sv tenant, sv account) {
  return A(tenant, account).z().w("apmark").z().done();
}
// Serves as the prefix of one day's markers and also as a bound, since the markers of earlier days
// sort below it.
std::string Keyspace::append_marker_day(sv tenant, sv account, uint64_t day) {
  return A(tenant, account).z().w("apmark").z().be64(day).done();
}
std::string Keyspace::shared_with(sv tenant, sv account, sv owner, sv mailbox) {
  return A(tenant, account).z().w("shared").z().t(owner).z().t(mailbox).done();
}
std::string Keyspace::shared_with_prefix(sv tenant, sv account) {
  return A(tenant, account).z().w("shared").z().done();
}
// body_holder knows these records by their length after the account, 22 bytes, so a change of
// layout has to be made in both places.
std::string Keyspace::undelete(sv tenant, sv account, uint64_t first, uint64_t second) {
  return A(tenant, account).z().w("undel").z().be64(first).be64(second).done();
}
std::string Keyspace::undelete_prefix(sv tenant, sv account) { return A(tenant, account).z().w("undel").z().done(); }

// ---------------------------------------------------------------- mailbox, message

std::string Keyspace::message(sv tenant, sv account, sv mailbox, uint64_t uid) {
  // body_holder expects exactly uid, 00 and eight bytes after the mailbox name; keep the two in
  // step.
  return M(tenant, account, mailbox).z().w("uid").z().be64(uid).done();
}
std::string Keyspace::message_uid_prefix(sv tenant, sv account, sv mailbox) {
  return M(tenant, account, mailbox).z().w("uid").z().done();
}
// The word uidnext is not uid followed by 00, so a scan over message_uid_prefix does not meet the
// counter.
std::string Keyspace::uid_counter(sv tenant, sv account, sv mailbox) {
  return M(tenant, account, mailbox).z().w("uidnext").done();
}
std::string Keyspace::message_count(sv tenant, sv account, sv mailbox) {
  return M(tenant, account, mailbox).z().w("count").done();
}
// Flags, modseq and thread each have their own word and repeat the UID, so one can be rewritten or
// scanned without touching the message record.
std::string Keyspace::message_flags(sv tenant, sv account, sv mailbox, uint64_t uid) {
  return M(tenant, account, mailbox).z().w("flags").z().be64(uid).done();
}
std::string Keyspace::message_modseq(sv tenant, sv account, sv mailbox, uint64_t uid) {
  return M(tenant, account, mailbox).z().w("modseq").z().be64(uid).done();
}
std::string Keyspace::message_thread(sv tenant, sv account, sv mailbox, uint64_t uid) {
  return M(tenant, account, mailbox).z().w("thread").z().be64(uid).done();
}
std::string Keyspace::message_thread_prefix(sv tenant, sv account, sv mailbox) {
  return M(tenant, account, mailbox).z().w("thread").z().done();
}
std::string Keyspace::expunge_log(sv tenant, sv account, sv mailbox, uint64_t seq) {
  return M(tenant, account, mailbox).z().w("gone").z().be64(seq).done();
}
std::string Keyspace::mailbox_acl(sv tenant, sv account, sv mailbox, sv grantee) {
  return M(tenant, account, mailbox).z().w("acl").z().t(grantee).done();
}
std::string Keyspace::mailbox_acl_prefix(sv tenant, sv account, sv mailbox) {
  return M(tenant, account, mailbox).z().w("acl").z().done();
}
std::string Keyspace::mailbox_scan_skip(sv tenant, sv account, sv mailbox) {
  // A range bound, never stored: only the mailbox's own key is held to the limit.
  std::string k = M(tenant, account, mailbox).done();
  // The mailbox's subkeys go on with 00 and an ASCII word, so 00 FF sorts above them, yet below a
  // longer name: Sent 00 FF comes before Sent2. A scan that starts here skips to the next mailbox.
  k += '\0';
  k += '\xFF';
  return k;
}

// ---------------------------------------------------------------- registry

std::string Keyspace::prov_addr(sv address) { return P().w("addr").z().t(address).done(); }
// The tenant comes before the address so that prov_account_prefix can list the accounts of one
// tenant; prov_addr serves lookups by address alone.
std::string Keyspace::prov_account(sv tenant, sv address) {
  return P().w("acct").z().t(tenant).z().t(address).done();
}
std::string Keyspace::prov_account_prefix(sv tenant) { return P().w("acct").z().t(tenant).z().done(); }
// acctid and acct do not overlap as ranges, because each word is closed by 00. The pairs tenant
// and tenantname, sieve and sieveactive rely on the same rule.
std::string Keyspace::prov_account_id(sv id) { return P().w("acctid").z().t(id).done(); }
std::string Keyspace::prov_account_id_prefix() { return P().w("acctid").z().done(); }
std::string Keyspace::prov_tenant(sv tenant) { return P().w("tenant").z().t(tenant).done(); }
std::string Keyspace::prov_tenant_prefix() { return P().w("tenant").z().done(); }
std::string Keyspace::prov_tenant_name(sv name) { return P().w("tenantname").z().t(name).done(); }
std::string Keyspace::prov_tenant_name_prefix() { return P().w("tenantname").z().done(); }
std::string Keyspace::prov_migration(sv address) { return P().w("migration").z().t(address).done(); }
std::string Keyspace::prov_migration_prefix() { return P().w("migration").z().done(); }
std::string Keyspace::prov_group_prefix(sv tenant) { return P().w("group").z().t(tenant).z().done(); }
std::string Keyspace::prov_delegation_tenant_prefix(sv tenant) {
  return P().w("delegtenant").z().t(tenant).z().done();
}
std::string Keyspace::prov_sieve(sv owner) { return P().w("sieve").z().t(owner).done(); }
std::string Keyspace::prov_sieve_active(sv owner) { return P().w("sieveactive").z().t(owner).done(); }
// With the owner closed by 00, the scripts of one owner form one range in byte order of their
// names.
std::string Keyspace::prov_sieve_script(sv owner, sv name) {
  return P().w("sievescript").z().t(owner).z().t(name).done();
}
std::string Keyspace::prov_sieve_script_prefix(sv owner) { return P().w("sievescript").z().t(owner).z().done(); }
std::string Keyspace::prov_token_prefix() { return P().w("token").done(); }
std::string Keyspace::prov_invite(const Hash32& code_hash) { return P().w("invite").z().h(code_hash).done(); }
std::string Keyspace::prov_invite_prefix() { return P().w("invite").done(); }
std::string Keyspace::prov_cred(sv id) { return P().w("cred").z().t(id).done(); }
std::string Keyspace::prov_totp(sv id) { return P().w("totp").z().t(id).done(); }
std::string Keyspace::prov_totp_recovery_prefix(sv id) { return P().w("totprc").z().t(id).z().done(); }
std::string Keyspace::prov_recovery(sv id) { return P().w("recovery").z().t(id).done(); }
std::string Keyspace::prov_authfail(sv address) { return P().w("authfail").z().t(address).done(); }
std::string Keyspace::prov_session_prefix(sv id) { return P().w("session").z().t(id).z().done(); }
std::string Keyspace::app_password_prefix(sv id) { return P().w("apppw").z().t(id).z().done(); }
std::string Keyspace::prov_stats_accounts() { return P().w("stats").z().w("accounts").done(); }

// ---------------------------------------------------------------- domains, cells, webhooks

std::string Keyspace::domain(sv tenant, sv domain) { return T(tenant).z().w("dom").z().t(domain).done(); }
// Lies outside the tenant's keys, so a domain can be looked up before its tenant is known.
std::string Keyspace::domain_index(sv domain) { return Key().w("domidx").z().t(domain).done(); }
std::string Keyspace::domain_index_prefix() { return Key().w("domidx").z().done(); }
std::string Keyspace::domain_by_id(sv id) { return Key().w("domidbyid").z().t(id).done(); }

// The cell keys part word and text with a slash where other keys use 00. t() still refuses a 00 in
// the text, but lets a slash through.
std::string Keyspace::cell_record(sv cell_id) { return Key().w("cells/").t(cell_id).done(); }
std::string Keyspace::cell_record_prefix() { return Key().w("cells/").done(); }
std::string Keyspace::cell_domain(sv domain) { return Key().w("cellmap-dom/").t(domain).done(); }
std::string Keyspace::cell_map_sync() { return Key().w("cellmap-sync").done(); }
std::string Keyspace::domain_pause(sv domain) { return Key().w("cellpause/").t(domain).done(); }
std::string Keyspace::domain_pause_prefix() { return Key().w("cellpause/").done(); }

// The due time leads, so a scan from the start meets the earliest delivery first; the id keeps
// apart deliveries that fall due at the same millisecond.
std::string Keyspace::webhook_delivery(uint64_t due_ms, sv id) {
  return Key().w("wh").z().w("q").z().be64(due_ms).z().t(id).done();
}

// ---------------------------------------------------------------- blobs, uploads

std::string Keyspace::blob(const Hash32& sha) { return Key().w("blob").z().h(sha).done(); }
std::string Keyspace::blob_data(const Hash32& sha) { return Key().w("blobdata").z().h(sha).done(); }
// Sorted by due time before hash, so a sweep can stop at blob_gc_due_end. parse_blob_gc reads this
// layout at fixed offsets.
std::string Keyspace::blob_gc(uint64_t due, const Hash32& sha) {
  return Key().w("blobgc").z().be64(due).z().h(sha).done();
}
std::string Keyspace::blob_gc_prefix() { return Key().w("blobgc").z().done(); }
std::string Keyspace::blob_gc_due_end(uint64_t t) {
  // An exclusive end that still takes in blobs due at t: for t = 5 the bound holds 6, above 5
  // followed by 00 and a hash. The guard stops the largest value from wrapping to 0, which would
  // empty the range.
  uint64_t next = t == UINT64_MAX ? t : t + 1;
  return Key().w("blobgc").z().be64(next).done();
}

std::string Keyspace::blob_marker(uint64_t day, const Hash16& marker) {
  return Key().w("blobmark").z().be64(day).h(marker).done();
}
std::string Keyspace::blob_marker_prefix() { return Key().w("blobmark").z().done(); }
std::string Keyspace::blob_marker_day(uint64_t day) { return Key().w("blobmark").z().be64(day).done(); }

std::string Keyspace::upload(sv tenant, sv account, sv upload_id) {
  // body_holder takes this key for an upload only while the id is the last segment, with no
  // further 00.
  return A(tenant, account).z().w("upl").z().t(upload_id).done();
}
// uplstaged is not upl followed by 00, so a scan over the account's uploads does not meet it.
std::string Keyspace::upload_staged(sv tenant, sv account) { return A(tenant, account).z().w("uplstaged").done(); }
std::string Keyspace::upload_due_prefix() { return Key().w("uplgc").z().done(); }
std::string Keyspace::upload_due_end(int64_t t_ms) {
  // As in blob_gc_due_end, but the time is signed, and signed overflow would be undefined
  // behaviour and not merely a wrap.
  int64_t next = t_ms == INT64_MAX ? t_ms : t_ms + 1;
  return Key().w("uplgc").z().be64(static_cast<uint64_t>(next)).done();
}

// ---------------------------------------------------------------- queue, audit

std::string Keyspace::queue_entry(uint64_t due, sv qid) {
  // out, inflight, paused and dsn are parted by a second word behind q, so a scan in order of due
  // time sees waiting entries alone.
  return Key().w("q").z().w("out").z().be64(due).z().t(qid).done();
}
std::string Keyspace::queue_prefix() { return Key().w("q").z().w("out").z().done(); }
std::string Keyspace::queue_inflight(sv qid) { return Key().w("q").z().w("inflight").z().t(qid).done(); }
std::string Keyspace::queue_inflight_prefix() { return Key().w("q").z().w("inflight").z().done(); }
std::string Keyspace::queue_paused() { return Key().w("q").z().w("paused").done(); }
std::string Keyspace::dsn_due(sv id) { return Key().w("q").z().w("dsn").z().t(id).done(); }
std::string Keyspace::dsn_due_prefix() { return Key().w("q").z().w("dsn").z().done(); }
std::string Keyspace::audit(sv accept_id) { return Key().w("audit").z().t(accept_id).done(); }

// ---------------------------------------------------------------- download links

std::string Keyspace::download_link(const Hash32& id) { return Key().w("dl").z().h(id).done(); }
std::string Keyspace::download_links_prefix() { return Key().w("dl").z().done(); }
// 01 is the byte after 00, so this is the exclusive end of download_links_prefix, the same value
// prefix_end would give.
std::string Keyspace::download_links_end() { return Key().w("dl\x01").done(); }
// The creation time stands before the id, so the links of an account list oldest first. The id
// must stay last, behind a 00, for parse_account_link.
std::string Keyspace::account_link(sv tenant, sv account, uint64_t created_ms, const Hash32& id) {
  return A(tenant, account).z().w("dl").z().be64(created_ms).z().h(id).done();
}
std::string Keyspace::account_links_prefix(sv tenant, sv account) { return A(tenant, account).z().w("dl").done(); }
std::string Keyspace::download_audit_prefix(sv tenant, sv account, const Hash32& id) {
  return A(tenant, account).z().w("dlaud").z().h(id).done();
}

// ---------------------------------------------------------------- alarms

std::string Keyspace::alarm_at(sv tenant, sv account, sv collection, sv object) {
  // Finds an alarm by its object, where alarm_due finds it by time. Both carry the same four
  // texts, so a due key names the object whose alarm it is.
  return Key().w("alarmat").z().t(tenant).z().t(account).z().t(collection).z().t(object).done();
}
std::string Keyspace::alarm_due(int64_t t, sv tenant, sv account, sv collection, sv object) {
  // Cast directly, -1 would become eight FF bytes and sort last; as 0 a negative time sorts first.
  uint64_t when = t < 0 ? 0 : static_cast<uint64_t>(t);
  return Key().w("alarmdue").z().be64(when).z().t(tenant).z().t(account).z().t(collection).z().t(object).done();
}

// ---------------------------------------------------------------- reports

std::string Keyspace::dmarc_report(sv tenant, sv domain, uint64_t begin, sv report_id) {
  // The begin time stands before the report id, so the reports of one domain list in time order
  // and can be cut by a time range. The tlsrpt and arf keys follow the same pattern.
  return T(tenant).z().w("dmarc").z().t(domain).z().be64(begin).z().t(report_id).done();
}
std::string Keyspace::dmarc_domain_prefix(sv tenant, sv domain) {
  return T(tenant).z().w("dmarc").z().t(domain).z().done();
}
std::string Keyspace::tlsrpt_report(sv tenant, sv domain, uint64_t begin, sv report_id) {
  return T(tenant).z().w("tlsrpt").z().t(domain).z().be64(begin).z().t(report_id).done();
}
std::string Keyspace::tlsrpt_domain_prefix(sv tenant, sv domain) {
  return T(tenant).z().w("tlsrpt").z().t(domain).z().done();
}
std::string Keyspace::arf_complaint(sv tenant, sv domain, uint64_t arrival, sv report_id) {
  return T(tenant).z().w("arf").z().t(domain).z().be64(arrival).z().t(report_id).done();
}
std::string Keyspace::arf_domain_prefix(sv tenant, sv domain) {
  return T(tenant).z().w("arf").z().t(domain).z().done();
}
// Spans all domains of the tenant, so its entries come sorted by domain first and by time only
// within one domain.
std::string Keyspace::arf_tenant_prefix(sv tenant) { return T(tenant).z().w("arf").z().done(); }

// ---------------------------------------------------------------- DNS, operations

std::string Keyspace::dns_key(sv tenant, sv zone) { return T(tenant).z().w("dns").z().w("key").z().t(zone).done(); }
// The words key and dkim keep the two records apart even when a zone and a domain have the same
// name.
std::string Keyspace::dkim_key(sv tenant, sv domain) {
  return T(tenant).z().w("dns").z().w("dkim").z().t(domain).done();
}
std::string Keyspace::ops_blocklist_status() { return Key().w("opsstatus/blocklist").done(); }

// ---------------------------------------------------------------- usage meters

std::string Keyspace::meter(sv tenant, sv meter_name, uint64_t day) {
  // Decimal digits sort as numbers only at equal width: day 9 is written 0000000009 and sorts
  // before 0000000010. This holds up to day 9999999999.
  return T(tenant).z().w("meter").z().t(meter_name).z().w(day_digits(day)).done();
}
std::string Keyspace::meter_stock(sv tenant, uint64_t day) {
  return T(tenant).z().w("meterstock").z().w(day_digits(day)).done();
}
std::string Keyspace::usage_period(sv tenant, sv period) { return T(tenant).z().w("usage").z().t(period).done(); }

// ---------------------------------------------------------------- calendars and contacts

std::string Keyspace::dav_collection(sv tenant, sv account, sv kind, sv collection) {
  return C(tenant, account, kind, collection).done();
}
std::string Keyspace::dav_collection_prefix(sv tenant, sv account, sv kind) {
  return A(tenant, account).z().t(kind).z().done();
}
std::string Keyspace::dav_object(sv tenant, sv account, sv kind, sv collection, sv name) {
  // obj and objdata are separate words, so listing the objects of a collection does not read their
  // chunks.
  return C(tenant, account, kind, collection).z().w("obj").z().t(name).done();
}
std::string Keyspace::dav_object_prefix(sv tenant, sv account, sv kind, sv collection) {
  return C(tenant, account, kind, collection).z().w("obj").z().done();
}
// The big-endian index lets a single scan return the chunks in order.
std::string Keyspace::dav_object_chunk(sv tenant, sv account, sv kind, sv collection, sv name, uint32_t index) {
  return C(tenant, account, kind, collection).z().w("objdata").z().t(name).z().be32(index).done();
}
std::string Keyspace::dav_object_chunk_prefix(sv tenant, sv account, sv kind, sv collection, sv name) {
  return C(tenant, account, kind, collection).z().w("objdata").z().t(name).z().done();
}
std::string Keyspace::dav_object_data_prefix(sv tenant, sv account, sv kind, sv collection) {
  // Leaves out the object name, so one range covers the chunks of the whole collection.
  return C(tenant, account, kind, collection).z().w("objdata").z().done();
}
std::string Keyspace::dav_change(sv tenant, sv account, sv kind, sv collection, uint64_t seq) {
  return C(tenant, account, kind, collection).z().w("changes").z().be64(seq).done();
}
std::string Keyspace::dav_synctoken(sv tenant, sv account, sv kind, sv collection) {
  return C(tenant, account, kind, collection).z().w("synctoken").done();
}
std::string Keyspace::dav_count(sv tenant, sv account, sv kind, sv collection) {
  return C(tenant, account, kind, collection).z().w("count").done();
}

// ---------------------------------------------------------------- threads

std::string Keyspace::thread_msgid(sv tenant, sv account, const Hash16& msgid_hash) {
  // The hash has a fixed width, so a long message id cannot push the key past the size limit.
  return A(tenant, account).z().w("midx").z().h(msgid_hash).done();
}
std::string Keyspace::thread_member_prefix(sv tenant, sv account, sv thread_id) {
  return A(tenant, account).z().w("thr").z().t(thread_id).z().done();
}
std::string Keyspace::thread_member(sv tenant, sv account, sv thread_id, int64_t order, uint64_t uid, sv mailbox) {
  // The top bit inverted makes byte order the numeric order of signed values.
  uint64_t ord = static_cast<uint64_t>(order) ^ (uint64_t{1} << 63);
  // order -1 becomes 7F and seven FF bytes, 0 becomes 80 and seven 00 bytes, so -1 sorts first.
  // order and uid are 8 bytes each and need no separator; the mailbox runs to the end of the key,
  // as parse_thread_member expects.
  return A(tenant, account).z().w("thr").z().t(thread_id).z().be64(ord).be64(uid).t(mailbox).done();
}
// Lies outside the thr 00 range, so a scan over thread members does not meet it.
std::string Keyspace::thread_alias(sv tenant, sv account, sv thread_id) {
  return A(tenant, account).z().w("thrgone").z().t(thread_id).done();
}

// ---------------------------------------------------------------- full-text search

std::string Keyspace::fts_posting(sv tenant, sv account, sv term, sv mailbox, uint64_t uid) {
  // The term leads, so one scan over fts_term_prefix finds it in all mailboxes of the account,
  // with the hits of a mailbox together in UID order.
  return A(tenant, account).z().w("fti").z().t(term).z().t(mailbox).z().be64(uid).done();
}
std::string Keyspace::fts_term_prefix(sv tenant, sv account, sv term) {
  return A(tenant, account).z().w("fti").z().t(term).z().done();
}
// The way back from a message, reachable from mailbox and UID without knowing any of its terms.
std::string Keyspace::fts_forward(sv tenant, sv account, sv mailbox, uint64_t uid) {
  return A(tenant, account).z().w("ftf").z().t(mailbox).z().be64(uid).done();
}

// ---------------------------------------------------------------- spam

std::string Keyspace::spam_token(sv tenant, sv token) {
  // tok, meta and accts part the tenant's spam data, so a scan over the tokens meets neither of
  // the other two.
  return T(tenant).z().w("spam").z().w("tok").z().t(token).done();
}
std::string Keyspace::spam_token_prefix(sv tenant) { return T(tenant).z().w("spam").z().w("tok").z().done(); }
std::string Keyspace::spam_corpus(sv tenant) { return T(tenant).z().w("spam").z().w("meta").z().w("msgs").done(); }
std::string Keyspace::spam_generation(sv tenant) {
  return T(tenant).z().w("spam").z().w("meta").z().w("gen").done();
}
// Kept under the tenant and not among the account's own keys, so that one scan lists the accounts;
// the tokens of an account are under spam_account_token.
std::string Keyspace::spam_overlay_account(sv tenant, sv account) {
  return T(tenant).z().w("spam").z().w("accts").z().t(account).done();
}
std::string Keyspace::spam_overlay_accounts_prefix(sv tenant) {
  return T(tenant).z().w("spam").z().w("accts").z().done();
}
std::string Keyspace::spam_account_token(sv tenant, sv account, sv token) {
  return A(tenant, account).z().w("spam").z().w("tok").z().t(token).done();
}
std::string Keyspace::spam_account_token_prefix(sv tenant, sv account) {
  return A(tenant, account).z().w("spam").z().w("tok").z().done();
}
std::string Keyspace::spam_mark(sv tenant, sv account, const Hash32& body_hash) {
  return A(tenant, account).z().w("spam").z().w("mark").z().h(body_hash).done();
}
std::string Keyspace::correspondent_prefix(sv tenant, sv account) {
  return A(tenant, account).z().w("corr").z().done();
}

}  // namespace tolvin::store
