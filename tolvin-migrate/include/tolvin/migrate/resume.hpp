#pragma once
// Resume marks: the append tokens that migrated messages are stored with.
// A token names the message's place in the source, so a later run reads the
// marks of a folder and skips what they name. The texts are fixed byte for
// byte ("m1" for IMAP sources, "l1" for on-disk ones); and the flag rules
// shared by the copy and its verification.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvin::migrate {

namespace resume {

// The first 8 bytes of SHA-256(job, 00, folder) in lower-case hex.
std::string folder_hash(std::string_view job, std::string_view folder);
// "m1:<folder hash>:<uidvalidity as 16 hex>:<uid as 16 hex>" (53 bytes).
std::string token(std::string_view job, std::string_view folder, uint64_t uidvalidity, uint64_t uid);
// "m1:<folder hash>:<uidvalidity as 16 hex>:" (37 bytes), a leading part of
// every token of the folder under that UIDVALIDITY.
std::string folder_prefix(std::string_view job, std::string_view folder, uint64_t uidvalidity);
// "m1:<folder hash>:" (20 bytes): the marks of the folder under every
// UIDVALIDITY.
std::string folder_marks_prefix(std::string_view job, std::string_view folder);
// "v1:<folder hash>:<uidvalidity as 16 hex>:" (37 bytes): the folder's
// verified marks, each of which records that the copy of one source
// message was found byte-exact.
std::string verified_prefix(std::string_view job, std::string_view folder, uint64_t uidvalidity);
// The verified prefix, the UID as 16 hex, ":" and the source body's
// SHA-256 as 64 hex (118 bytes).
std::string verified_token(std::string_view job, std::string_view folder, uint64_t uidvalidity, uint64_t uid,
                           std::string_view sha_hex);
// The UID and the body's SHA-256 hex of a verified mark; nothing for any
// other text.
std::optional<std::pair<uint64_t, std::string>> verified_of_token(std::string_view token);
// The UIDVALIDITY and UID of an "m1" mark; nothing for any other text.
std::optional<std::pair<uint64_t, uint64_t>> place_of_token(std::string_view token);
// The marks of a folder under every UIDVALIDITY, and its verified marks,
// by the folder hash alone: "m1:<hash>:" and "v1:<hash>:".
std::string marks_prefix_of_hash(std::string_view hash);
std::string verified_prefix_of_hash(std::string_view hash);

// Folder records: one per folder a job copied mail from, so that a later run
// knows the job's folders that are gone from the source or renamed there.
// "f1:<first 8 bytes of SHA-256(job) in hex>:<folder hash>:<c|p>:<folder
// name in hex>", pointed at a message of the destination mailbox the
// folder's mail went to. "p" pins that mailbox: the folder's mail goes there
// whatever the folder plan says (a folder renamed at the source); "c" does
// not. A name too long to fit a token (over 80 bytes) is left out.
std::string folder_records_prefix(std::string_view job);
std::string folder_record(std::string_view job, std::string_view folder, bool pinned);
struct FolderRecord {
  std::string folder_hash;
  bool pinned = false;
  std::optional<std::string> name;
};
// The record a token holds; nothing for any other text.
std::optional<FolderRecord> folder_record_of(std::string_view token);

// "l1:<folder hash>:<32 hex of SHA-256(key)>" (52 bytes).
std::string local_token(std::string_view job, std::string_view folder, std::string_view message_key);
// "l1:<folder hash>:" (20 bytes).
std::string local_folder_prefix(std::string_view job, std::string_view folder);
// The text after the last ":" (the whole token without one) read as hex
// (one leading "+" allowed) within 64 bits; nothing otherwise.
std::optional<uint64_t> uid_of_token(std::string_view token);
// 16 lower-case hex digits, zero-padded.
std::string hex16(uint64_t v);

}  // namespace resume

struct SplitFlags {
  std::vector<std::string> storable;
  std::vector<std::string> unstorable;  // in source order
};

// \Recent dropped silently; empty, over-long, blank-holding or control-holding
// flags, flags past the 64th and flags the store would refuse cannot be
// stored; byte-identical repeats collapse. Storable flags keep their bytes.
SplitFlags storable_flags(const std::vector<std::string>& flags);
// Same set, ignoring \Recent, the case of system flags and repeats.
bool flags_equal(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace tolvin::migrate
