/*
 * Checks how a master key is loaded from hex text or a file, how it seals data, and what its
 * errors say. Key files are written to a temporary directory with chosen content and mode. A
 * loaded key is judged by its output: sealing fixed input under a fixed nonce must match the key
 * built directly from the same hex. The sealing tests cover the layout, a published vector, fresh
 * nonces and the binding to associated data, opening the result through a separate test helper.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "admin/sealed_open.hpp"
#include "temp_dir.hpp"
#include "tolvin/admin/masterkey.hpp"
#include "tolvin/core/text.hpp"

namespace {

using namespace tolvin;
using admin::KeyError;
using admin::MasterKey;
using test_support::TempDir;

// Each of the 32 bytes equals its index, so cuts are easy to follow: substr(0, 62) drops the final
// 1f and leaves 31 bytes.
const std::string kHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// chmod sets the exact mode whatever the umask, and comes after the write so that a read-only mode
// such as 0400 can be used. Content is written by length, so bytes that are not text arrive
// unchanged.
std::string key_file(const TempDir& dir, const std::string& name, const std::string& content, mode_t mode = 0600) {
  std::string path = dir / name;
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  chmod(path.c_str(), mode);
  return path;
}

// With nonce, associated data and plaintext fixed, the output depends on the key alone, so equal
// results stand for equal keys. A repeated nonce is for tests only: reuse under one key breaks
// ChaCha20-Poly1305.
std::string fixed_seal(const MasterKey& k) { return k.seal_with_nonce(std::string(12, '\x07'), "aad", "plain"); }

TEST(MasterKey, KeyFileTable) {
  TempDir dir;
  const std::string want = fixed_seal(MasterKey::from_hex(kHex));
  struct Case {
    std::string content;
    mode_t mode;
    std::string error;  // empty: accepted
  };
  // Whitespace is accepted around the digits but not between them. Odd length is reported before a
  // bad digit: "0z" plus 63 digits is 65 characters, so the 'z' goes unnamed. Two lines make 64 +
  // 1 + 63 = 128 characters, an even number, so the line feed at position 64 is named. The two
  // bytes C3 A9 replace two digits, and the message shows the first as the character U+00C3,
  // itself written C3 83 in UTF-8.
  const Case cases[] = {
      {kHex + "\n", 0600, ""},
      {upper(kHex) + "\r\n", 0600, ""},
      {"  \t" + kHex + "\r\n\r\n", 0400, ""},
      {kHex.substr(0, 63) + "\n", 0600, "master key unavailable: not hex: Odd number of digits"},
      {kHex + "0a\n", 0600, "master key unavailable: need 32 bytes (64 hex chars), got 33"},
      {kHex.substr(0, 62) + "\n", 0600, "master key unavailable: need 32 bytes (64 hex chars), got 31"},
      {"0x" + kHex.substr(0, 62), 0600, "master key unavailable: not hex: Invalid character 'x' at position 1"},
      {"0z" + kHex.substr(0, 63), 0600, "master key unavailable: not hex: Odd number of digits"},
      {kHex + "\n" + kHex.substr(0, 63) + "\n", 0600, "master key unavailable: not hex: Invalid character '\\n' at position 64"},
      {kHex.substr(0, 10) + "\xC3\xA9" + kHex.substr(12), 0600,
       "master key unavailable: not hex: Invalid character '\xC3\x83' at position 10"},
      {"# key\n" + kHex, 0600, "master key unavailable: not hex: Invalid character '#' at position 0"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets its own name, because an ordinary user could not reopen the 0400 file for
    // writing.
    std::string path = key_file(dir, "k" + std::to_string(i++), c.content, c.mode);
    if (c.error.empty()) {
      EXPECT_EQ(fixed_seal(MasterKey::from_file(path)), want) << core::quoted(c.content);
    } else {
      try {
        MasterKey::from_file(path);
        // A non-fatal failure, so the remaining cases still run.
        ADD_FAILURE() << "accepted " << core::quoted(c.content);
      } catch (const KeyError& e) {
        EXPECT_EQ(e.kind(), KeyError::Kind::Unavailable);
        EXPECT_EQ(std::string(e.what()), c.error);
        // Error text may reach logs, so the first eight key digits must not appear in it.
        EXPECT_EQ(std::string(e.what()).find(kHex.substr(0, 8)), std::string::npos) << "key digits shown";
      }
    }
  }
}

TEST(MasterKey, FileFailures) {
  TempDir dir;
  const std::string missing = dir / "nope";
  try {
    MasterKey::from_file(missing);
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_EQ(std::string(e.what()), "master key unavailable: " + missing + ": No such file or directory");
  }
  // Readable by group and others, by group alone, and by others alone: either bit is enough to
  // refuse the file.
  for (mode_t mode : {0644, 0640, 0604}) {
    std::string path = key_file(dir, "open" + std::to_string(mode), kHex + "\n", mode);
    try {
      MasterKey::from_file(path);
      ADD_FAILURE() << mode;
    } catch (const KeyError& e) {
      EXPECT_EQ(e.kind(), KeyError::Kind::Unavailable);
      // rfind from position 0 tests for a prefix, which leaves the rest of the message free to
      // change.
      EXPECT_EQ(std::string(e.what()).rfind("master key unavailable: " + path + ": group or others may read it", 0), 0u)
          << e.what();
    }
  }
  // E9 replaces a single digit, so the length stays 64 and the refusal cannot come from an odd
  // count.
  std::string not_utf8 = key_file(dir, "latin1", kHex.substr(0, 10) + "\xE9" + kHex.substr(11));
  EXPECT_THROW(MasterKey::from_file(not_utf8), KeyError);
}

TEST(MasterKey, SealedSizesAndFreshNonces) {
  auto k = MasterKey::from_hex(kHex);
  // An empty plaintext still costs 28 bytes: a 12-byte nonce in front and a 16-byte tag behind.
  // Hence 138 + 28 = 166 below.
  EXPECT_EQ(k.seal("a", "").size(), 28u);
  EXPECT_EQ(k.seal("a", std::string(138, 'p')).size(), 166u);
  std::set<std::string> nonces;
  std::set<std::string> outputs;
  for (int i = 0; i < 10000; ++i) {
    // Key, associated data and plaintext stay the same, so only a new nonce can make the outputs
    // differ.
    std::string s = k.seal("aad", "same plaintext");
    nonces.insert(s.substr(0, 12));
    outputs.insert(s);
  }
  EXPECT_EQ(nonces.size(), 10000u);
  EXPECT_EQ(outputs.size(), 10000u);
}

// RFC 8439 section 2.8.2.
TEST(MasterKey, Rfc8439Vector) {
  auto k = MasterKey::from_hex("80843d7cfac1582c4b10a3d91a15ca33626c820eb794b6c91c3c1e49eaad21a3");
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  const std::string sealed =
      k.seal_with_nonce(*core::unhex("070000004041424344454647"), *core::unhex("50515253c0c1c2c3c4c5c6c7"), plaintext);
  // The expected hex is the nonce, then the ciphertext, then the 16-byte tag on the last line.
  EXPECT_EQ(core::hex(sealed),
            "070000004041424344454647"
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e0"
            "60b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d"
            "26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
}

TEST(MasterKey, SealOpensOnlyUnderItsAssociatedData) {
  auto k = MasterKey::from_hex(kHex);
  const std::string aad = admin::aad_for("t1", "example.com", "zsk");
  // The label, "t1", "example.com" and "zsk" are joined by one-byte separators: 14 + 1 + 2 + 1 +
  // 11 + 1 + 3 = 33.
  ASSERT_EQ(aad.size(), 14u + 1 + 2 + 1 + 11 + 1 + 3);
  EXPECT_EQ(aad.substr(0, 15), std::string(admin::kZoneKeyAadLabel) + '\0');
  EXPECT_EQ(aad.substr(aad.size() - 3), "zsk");
  const std::string sealed = k.seal(aad, "secret document");
  EXPECT_EQ(admin::testing::open_sealed(kHex, aad, sealed), "secret document");
  // Each variant differs from aad in one part only, so every part is shown to be bound to the
  // sealed data.
  for (const auto& other : {admin::aad_for("t2", "example.com", "zsk"), admin::aad_for("t1", "example.org", "zsk"),
                            admin::aad_for("t1", "example.com", "ksk")})
    EXPECT_THROW(admin::testing::open_sealed(kHex, other, sealed), KeyError);
  std::string tampered = sealed;
  // Index 14 lies past the 12-byte nonce, so this flips one bit of the third ciphertext byte and
  // the tag no longer matches.
  tampered[14] ^= 1;
  EXPECT_THROW(admin::testing::open_sealed(kHex, aad, tampered), KeyError);
}

TEST(KeyError, DisplayTexts) {
  EXPECT_EQ(std::string(KeyError::unavailable("x").what()), "master key unavailable: x");
  // The dash is spelled as its three UTF-8 bytes, so the comparison does not depend on the source
  // encoding.
  EXPECT_EQ(std::string(KeyError::decrypt_failed("x").what()),
            "stored zone key did not decrypt (x); REFUSING to regenerate \xE2\x80\x94 check TOLVIN_DNS_MASTER_KEY_FILE "
            "before anything else");
  EXPECT_EQ(std::string(KeyError::unreadable("x").what()), "stored zone-key record is not readable: x");
  EXPECT_EQ(std::string(KeyError::storage_failed("x").what()), "zone-key storage failed: x");
}

}  // namespace
