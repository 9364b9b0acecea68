/*
 * Turns queue entries, bounce records and the pause state into byte strings and back. Integers are
 * big-endian, strings carry a four-byte length, and each record opens with a marker byte that its
 * decoder insists on. Encoder and decoder must list the fields in the same order, since nothing in
 * the bytes names them. Decoders walk the input with one cursor and return nullopt at the first
 * field that is short or malformed, so no partly filled record gets out.
 */
#include "tolvin/queue/records.hpp"

#include <cstring>

#include "tolvin/core/text.hpp"
#include "tolvin/store/keyspace.hpp"

namespace tolvin::queue {
namespace codec {

void put_u32(std::string& out, uint32_t v) {
  // Highest byte first: 258 is written as 00 00 01 02.
  for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void put_u64(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void put_str(std::string& out, std::string_view text) {
  put_u32(out, static_cast<uint32_t>(text.size()));
  out += text;
}

std::optional<uint32_t> get_u32(std::string_view bytes, size_t& cursor) {
  // The cursor is tested before the subtraction, which would otherwise wrap around for a cursor
  // past the end.
  if (cursor > bytes.size() || bytes.size() - cursor < 4) return std::nullopt;
  uint32_t v = 0;
  // The cast to uint8_t stops a byte of 0x80 or more from being sign-extended over the bits
  // already gathered.
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[cursor + i]);
  cursor += 4;
  return v;
}

std::optional<uint64_t> get_u64(std::string_view bytes, size_t& cursor) {
  if (cursor > bytes.size() || bytes.size() - cursor < 8) return std::nullopt;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[cursor + i]);
  cursor += 8;
  return v;
}

std::optional<std::string> get_str(std::string_view bytes, size_t& cursor) {
  // Works on a copy of the cursor, so a failed read leaves the caller's position where it was.
  size_t at = cursor;
  auto len = get_u32(bytes, at);
  // After a good length read, at is within the input, so the subtraction cannot wrap and a huge
  // length is simply refused.
  if (!len || bytes.size() - at < *len) return std::nullopt;
  std::string_view text = bytes.substr(at, *len);
  if (!core::valid_utf8(text)) return std::nullopt;
  cursor = at + *len;
  return std::string(text);
}

}  // namespace codec

using namespace codec;

std::string QueueEntry::encode() const {
  std::string out;
  // Only a capacity hint; the bytes written do not depend on it.
  out.reserve(std::max<size_t>(128, encoded_size()));
  out += '\x01';
  put_str(out, qid);
  put_str(out, accept_id);
  put_str(out, tenant);
  put_str(out, sender);
  put_str(out, domain);
  put_u32(out, static_cast<uint32_t>(rcpts.size()));
  for (const auto& r : rcpts) put_str(out, r);
  // Raw bytes with no length in front; decode takes exactly 32 here.
  out += blob.raw();
  put_u64(out, size);
  put_str(out, route);
  put_u32(out, attempts);
  put_u64(out, lease_until);
  put_str(out, lease_owner);
  // The relay is an optional tail: without one the record ends at lease_owner, and decode tells
  // the two forms apart by whether bytes remain.
  if (relay) {
    out += '\x02';
    put_str(out, *relay);
  }
  return out;
}

size_t QueueEntry::encoded_size() const {
  size_t n = kMinEntryBytes + qid.size() + accept_id.size() + tenant.size() + sender.size() + domain.size() +
             route.size() + lease_owner.size();
  // Four bytes of length plus the text. submit_via adds the same amount per recipient when it
  // fills an entry, so the two sums must stay in step.
  for (const auto& r : rcpts) n += 4 + r.size();
  // Five is the marker byte plus the length: a relay of 10 bytes adds 15.
  if (relay) n += 5 + relay->size();
  return n;
}

std::optional<QueueEntry> QueueEntry::decode(std::string_view b) {
  if (b.size() < 5 || b[0] != '\x01') return std::nullopt;
  size_t c = 1;
  QueueEntry e;
  auto qid = get_str(b, c);
  if (!qid) return std::nullopt;
  auto accept = get_str(b, c);
  if (!accept) return std::nullopt;
  auto tenant = get_str(b, c);
  if (!tenant) return std::nullopt;
  auto sender = get_str(b, c);
  if (!sender) return std::nullopt;
  auto domain = get_str(b, c);
  if (!domain) return std::nullopt;
  auto n = get_u32(b, c);
  if (!n) return std::nullopt;
  // Every recipient takes at least 4 bytes: never reserve beyond what is left.
  if (*n > (b.size() - c) / 4) return std::nullopt;
  e.rcpts.reserve(*n);
  for (uint32_t i = 0; i < *n; ++i) {
    auto r = get_str(b, c);
    if (!r) return std::nullopt;
    e.rcpts.push_back(std::move(*r));
  }
  // The blob has no length of its own, so the memcpy below relies on this check.
  if (b.size() - c < 32) return std::nullopt;
  store::BlobId::Bytes raw{};
  std::memcpy(raw.data(), b.data() + c, 32);
  c += 32;
  e.blob = store::BlobId(raw);
  auto size = get_u64(b, c);
  if (!size) return std::nullopt;
  auto route = get_str(b, c);
  if (!route) return std::nullopt;
  auto attempts = get_u32(b, c);
  if (!attempts) return std::nullopt;
  auto lease_until = get_u64(b, c);
  if (!lease_until) return std::nullopt;
  auto owner = get_str(b, c);
  if (!owner) return std::nullopt;
  if (c < b.size()) {
    // Any other marker is refused rather than skipped.
    if (b[c] != '\x02') return std::nullopt;
    ++c;
    auto relay = get_str(b, c);
    if (!relay) return std::nullopt;
    e.relay = std::move(*relay);
  }
  e.qid = std::move(*qid);
  e.accept_id = std::move(*accept);
  e.tenant = std::move(*tenant);
  e.sender = std::move(*sender);
  e.domain = std::move(*domain);
  e.size = *size;
  e.route = std::move(*route);
  e.attempts = *attempts;
  e.lease_until = *lease_until;
  e.lease_owner = std::move(*owner);
  return e;
}

std::string DsnDue::encode() const {
  const std::string inner = entry.encode();
  std::string out;
  // The 17 is one marker byte plus four lengths of four bytes: the inner entry, status, remote_mta
  // and reply.
  out.reserve(std::max<size_t>(256, inner.size() + 17 + status.size() + remote_mta.size() + reply.size()));
  out += '\x01';
  put_u32(out, static_cast<uint32_t>(inner.size()));
  out += inner;
  put_str(out, status);
  put_str(out, remote_mta);
  put_str(out, reply);
  return out;
}

std::optional<DsnDue> DsnDue::decode(std::string_view b) {
  if (b.size() < 5 || b[0] != '\x01') return std::nullopt;
  size_t c = 1;
  auto len = get_u32(b, c);
  if (!len || b.size() - c < *len) return std::nullopt;
  // The entry gets exactly its own slice, because its decoder would take the status bytes that
  // follow for a relay tail.
  auto entry = QueueEntry::decode(b.substr(c, *len));
  if (!entry) return std::nullopt;
  c += *len;
  auto status = get_str(b, c);
  if (!status) return std::nullopt;
  auto mta = get_str(b, c);
  if (!mta) return std::nullopt;
  auto reply = get_str(b, c);
  if (!reply) return std::nullopt;
  return DsnDue{std::move(*entry), std::move(*status), std::move(*mta), std::move(*reply)};
}

std::string encode_pause(const PauseState& s) {
  std::string out;
  out.reserve(std::max<size_t>(64, 17 + s.by.size() + s.reason.size()));
  out += '\x01';
  put_u64(out, s.since);
  put_str(out, s.by);
  put_str(out, s.reason);
  return out;
}

std::optional<PauseState> decode_pause(std::string_view b) {
  // Thirteen bytes cover the marker, the eight-byte time and the length of the first string;
  // get_str checks the rest.
  if (b.size() < 13 || b[0] != '\x01') return std::nullopt;
  size_t c = 1;
  auto since = get_u64(b, c);
  auto by = get_str(b, c);
  // Both reads are checked together: if the time cannot be read, the string result is discarded
  // too.
  if (!since || !by) return std::nullopt;
  auto reason = get_str(b, c);
  if (!reason) return std::nullopt;
  return PauseState{*since, std::move(*by), std::move(*reason)};
}

std::optional<uint64_t> due_ts_of(std::string_view key) {
  static const std::string prefix = store::Keyspace::queue_prefix();
  // Requires the prefix and a whole timestamp after it; what follows in the key is not looked at.
  if (key.size() < prefix.size() + 8 || key.substr(0, prefix.size()) != prefix) return std::nullopt;
  size_t c = prefix.size();
  return get_u64(key, c);
}

}  // namespace tolvin::queue
