/*
 * Checks key tags and DS digests, base32hex, names and record data in wire and text form, type
 * bitmaps, and the loading and minting of P-256 signing keys. Fixed expectations come from RFC
 * examples and worked-out bytes, while generated data is compared with dnspython and openssl. The
 * dnspython tests collect one request line per question, send them in one batch and match the
 * answers by index, so requests must be pushed in the order in which the answers are read. Their
 * generators have fixed seeds, which makes a failure repeatable; the minted keys differ from run
 * to run.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "child.hpp"
#include "dns_wire_oracle.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/dns/base64.hpp"
#include "tolvin/dns/dnssec.hpp"
#include "tolvin/dns/model.hpp"
#include "tolvin/dns/nsec3.hpp"

namespace {

using namespace tolvin::dns;
using tolvin::core::hex;
namespace ts = tolvin::test_support;

// Protocol 3 and algorithm 13 are fixed here. The decoded key is dereferenced unchecked, so the
// text must be valid base64.
Rdata dnskey_of(uint16_t flags, const std::string& b64_key) {
  return Rdata::DNSKEY{flags, 3, 13, *b64_decode(b64_key)};
}

// Passes only if f throws a SignError of kind Canonicalise with exactly this text. ADD_FAILURE
// records the missing throw without throwing itself, and an exception of another type leaves the
// helper and fails the test.
void expect_canonicalise(const std::function<void()>& f, const std::string& mnemonic) {
  try {
    f();
    ADD_FAILURE() << "encoded";
  } catch (const SignError& e) {
    EXPECT_EQ(e.kind(), SignError::Kind::Canonicalise);
    EXPECT_EQ(std::string(e.what()), "cannot canonicalise " + mnemonic + " records for signing");
  }
}

// RFC 6605 section 6.1.
TEST(KeyTagAndDs, EcdsaP256ExampleOfRfc6605) {
  const Rdata key = dnskey_of(257, "GojIhhXUN/u4v54ZQqGSnyhWJwaubCvTmeexv7bR6edbkrSqQpF64cYbcB7wNcP+e+MAnLr+Wi9xMWyQLc8NAA==");
  const std::string wire = rdata_wire(key);
  // Two bytes of flags, one of protocol, one of algorithm and the 64-byte key make 68.
  EXPECT_EQ(wire.size(), 68u);
  EXPECT_EQ(key_tag(wire), 55648);
  const Rdata ds = ds_for(Name("example.net."), key);
  const auto* d = ds.as<Rdata::DS>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->key_tag, 55648);
  EXPECT_EQ(d->algorithm, 13);
  EXPECT_EQ(d->digest_type, 2);
  EXPECT_EQ(hex(d->digest), "b4c8c1fe2e7477127b27115656ad6256f424625bf5c1e2770ce6d6e37df61d17");
  EXPECT_EQ(ds.presentation(), "55648 13 2 b4c8c1fe2e7477127b27115656ad6256f424625bf5c1e2770ce6d6e37df61d17");
  // The owner's case and trailing dots do not change the digest.
  EXPECT_EQ(ds_for(Name("EXAMPLE.net.."), key).as<Rdata::DS>()->digest, d->digest);
}

// The dskey.example.com key of RFC 4034 section 5.4 and its SHA-256 DS of
// RFC 4509 section 2.3 (an RSA/SHA-1 key: the tag has no special case here).
TEST(KeyTagAndDs, RsaExampleOfRfc4034AndRfc4509) {
  // The key text keeps its spaces and a line break; the decoder skips them, so they do not reach
  // the key bytes.
  const Rdata key = Rdata::DNSKEY{
      256, 3, 5,
      *b64_decode("AQOeiiR0GOMYkDshWoSKz9Xz fwJr1AYtsmx3TGkJaNXVbfi/ 2pHm822aJ5iI9BMzNXxeYCmZ DRD99WYwYqUSdjMmmAphXdvx"
                  "\negXd/M5+X7OrzKBaMbCVdFLU Uh6DhweJBjEVv5f2wwjM9Xzc nOf+EPbtG9DMBmADjFDc2w/r ljwvFw==")};
  EXPECT_EQ(key_tag(rdata_wire(key)), 60485);
  const Rdata ds = ds_for(Name("dskey.example.com"), key);
  EXPECT_EQ(ds.presentation(), "60485 5 2 d4b7d520e7bb5f0f67674a0cceb1e3e0614b93c4f9e99b8383f6a1e4469da50a");
}

TEST(KeyTagAndDs, EdgeCases) {
  // The tag is a sum of 16-bit words. No bytes sum to 0, and a lone byte counts as the high half
  // of a word, so 0x01 gives 0x0100.
  EXPECT_EQ(key_tag(""), 0);
  EXPECT_EQ(key_tag(std::string("\x01", 1)), 0x0100);
  // Only DNSKEY data can be turned into a DS; the error names the type that was passed in, not
  // "DS".
  expect_canonicalise([] { ds_for(Name("a.example"), Rdata::A{{1, 2, 3, 4}}); }, "A");
  expect_canonicalise([] { ds_for(Name("a.example"), Rdata::NSEC3PARAM{1, 0, 0, ""}); }, "NSEC3PARAM");
  // An owner name with no wire form has no DS.
  expect_canonicalise([] { ds_for(Name(std::string(64, 'a') + ".example"), dnskey_of(257, "AAAA")); }, "DS");
}

// Random keys: tags and DS records against dnspython.
TEST(KeyTagAndDs, AgreeWithDnspython) {
  std::mt19937_64 rng(25);
  std::vector<std::string> requests;
  std::vector<Rdata> keys;
  std::vector<std::string> owners;
  for (int i = 0; i < 200; ++i) {
    // Lengths from 1 to 300 give both odd and even wire sizes, so the unpaired last byte of the
    // tag sum is covered as well.
    std::string pk(1 + rng() % 300, '\0');
    for (char& c : pk) c = static_cast<char>(rng());
    const uint16_t flags = static_cast<uint16_t>(rng());
    // dnspython keeps the RSA/MD5 tag of RFC 4034 appendix B.1 for algorithm
    // 1, which our tag deliberately does not.
    const uint8_t algorithm = static_cast<uint8_t>(2 + rng() % 254);
    keys.push_back(Rdata::DNSKEY{flags, 3, algorithm, pk});
    // The capital E matters: the digest agrees only if the owner is lower-cased before it is
    // hashed.
    owners.push_back("z" + std::to_string(i) + ".Example.");
    // Two requests per key, tag first: key i has its tag at answer 2 * i and its DS at 2 * i + 1.
    requests.push_back("keytag\t" + owners.back() + "\t" + keys.back().presentation());
    requests.push_back("ds\t" + owners.back() + "\t" + keys.back().presentation());
  }
  const auto answers = ts::dnspython(requests);
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i].presentation());
    EXPECT_EQ(answers[2 * i], std::to_string(key_tag(rdata_wire(keys[i]))));
    EXPECT_EQ(answers[2 * i + 1], ds_for(Name(owners[i]), keys[i]).presentation());
  }
}

// RFC 4648 section 10, without padding and in lower case.
TEST(Base32Hex, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},          {"f", "co"},          {"fo", "cpng"},         {"foo", "cpnmu"},
      {"foob", "cpnmuog"}, {"fooba", "cpnmuoj1"}, {"foobar", "cpnmuoj1e8"},
  };
  for (const auto& [plain, coded] : cases) EXPECT_EQ(base32hex(plain), coded) << plain;
  // 40 one-bits split into eight groups of five, each of value 31, which is "v", the last digit of
  // the alphabet.
  EXPECT_EQ(base32hex(std::string(5, '\xFF')), "vvvvvvvv");
}

TEST(NameAndWire, NamesAndTheirWireForms) {
  // Construction lower-cases the text and drops all trailing dots, so a text of dots alone becomes
  // the root. Other bytes, such as a space, stay as they are.
  EXPECT_EQ(Name("WwW.Example.COM..").text(), "www.example.com");
  EXPECT_TRUE(Name("...").is_root());
  EXPECT_TRUE(Name("").is_root());
  EXPECT_EQ(Name("a b.example").text(), "a b.example");
  EXPECT_EQ(name_wire(Name("")), std::string(1, '\0'));
  // The literal is split because "\x01a" would be read as one longer hex escape, and the explicit
  // length 5 keeps the final zero byte of the root label.
  EXPECT_EQ(name_wire(Name("a.b")), std::string("\x01" "a" "\x01" "b" "\x00", 5));
  const std::string l63(63, 'x');
  // One length byte, 63 label bytes and the zero byte of the root make 65.
  EXPECT_EQ(name_wire(Name(l63)).size(), 65u);
  // 3 labels of 63 and one of 61: 4 * 64 - 2 + 1 = 255 bytes, the most a name may have.
  const std::string longest = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'y');
  EXPECT_EQ(name_wire(Name(longest)).size(), 255u);
}

// Names without a wire form are refused rather than written as bytes that
// read back as another name (or as a compression pointer).
TEST(NameAndWire, RefusesNamesWithoutAWireForm) {
  const std::string l63(63, 'x');
  // The list holds labels of more than 63 bytes, an empty label in the middle, one at the front,
  // and a name whose labels are all valid but whose total is 3 * 64 + 63 + 1 = 256 bytes, one too
  // many.
  const std::vector<std::string> bad = {
      std::string(64, 'a') + ".example", std::string(256, 'a'), "a..b", ".a",
      l63 + "." + l63 + "." + l63 + "." + std::string(62, 'y'),
  };
  for (const auto& n : bad) {
    SCOPED_TRACE(n);
    // The mnemonic in the error depends on the caller: a bare name_wire reports "DS", while a name
    // inside record data reports that record's own type.
    expect_canonicalise([&] { name_wire(Name(n)); }, "DS");
    expect_canonicalise([&] { rdata_wire(Rdata::MX{10, Name(n)}); }, "MX");
    expect_canonicalise([&] { rdata_wire(Rdata::RRSIG{"A", 13, 2, 0, 0, 0, 0, Name(n), "s"}); }, "RRSIG");
  }
}

TEST(RdataWire, EdgeCases) {
  const std::string t300(300, 't');
  // The text is cut into strings with a length byte each: 300 bytes become 255 (0xFF) and 45
  // (0x2D).
  EXPECT_EQ(rdata_wire(Rdata::TXT{t300}), "\xFF" + t300.substr(0, 255) + "\x2D" + t300.substr(255));
  // A text that fills its string exactly is not followed by an empty one.
  EXPECT_EQ(rdata_wire(Rdata::TXT{std::string(255, 't')}), "\xFF" + std::string(255, 't'));
  EXPECT_EQ(rdata_wire(Rdata::TXT{""}), "");
  // For a covered type without a code the error names that type, "aaaa", and not the RRSIG that
  // holds it.
  expect_canonicalise([] { rdata_wire(Rdata::RRSIG{"aaaa", 13, 2, 0, 0, 0, 0, Name("x"), "s"}); }, "aaaa");
  expect_canonicalise([] { rdata_wire(Rdata::CAA{0, std::string(256, 'a'), "v"}); }, "CAA");
  // Flags, tag length, 255 tag bytes and one value byte. The tag length has to fit a single byte;
  // the value carries no length and runs to the end of the data.
  EXPECT_EQ(rdata_wire(Rdata::CAA{0, std::string(255, 'a'), "v"}).size(), 1u + 1 + 255 + 1);

  // A, RRSIG and NSEC3PARAM: one window 0 whose bitmap ends at the byte of 51.
  const std::string nsec3 = rdata_wire(Rdata::NSEC3{1, 0, 0, "", "", {"A", "RRSIG", "NSEC3PARAM", "A"}});
  // The first six bytes are algorithm, flags, two of iterations and the zero lengths of salt and
  // hash. Then come window 0 and length 7: type 1 sets 0x40 in byte 0, type 46 sets 0x02 in byte 5
  // and type 51 sets 0x10 in byte 6. The second "A" changes nothing.
  EXPECT_EQ(hex(nsec3.substr(6)), "000740000000000210");
  EXPECT_EQ(type_bitmap({}), "");
  // CAA is 257, so it is bit 1 of window 1, and A is bit 1 of window 0. Each window has a one-byte
  // bitmap of 0x40, and the windows come out in ascending order although CAA was given first.
  EXPECT_EQ(hex(type_bitmap({"CAA", "A"})), "0001400101" "40");
  expect_canonicalise([] { type_bitmap({"A", "SPF"}); }, "SPF");

  // Salts and hashes of more than 255 bytes have no length byte to carry them.
  EXPECT_EQ(rdata_wire(Rdata::NSEC3PARAM{1, 0, 10, std::string(255, 's')}).size(), 5u + 255);
  expect_canonicalise([] { rdata_wire(Rdata::NSEC3PARAM{1, 0, 10, std::string(256, 's')}); }, "NSEC3PARAM");
  expect_canonicalise([] { rdata_wire(Rdata::NSEC3{1, 0, 10, std::string(256, 's'), "h", {}}); }, "NSEC3");
  expect_canonicalise([] { rdata_wire(Rdata::NSEC3{1, 0, 10, "", std::string(256, 'h'), {}}); }, "NSEC3");
}

// A name outside the table has no code. NSEC is a real record type but is not in the table, so it
// gets the same answer as an empty string.
TEST(RtypeCodes, TheTableIsExactAndCaseSensitive) {
  EXPECT_EQ(rtype_code("DS"), 43);
  EXPECT_EQ(rtype_code("CAA"), 257);
  EXPECT_EQ(rtype_code("NSEC3PARAM"), 51);
  EXPECT_FALSE(rtype_code("ds"));
  EXPECT_FALSE(rtype_code("NSEC"));
  EXPECT_FALSE(rtype_code(""));
}

TEST(Presentation, TextForms) {
  EXPECT_EQ(Rdata(Rdata::A{{192, 0, 2, 1}}).presentation(), "192.0.2.1");
  // RFC 5952: the longest run of zeros, the first of equal runs, never a single zero field.
  auto v6 = [](std::array<uint8_t, 16> a) { return Rdata(Rdata::AAAA{a}).presentation(); };
  EXPECT_EQ(v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "2001:db8::1");
  // The lone zero field is written out as "0"; only runs of two or more become "::".
  EXPECT_EQ(v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}), "2001:db8:0:1:1:1:1:1");
  // Fields 3 and 4 and fields 6 and 7 are both runs of two zeros, and the first run is the one
  // shortened.
  EXPECT_EQ(v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}), "2001:db8::1:0:0:1");
  EXPECT_EQ(Rdata(Rdata::MX{10, Name("Mail.Example")}).presentation(), "10 mail.example.");
  EXPECT_EQ(Rdata(Rdata::NS{Name("")}).presentation(), ".");
  EXPECT_EQ(Rdata(Rdata::DNSKEY{257, 3, 13, "\x01\x02\x03"}).presentation(), "257 3 13 AQID");
  // 4000000000 lies above the signed 32-bit range, so this value shows that the times are printed
  // as unsigned seconds.
  EXPECT_EQ(Rdata(Rdata::RRSIG{"DNSKEY", 13, 2, 3600, 4000000000u, 1, 55648, Name("example.net"), "\xFF"})
                .presentation(),
            "DNSKEY 13 2 3600 4000000000 1 55648 example.net. /w==");
  // An empty salt is written as "-", the hash goes through base32hex, and the space after the hash
  // stays even when no types follow. The expected text therefore ends in a blank.
  EXPECT_EQ(Rdata(Rdata::NSEC3{1, 1, 12, "", "foobar", {}}).presentation(), "1 1 12 - cpnmuoj1e8 ");
  EXPECT_EQ(Rdata(Rdata::NSEC3{1, 0, 0, "\xAB\xCD", "f", {"A", "RRSIG"}}).presentation(), "1 0 0 abcd co A RRSIG");
  EXPECT_EQ(Rdata(Rdata::NSEC3PARAM{1, 0, 0, ""}).presentation(), "1 0 0 -");
  EXPECT_EQ(Rdata(Rdata::TLSA{3, 1, 1, "\x0A\xFF"}).presentation(), "3 1 1 0aff");
  EXPECT_EQ(Rdata(Rdata::SRV{0, 5, 5060, Name("sip.example")}).presentation(), "0 5 5060 sip.example.");
}

// Character strings that a zone file can read back: \" \\ \DDD, and TXT
// texts as strings of at most 255 bytes.
TEST(Presentation, CharacterStringsAreEscapedAndSplit) {
  EXPECT_EQ(Rdata(Rdata::TXT{"v=spf1 -all"}).presentation(), "\"v=spf1 -all\"");
  EXPECT_EQ(Rdata(Rdata::TXT{""}).presentation(), "\"\"");
  // The length 10 keeps the closing zero byte, which a plain literal would lose. Escapes are three
  // decimal digits, not octal: a line feed is \010 and 0xC3 is \195.
  EXPECT_EQ(Rdata(Rdata::TXT{std::string("a\"b\\c\n\x7F\xC3\xA9\0", 10)}).presentation(),
            "\"a\\\"b\\\\c\\010\\127\\195\\169\\000\"");
  EXPECT_EQ(Rdata(Rdata::TXT{std::string(300, 'x')}).presentation(),
            "\"" + std::string(255, 'x') + "\" \"" + std::string(45, 'x') + "\"");
  EXPECT_EQ(Rdata(Rdata::CAA{128, "iodef", "mailto:\"a\"@b\\c"}).presentation(),
            "128 iodef \"mailto:\\\"a\\\"@b\\\\c\"");
}

// Random data of every kind: dnspython reads our zone-file text back into
// exactly the wire form we compute.
TEST(RdataWire, EveryKindAgreesWithDnspython) {
  std::mt19937_64 rng(2025);
  // Both bounds are inclusive: bytes(5, 5) gives exactly five bytes, and bytes(0, 8) may give
  // none.
  auto bytes = [&](size_t lo, size_t hi) {
    std::string s(lo + rng() % (hi - lo + 1), '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  // Subtracting 1 from sizeof leaves out the terminating zero of the array, which would otherwise
  // be drawn as a character now and then.
  auto label = [&] {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789-";
    std::string s(1 + rng() % 20, 'a');
    for (char& c : s) c = kChars[rng() % (sizeof kChars - 1)];
    return s;
  };
  // Zero to three labels, so the root turns up too. At most 3 * 21 + 1 = 64 wire bytes, so a
  // generated name cannot exceed the length limits and throw.
  auto name = [&] {
    std::string s;
    for (size_t n = rng() % 4; n > 0; --n) s += (s.empty() ? "" : ".") + label();
    return Name(s);
  };
  auto alnum = [&] {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s(1 + rng() % 15, 'a');
    for (char& c : s) c = kChars[rng() % (sizeof kChars - 1)];
    return s;
  };
  auto u8 = [&] { return static_cast<uint8_t>(rng()); };
  auto u16 = [&] { return static_cast<uint16_t>(rng()); };
  auto u32 = [&] { return static_cast<uint32_t>(rng()); };
  const std::vector<std::string> mnemonics = {"A",   "NS",  "CNAME", "SOA",    "MX",         "TXT",  "AAAA", "SRV",
                                              "DS",  "RRSIG", "DNSKEY", "NSEC3", "NSEC3PARAM", "TLSA", "CAA"};
  std::vector<Rdata> records;
  // Each round adds one record of each of the 15 kinds, 600 in all.
  for (int i = 0; i < 40; ++i) {
    std::array<uint8_t, 4> v4{};
    for (auto& b : v4) b = u8();
    std::array<uint8_t, 16> v6{};
    // At least a third of the bytes are made zero on average, so that runs of zero fields, and
    // with them the "::" form, occur.
    for (auto& b : v6) b = rng() % 3 == 0 ? 0 : u8();
    std::vector<std::string> types;
    // Types may repeat and come in no order; the bitmap code has to sort and merge them.
    for (size_t n = rng() % 6; n > 0; --n) types.push_back(mnemonics[rng() % mnemonics.size()]);
    // Values inside braces are evaluated from left to right, so the draws, and the data made from
    // them, are the same for a given seed. Moving a draw changes everything generated after it.
    records.push_back(Rdata::A{v4});
    records.push_back(Rdata::AAAA{v6});
    records.push_back(Rdata::MX{u16(), name()});
    records.push_back(Rdata::TXT{bytes(0, 700)});
    records.push_back(Rdata::CNAME{name()});
    records.push_back(Rdata::NS{name()});
    records.push_back(Rdata::SOA{name(), name(), u32(), u32(), u32(), u32(), u32()});
    records.push_back(Rdata::SRV{u16(), u16(), u16(), name()});
    records.push_back(Rdata::TLSA{u8(), u8(), u8(), bytes(1, 64)});
    records.push_back(Rdata::DNSKEY{u16(), u8(), u8(), bytes(1, 200)});
    records.push_back(Rdata::RRSIG{mnemonics[rng() % mnemonics.size()], u8(), u8(), u32(), u32(), u32(), u16(),
                                   name(), bytes(1, 100)});
    // dnspython reads \DDD above 127 in a CAA value as a character to
    // encode in UTF-8; values of 7-bit bytes still take every escape.
    std::string caa_value = bytes(0, 80);
    for (char& c : caa_value) c = static_cast<char>(c & 0x7F);
    records.push_back(Rdata::CAA{u8(), alnum(), caa_value});
    // dnspython refuses digest type 0 and holds 1 to 4 to their lengths.
    const uint8_t digest_type = static_cast<uint8_t>(1 + rng() % 255);
    // Indexed by digest type: 1 takes 20 bytes, 2 and 3 take 32, and 4 takes 48. Entry 0 only
    // fills the place, since the draw starts at 1.
    static constexpr size_t kDigestLength[] = {0, 20, 32, 32, 48};
    // Types above 4 have no fixed length here and get 1 to 48 bytes.
    const size_t digest_len = digest_type >= 1 && digest_type <= 4 ? kDigestLength[digest_type] : 1 + rng() % 48;
    records.push_back(Rdata::DS{u16(), u8(), digest_type, bytes(digest_len, digest_len)});
    // dnspython reads base32hex only in whole groups of 5 bytes.
    const size_t hashed = 5 * (1 + rng() % 6);
    records.push_back(Rdata::NSEC3{u8(), u8(), u16(), bytes(0, 8), bytes(hashed, hashed), types});
    records.push_back(Rdata::NSEC3PARAM{u8(), u8(), u16(), bytes(0, 8)});
  }
  std::vector<std::string> requests;
  // The mnemonic tells dnspython which type to parse the text as. Its answer is the wire form in
  // hex, so an error in either our text or our wire form shows up as a mismatch.
  for (const auto& r : records) requests.push_back("rdata\t" + std::string(r.mnemonic()) + "\t" + r.presentation());
  const auto answers = ts::dnspython(requests);
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(requests[i]);
    EXPECT_EQ(answers[i], hex(rdata_wire(records[i])));
  }
}

TEST(ZoneSigner, MintedKeysLoadBackAndMatchOpenssl) {
  for (int i = 0; i < 3; ++i) {
    ZoneSigner::Minted minted = ZoneSigner::generate();
    ASSERT_EQ(minted.signer.public_key().size(), 64u);
    // The PKCS#8 document alone must be enough to restore the key: loading it gives the same
    // public point as the signer it was minted with.
    EXPECT_EQ(ZoneSigner::from_pkcs8(minted.pkcs8.str()).public_key(), minted.signer.public_key());
    ts::RunOptions o;
    o.stdin_data = minted.pkcs8.str();
    // openssl reads the document as PKCS#8 and gives the point of a P-256 key.
    auto spki = ts::run_to_end({"openssl", "pkey", "-inform", "DER", "-pubout", "-outform", "DER"}, o);
    ASSERT_EQ(spki.status, 0) << spki.err;
    // openssl's DER public key is a 26-byte header, the byte 0x04 for an uncompressed point and
    // the two 32-byte coordinates: 26 + 1 + 64 = 91. public_key() holds the coordinates without
    // the 0x04, so the comparison puts it back.
    ASSERT_EQ(spki.out.size(), 91u);
    EXPECT_EQ(spki.out.substr(26), "\x04" + minted.signer.public_key());
    auto text = ts::run_to_end({"openssl", "pkey", "-inform", "DER", "-noout", "-text"}, o);
    EXPECT_NE(text.out.find("NIST CURVE: P-256"), std::string::npos) << text.out;
  }
  // Two calls in a row must not produce the same key.
  EXPECT_NE(ZoneSigner::generate().signer.public_key(), ZoneSigner::generate().signer.public_key());
}

TEST(ZoneSigner, RefusesDocumentsThatAreNoP256Key) {
  // Generates a key as PEM, then pipes it through openssl pkcs8 to get unencrypted PKCS#8 in DER.
  // These are well-formed documents, so the refusal must come from the kind of key and not from
  // the parsing.
  auto der_of = [](const std::vector<std::string>& genpkey) {
    auto pem = ts::run_to_end(genpkey);
    EXPECT_EQ(pem.status, 0) << pem.err;
    ts::RunOptions o;
    o.stdin_data = pem.out;
    return ts::run_to_end({"openssl", "pkcs8", "-topk8", "-nocrypt", "-outform", "DER"}, o).out;
  };
  // An empty reason means that only the kind and the prefix of the message are checked; otherwise
  // detail() must match exactly.
  struct Case {
    std::string document, reason;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"not a key", ""},
      {der_of({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}), "not a P-256 key"},
      {der_of({"openssl", "genpkey", "-algorithm", "ED25519"}), "not an ECDSA key"},
  };
  for (const auto& c : cases) {
    try {
      ZoneSigner::from_pkcs8(c.document);
      ADD_FAILURE() << "loaded";
    } catch (const SignError& e) {
      EXPECT_EQ(e.kind(), SignError::Kind::Signing);
      // rfind with position 0 can match only at the start, so this tests for a prefix.
      EXPECT_EQ(std::string(e.what()).rfind("signing failed: ", 0), 0u);
      if (!c.reason.empty()) {
        EXPECT_EQ(e.detail(), c.reason);
      }
    }
  }
}

// what() is the sentence for people, with the detail put into it; debug() gives the kind and the
// quoted detail.
TEST(SignErrorText, Displays) {
  EXPECT_STREQ(SignError::signing("x").what(), "signing failed: x");
  EXPECT_STREQ(SignError::wildcard("*.example.").what(), "wildcard owner *.example. is not supported");
  EXPECT_EQ(SignError::canonicalise("A").debug(), "Canonicalise(\"A\")");
}

}  // namespace
