#pragma once
// The one reader of the settings the programs take from the environment
// (TOLVIN_*, FDB_*), beside the command-line reader. Every setting is declared
// once below with its kind, its range and what a value that is set but cannot
// be used does:
// - Stop: going on would lose or risk data, or point the program at other
//   data (the blob grace, cluster files, data and state folders, object
//   stores). One line naming the setting and its value, escaped, on standard
//   error, status 2 (thrown as Usage); a program reads these before it opens
//   anything.
// - Warn: the program goes on with the setting's fallback, and one warning
//   line on standard error names the setting, its value and what is taken
//   instead, once per setting and process.
// A number is read whole: digits with one leading "+" (and white space around
// them where the setting takes it), within 64 bits and the setting's range.
// An empty value counts as unset where the setting says so; an empty path
// that does not is refused, never read as "the default".
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tolvin::core::settings {

enum class Unusable { Stop, Warn };

struct Number {
  std::string_view name;
  uint64_t fallback = 0;  // when unset, and for an unusable value under Warn
  uint64_t min = 0, max = std::numeric_limits<uint64_t>::max();
  Unusable unusable = Unusable::Warn;
  bool blanks = false;         // white space around the digits is taken
  std::string_view word = {};  // a word that stands for word_value ("off")
  uint64_t word_value = 0;
  std::string_view unit = {};  // "seconds", "bytes": named in the messages
};

struct Text {
  std::string_view name;
  Unusable unusable = Unusable::Warn;  // a value that is not UTF-8 (or an empty path)
  bool empty_is_unset = true;
  // A path, or the kind of thing it names: an empty value that does not count
  // as unset is refused as "must name <names>".
  std::string_view names = {};
  std::string_view fallback = {};  // what a warned value gives way to
  bool secret = false;             // its value is never shown
  bool any_bytes = false;          // a path taken as the bytes it is, UTF-8 or not
};

// The number the setting holds: its fallback when unset or empty; the value
// (or the word's) when it reads whole within the range; otherwise Stop or
// Warn (which gives the fallback).
uint64_t number(const Number& s);
// A value of the setting read as number() reads it, without the environment
// and without a fallback: nullopt when it is not usable.
std::optional<uint64_t> parse(const Number& s, std::string_view value);
// The same with a fallback the caller computes, named in a warning as
// `fallback_text` (the number itself when empty).
uint64_t number(const Number& s, uint64_t fallback, std::string_view fallback_text = {});

// The text the setting holds; nullopt when it is unset, empty where empty
// counts as unset, or not UTF-8 under Warn. A value that is not UTF-8 under
// Stop, and an empty path that does not count as unset, stop the program.
std::optional<std::string> text(const Text& s);

// The variable's bytes as they are, for readers that judge the value
// themselves (and then warn()); nullopt when unset.
std::optional<std::string> raw(std::string_view name);

// One warning line, once per setting and process: the setting, its value
// (shown in quoted form) and what is taken instead.
void warn(std::string_view name, std::string_view value, std::string_view problem, std::string_view instead);
// Ends the program before it opens anything: one line, status 2.
[[noreturn]] void stop(std::string_view problem);

// ---- the settings

// Which cell and which store.
inline constexpr Text kClusterFile{.name = "FDB_CLUSTER_FILE", .unusable = Unusable::Stop,
                                   .empty_is_unset = false, .names = "a cluster file", .any_bytes = true};
inline constexpr Text kDataDir{.name = "TOLVIN_DATA_DIR", .unusable = Unusable::Stop, .empty_is_unset = false,
                               .names = "a folder", .any_bytes = true};
inline constexpr Text kS3Endpoint{.name = "TOLVIN_S3_ENDPOINT", .unusable = Unusable::Stop};
inline constexpr Text kS3Bucket{.name = "TOLVIN_S3_BUCKET", .unusable = Unusable::Stop};
inline constexpr Text kS3Region{.name = "TOLVIN_S3_REGION", .fallback = "us-east-1"};
inline constexpr Text kS3AccessKey{.name = "TOLVIN_S3_ACCESS_KEY", .fallback = "no credentials", .secret = true};
inline constexpr Text kS3SecretKey{.name = "TOLVIN_S3_SECRET_KEY", .fallback = "no credentials", .secret = true};

// The backup program's cluster files and folders.
inline constexpr Text kCellClusterFile{.name = "TOLVIN_CELL_CLUSTER_FILE", .unusable = Unusable::Stop,
                                       .names = "a cluster file"};
inline constexpr Text kScratchClusterFile{.name = "TOLVIN_SCRATCH_CLUSTER_FILE", .unusable = Unusable::Stop,
                                          .names = "a cluster file"};
inline constexpr Text kFdbBackupUrl{.name = "TOLVIN_FDB_BACKUP_URL", .unusable = Unusable::Stop};
inline constexpr Text kBlobBackupDir{.name = "TOLVIN_BLOB_BACKUP_DIR", .unusable = Unusable::Stop,
                                     .names = "a folder"};
inline constexpr Text kBackupStateDir{.name = "TOLVIN_BACKUP_STATE_DIR", .unusable = Unusable::Stop,
                                      .names = "a folder"};

// The tenant move's two object stores.
inline constexpr Text kSrcS3Endpoint{.name = "TOLVIN_SRC_S3_ENDPOINT", .unusable = Unusable::Stop};
inline constexpr Text kSrcS3Bucket{.name = "TOLVIN_SRC_S3_BUCKET", .unusable = Unusable::Stop};
inline constexpr Text kDstS3Endpoint{.name = "TOLVIN_DST_S3_ENDPOINT", .unusable = Unusable::Stop};
inline constexpr Text kDstS3Bucket{.name = "TOLVIN_DST_S3_BUCKET", .unusable = Unusable::Stop};

// Its fallback 0 deletes a freed object at once.
inline constexpr Number kBlobGcGraceSecs{.name = "TOLVIN_BLOB_GC_GRACE_SECS", .unusable = Unusable::Stop,
                                         .unit = "seconds"};
// The store keeps at most 90000 of it.
inline constexpr Number kBlobInlineMax{.name = "TOLVIN_BLOB_INLINE_MAX", .fallback = 65536, .word = "off",
                                       .unit = "bytes"};
inline constexpr Number kCredCacheSecs{.name = "TOLVIN_CRED_CACHE_SECS", .fallback = 300, .blanks = true,
                                       .unit = "seconds"};
inline constexpr Number kCredCacheMb{.name = "TOLVIN_CRED_CACHE_MB", .fallback = 4, .min = 1, .blanks = true,
                                     .unit = "MiB"};
// Every worker is a thread started at once.
inline constexpr Number kArgon2Threads{.name = "TOLVIN_ARGON2_THREADS", .min = 1, .max = 1024, .blanks = true};
inline constexpr Number kCellServingStalenessSecs{.name = "TOLVIN_CELL_SERVING_STALENESS_SECS", .fallback = 21600,
                                                  .unit = "seconds"};

inline constexpr Text kCellId{.name = "TOLVIN_CELL_ID", .fallback = "unset"};
inline constexpr Text kLogAddresses{.name = "TOLVIN_LOG_ADDRESSES", .fallback = "addresses shown in full"};
inline constexpr Text kSpam{.name = "TOLVIN_SPAM", .fallback = "off"};
inline constexpr Text kDkimKey{.name = "TOLVIN_DKIM_KEY", .empty_is_unset = false, .fallback = "no key"};
inline constexpr Text kDkimDomain{.name = "TOLVIN_DKIM_DOMAIN", .fallback = "no signing domain"};
inline constexpr Text kDkimSelector{.name = "TOLVIN_DKIM_SELECTOR", .empty_is_unset = false, .fallback = "vrm1"};
inline constexpr Text kHelo{.name = "TOLVIN_HELO", .empty_is_unset = false, .fallback = "the queue's host name"};
inline constexpr Text kDnsProbeResolver{.name = "TOLVIN_DNS_PROBE_RESOLVER", .fallback = "the system's resolver"};

}  // namespace tolvin::core::settings
