#include <cstring>

#include "bytes.hpp"
#include "tolvin/store/undelete.hpp"

namespace tolvin::store::undelete {

std::optional<BlobId> Deleted::sha() const {
  if (meta.size() < 32) return std::nullopt;
  BlobId::Bytes b{};
  std::memcpy(b.data(), meta.data(), 32);
  return BlobId(b);
}

std::string encode(std::string_view mailbox, std::string_view meta, std::string_view flags) {
  const std::string_view name = detail::utf8_cut(mailbox, kMaxMailboxBytes);
  std::string out;
  out.reserve(11 + name.size() + meta.size() + flags.size());
  out += '\x01';
  detail::put_be16(out, static_cast<uint16_t>(name.size()));
  out += name;
  detail::put_be32(out, static_cast<uint32_t>(meta.size()));
  out += meta;
  detail::put_be32(out, static_cast<uint32_t>(flags.size()));
  out += flags;
  return out;
}

std::optional<Deleted> decode(uint64_t deleted_at, uint64_t uid, std::string_view value) {
  const uint64_t len = value.size();
  if (len < 3 || value[0] != '\x01') return std::nullopt;
  const uint64_t n = detail::get_be(value, 1, 2);
  if (3 + n > len) return std::nullopt;
  const std::string_view name = value.substr(3, n);
  if (!detail::valid_utf8(name)) return std::nullopt;
  if (7 + n > len) return std::nullopt;
  const uint64_t m = detail::get_be(value, 3 + n, 4);
  if (7 + n + m > len) return std::nullopt;
  if (11 + n + m > len) return std::nullopt;
  const uint64_t k = detail::get_be(value, 7 + n + m, 4);
  if (11 + n + m + k != len) return std::nullopt;
  Deleted d;
  d.mailbox = std::string(name);
  d.meta = std::string(value.substr(7 + n, m));
  d.flags = std::string(value.substr(11 + n + m, k));
  d.deleted_at = deleted_at;
  d.uid = uid;
  return d;
}

std::optional<std::pair<uint64_t, uint64_t>> split_suffix(std::string_view suffix) {
  if (suffix.size() != 16) return std::nullopt;
  return std::make_pair(detail::get_be(suffix, 0, 8), detail::get_be(suffix, 8, 8));
}

}  // namespace tolvin::store::undelete
