#pragma once
// The spam classifier's shared vocabulary: the mode, a message's token
// features and the spam/ham count pairs stored for tokens and corpora.
//
// Token rows are keyed by the exact bytes of a feature, so the extraction
// rules here are a stored format: a feature that differs by one byte is a
// different token. Everything here is pure computation.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tolvin::store {

// Off declines training; Observe and Enforce both allow it.
enum class SpamMode : uint8_t { Off = 0, Observe = 1, Enforce = 2 };

// The side of a count pair, and the verdict of a training call.
enum class SpamClass : uint8_t { Spam = 0, Ham = 1 };

// A spam/ham pair of counters. Stored as exactly 16 bytes: spam little-endian
// in bytes 0..8, ham little-endian in bytes 8..16.
struct Counts {
  uint64_t spam = 0;
  uint64_t ham = 0;

  static constexpr size_t kBytes = 16;

  std::string encode() const;
  // Any length: the first 16 bytes (zero-padded when shorter) are read, the
  // rest ignored; a missing or empty value is zero and zero.
  static Counts decode(std::string_view value);
  // The 16-byte operand whose database add (one 128-bit little-endian
  // integer, carry out of the top dropped) moves `side` by `delta`. Taking
  // the spam side below zero would borrow from ham, so callers subtract only
  // what they added before.
  static std::string operand(SpamClass side, int64_t delta);

  uint64_t get(SpamClass side) const { return side == SpamClass::Spam ? spam : ham; }
  // Raises one side by n, stopping at 2^64 - 1 (in-memory tallies).
  void add(SpamClass side, uint64_t n = 1);
  // spam + ham, stopping at 2^64 - 1.
  uint64_t total() const;

  bool operator==(const Counts&) const = default;
};

namespace spam {

inline constexpr size_t kMaxFeatures = 150;
inline constexpr size_t kMaxWords = 150;
inline constexpr size_t kMaxWordBytes = 40;
inline constexpr size_t kBodyWindowBytes = 16384;
inline constexpr size_t kMaxDomainChars = 64;

// Ordered bytewise (std::string compares as unsigned bytes).
using FeatureSet = std::set<std::string>;
using WordSet = std::set<std::string>;

// TOLVIN_SPAM's value: trimmed of Unicode white space, ASCII case ignored;
// "1", "on", "enforce" -> Enforce; "train", "observe" -> Observe; anything
// else (the empty text included) -> Off. Never fails.
SpamMode parse_mode(std::string_view text);
// The text programs use when TOLVIN_SPAM is not set.
inline constexpr std::string_view kModeUnset = "off";

// Inserts the word unless it is a single ASCII character (or empty).
void push_token(WordSet& words, std::string word);

// The first 150 distinct words of the text in text order, returned in byte
// order. A word is a run of Unicode alphanumerics, lower-cased by the full
// mapping, keeping the characters that fit into 40 bytes.
WordSet word_tokens(std::string_view text);

// At most 150 features of a raw message: "s:" + subject words, "d:" + the
// sender's domain, "x:html" for an HTML top-level part, and bare words of
// the first 16,384 body bytes.
FeatureSet features(std::string_view message);

// The one-byte value of a training mark: "s" for spam, "h" for ham.
char mark_byte(SpamClass verdict);
// The verdict a stored mark records: its first byte "s" or "h"; anything
// else, an empty or a missing value, is no mark.
std::optional<SpamClass> mark_verdict(std::optional<std::string_view> value);

}  // namespace spam
}  // namespace tolvin::store
