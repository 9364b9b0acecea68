/*
 * Works out from a key and its value alone which record holds a reference to a message body, and
 * to which blob. Tenant and account are peeled off the front of the key, then the next word picks
 * one of three layouts: message, recovery record or upload. A key of another shape, or a value
 * that does not decode, gives nullopt.
 */
#include "tolvin/store/holders.hpp"

#include "bytes.hpp"
#include "tolvin/store/undelete.hpp"
#include "tolvin/store/upload.hpp"

namespace tolvin::store {

namespace {
using namespace std::literals;

// The text up to the next 00 byte, which goes too; nullopt when it is empty
// or there is none.
std::optional<std::string_view> segment(std::string_view& rest) {
  const std::size_t end = rest.find('\0');
  if (end == 0 || end == std::string_view::npos) return std::nullopt;
  const std::string_view out = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return out;
}
}  // namespace

std::optional<BodyHolder> body_holder(std::string_view key, std::string_view value) {
  std::string_view rest = key;
  // The sv suffix keeps the 00 inside the literal; as a plain C string it would end after the t.
  if (!rest.starts_with("t\0"sv)) return std::nullopt;
  rest.remove_prefix(2);
  BodyHolder h;
  auto tenant = segment(rest);
  if (!tenant || !rest.starts_with("acct\0"sv)) return std::nullopt;
  rest.remove_prefix(5);
  auto account = segment(rest);
  if (!account) return std::nullopt;
  h.tenant = *tenant;
  h.account = *account;

  if (rest.starts_with("mbox\0"sv)) {
    // Exactly mailbox 00 "uid" 00 BE64 after "mbox" 00.
    rest.remove_prefix(5);
    // 12 is uid and its 00 plus eight UID bytes, so the flags or modseq keys of the same mailbox
    // are refused. 40 is a 32-byte hash plus an 8-byte size.
    if (!segment(rest) || rest.size() != 12 || !rest.starts_with("uid\0"sv) || value.size() < 40)
      return std::nullopt;
    h.kind = BodyHolder::Kind::Message;
    BlobId::Bytes b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(value[i]);
    h.sha = BlobId(b);
    h.size = detail::get_be(value, 32, 8);
    return h;
  }
  // 22 is undel and its 00 plus two 8-byte numbers, as Keyspace::undelete writes them.
  if (rest.starts_with("undel\0"sv) && rest.size() == 22) {
    auto d = undelete::decode(detail::get_be(rest, 6, 8), detail::get_be(rest, 14, 8), value);
    if (!d) return std::nullopt;
    auto sha = d->sha();
    if (!sha) return std::nullopt;
    h.kind = BodyHolder::Kind::Recovery;
    h.sha = *sha;
    h.size = d->meta.size() >= 40 ? detail::get_be(d->meta, 32, 8) : 0;
    return h;
  }
  if (rest.starts_with("upl\0"sv) && rest.size() > 4 && rest.find('\0', 4) == std::string_view::npos) {
    auto u = UploadRecord::decode(value);
    // A reclaimed upload gave its reference back.
    if (!u || u->reclaimed_ms) return std::nullopt;
    auto sha = u->sha();
    if (!sha) return std::nullopt;
    h.kind = BodyHolder::Kind::Upload;
    h.sha = *sha;
    h.size = u->size;
    return h;
  }
  return std::nullopt;
}

}  // namespace tolvin::store
