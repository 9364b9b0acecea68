#include <limits>

#include "tolvin/store/upload.hpp"

namespace tolvin::store {

std::optional<BlobId> UploadRecord::sha() const { return BlobId::from_hex(blob_sha_hex); }

std::optional<UploadRecord> UploadRecord::decode(std::string_view bytes) {
  return json::try_read<UploadRecord>(bytes);
}

std::string UploadRecord::encode() const { return json::write(*this); }

namespace upload {

namespace {
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
}  // namespace

int64_t secs_to_ms(int64_t secs) {
  int64_t out;
  if (__builtin_mul_overflow(secs, int64_t{1000}, &out)) return secs < 0 ? kMin : kMax;
  return out;
}

int64_t add_ms(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b < 0 ? kMin : kMax;
  return out;
}

int64_t due_at_ms(const UploadRecord& record, const SweepOptions& options) {
  if (record.refs == 0) return add_ms(record.created_ms, secs_to_ms(options.unreferenced_secs));
  return add_ms(record.referenced_ms.value_or(record.created_ms), secs_to_ms(options.referenced_secs));
}

std::optional<int64_t> retention_end_ms(const UploadRecord& record, const SweepOptions& options) {
  if (!record.reclaimed_ms) return std::nullopt;
  return add_ms(*record.reclaimed_ms, secs_to_ms(options.retention_secs));
}

}  // namespace upload
}  // namespace tolvin::store
