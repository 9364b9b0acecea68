// Parsing of ids and tokens, and the terminal text of links.
#include <gtest/gtest.h>

#include "links/link_rows.hpp"
#include "tolvin/links/ops.hpp"

namespace {

using namespace tolvin;
using links::LinkRecord;
using links::LinkState;
using links::LinkView;
namespace ops = links::ops;
using links::testing::hex_of;
using links::testing::oracle_id_hex;

// hex_prefix trims blanks at both ends and turns digit pairs of either case into raw bytes. What
// remains must be a non-empty, even run of hex digits and nothing else, so the inner space in "a
// b1" and the sign in "+1" give nullopt. The longest accepted text is 64 digits, the 32 bytes of a
// whole id; 66 digits are refused, not cut.
TEST(HexPrefix, Table) {
  const std::string h64(64, 'c');
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"  ab12\t", std::string("\xAB\x12")},
      {"AB12", std::string("\xAB\x12")},
      {"\xE2\x80\x83" "ab\xC2\xA0", std::string("\xAB")},  // Unicode spaces trimmed
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {std::string(66, 'a'), std::nullopt},
      {"zz", std::nullopt},
      {"+1", std::nullopt},
      {"1+", std::nullopt},
      {"a b1", std::nullopt},
      {h64, std::string(32, '\xCC')},
  };
  // The optional is compared whole, so a refusal and an empty byte string would not pass for each
  // other.
  for (const Case& c : cases) EXPECT_EQ(ops::hex_prefix(c.text), c.bytes) << c.text;
}

// A token may be pasted bare or as its download URL. The last non-empty piece between slashes is
// taken, the query and fragment are cut off, letters are lowered, and dashes and underscores are
// dropped before hashing. Each form must therefore reach the same id as the plain token.
TEST(HashOfToken, PastedFormsGiveTheTokensId) {
  const std::string token = "q7v2mzt0h9k3w4x5y6z7a8b9c0d1e2f3g4h5i6j7k8";
  const std::string oracle = oracle_id_hex(token);
  std::string upper = token;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& pasted :
       {token, "  " + token + "\n", "https://dl.example.com/d/" + token, "https://dl.example.com/d/" + token + "/",
        "https://dl.example.com/d/" + token + "?utm=1&x=y", "https://dl.example.com/d/" + token + "#frag",
        "https://dl.example.com/d/" + token + "//", upper, token.substr(0, 10) + "-" + token.substr(10, 10) + "_" +
                                                              token.substr(20)}) {
    auto id = ops::hash_of_token(pasted);
    // The fatal check must come before the dereference on the next step, since an empty optional
    // has no id to read.
    ASSERT_TRUE(id) << pasted;
    EXPECT_EQ(hex_of(*id), oracle) << pasted;
  }
}

// Length is judged after separators are dropped: at least 16 usable characters are needed, and
// those past 64 are ignored rather than refused.
TEST(HashOfToken, LengthRulesTable) {
  const std::string t16 = "abcdefghij012345";
  EXPECT_EQ(ops::hash_of_token(t16.substr(0, 15)), std::nullopt);
  // The text is 17 characters long, but without its two dashes 15 remain, one below the minimum.
  EXPECT_EQ(ops::hash_of_token("abcde-fghij-01234"), std::nullopt);  // 15 usable
  ASSERT_TRUE(ops::hash_of_token(t16));
  EXPECT_EQ(hex_of(*ops::hash_of_token(t16)), oracle_id_hex(t16));
  // Only the first 64 usable characters count.
  const std::string t64(64, 'k');
  // The input has 67 usable characters. The final three must not affect the hash, and the next
  // check ties the result to the oracle's hash of the 64.
  EXPECT_EQ(ops::hash_of_token(t64 + "zzz"), ops::hash_of_token(t64));
  EXPECT_EQ(hex_of(*ops::hash_of_token(t64 + "zzz")), oracle_id_hex(t64));
  // A token carried only in the query is not taken.
  EXPECT_EQ(ops::hash_of_token("https://dl.example.com/d?t=" + t16), std::nullopt);
  // A slash in the query makes its tail the last piece.
  EXPECT_EQ(ops::hash_of_token(t16 + "?next=/x"), std::nullopt);
  EXPECT_EQ(ops::hash_of_token("https://x/d?t=" + t16), std::nullopt);
  // Only empty pieces are left here, so there is no last piece to take.
  EXPECT_EQ(ops::hash_of_token("////"), std::nullopt);
  EXPECT_EQ(ops::hash_of_token(""), std::nullopt);
}

// safe removes single characters, not whole escape sequences: without its ESC byte, "[31m" stays
// as harmless printable text. C0 controls, DEL, C1 controls, and bidirectional or zero-width
// format characters go, line breaks and tabs included, so a value cannot leave its line. The
// no-break space and accented or CJK letters stay.
TEST(Safe, DropsControlsAndFormatCharactersAndCuts) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\x1b[31mred\x1b]0;title\x07z", "a[31mred]0;titlez"},
      {"line\r\nnext\t", "linenext"},
      {"c1:\xC2\x80\xC2\x9B\xC2\x9F.", "c1:."},
      {"nbsp\xC2\xA0" "caf\xC3\xA9 \xE6\x97\xA5", "nbsp\xC2\xA0" "caf\xC3\xA9 \xE6\x97\xA5"},
      {"evil\xE2\x80\xAEgpj.exe", "evilgpj.exe"},                         // U+202E
      {"\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8By\xEF\xBB\xBF", "xy"},      // U+2066, U+2069, U+200B, U+FEFF
      {"del\x7f!", "del!"},
  };
  for (const Case& c : cases) EXPECT_EQ(ops::safe(c.in), c.out) << c.in;
  std::string long_name;
  // Each of these letters takes two bytes, so the expected 120 letters fill 240 bytes. A cut at
  // 120 bytes would leave only 60 of them.
  for (int i = 0; i < 200; ++i) long_name += "\xC3\xA9";
  std::string first120;
  for (int i = 0; i < 120; ++i) first120 += "\xC3\xA9";
  EXPECT_EQ(ops::safe(long_name), first120);
  // Dropped characters do not use up the limit. If the cut came first, all 120 places would go to
  // ESC bytes and "ok" would be lost.
  EXPECT_EQ(ops::safe(std::string(150, '\x1b') + "ok"), "ok");
}

// Milliseconds are rounded down to whole seconds, also before 1970: -1 falls in the last second of
// 1969, where rounding toward zero would give 1970-01-01T00:00:00Z. Years are padded to four
// digits, down to year 0000.
TEST(Iso8601, Table) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {86'399'999, "1970-01-01T23:59:59Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951'782'400'000, "2000-02-29T00:00:00Z"},
      {1'700'000'000'999, "2023-11-14T22:13:20Z"},
      {253'402'300'799'000, "9999-12-31T23:59:59Z"},
      {-62'135'596'800'000, "0001-01-01T00:00:00Z"},
      {-62'167'219'200'000, "0000-01-01T00:00:00Z"},
  };
  for (auto [ms, text] : cases) EXPECT_EQ(ops::iso8601(ms), text) << ms;
  // Twenty characters is the width that the CREATED and EXPIRES columns of the list are laid out
  // for.
  EXPECT_EQ(ops::iso8601(0).size(), 20u);
  // Far outside any real date, still a calendar date and no crash.
  const std::string lo = ops::iso8601(std::numeric_limits<int64_t>::min());
  const std::string hi = ops::iso8601(std::numeric_limits<int64_t>::max());
  // Years beyond four digits make the text longer than 20 characters, and the lowest one carries a
  // minus sign.
  EXPECT_TRUE(lo.starts_with("-") && lo.ends_with("Z") && lo.size() > 20) << lo;
  EXPECT_TRUE(hi.ends_with("Z") && hi.size() > 20) << hi;
}

// Base link for the rendering tests. No cap, password, revocation, reclaim time or verdict is set,
// so each test adds just the optionals it needs.
LinkView sample_view() {
  LinkView v;
  // The bytes are 0a, 00, ff and then 03 to 1f, so a hex writer that drops leading zeros or
  // sign-extends high bytes shows up at once.
  for (size_t i = 0; i < 32; ++i) v.id[i] = static_cast<uint8_t>(i == 0 ? 0x0a : i == 1 ? 0x00 : i == 2 ? 0xff : i);
  LinkRecord& r = v.record;
  r.tenant = "t1";
  r.owner = "a@x.example";
  r.blob_sha_hex = std::string(64, 'b');
  r.filename = "Q3 report.pdf";
  r.content_type = "application/pdf";
  r.size = 123456;
  r.created_ms = 1'700'000'000'000;
  // This is 86,400,000 ms after creation, so the two printed dates differ by exactly one day.
  r.expires_ms = 1'700'086'400'000;
  r.downloads = 3;
  v.state = LinkState::Live;
  return v;
}

TEST(Render, ShortIdHeaderAndRows) {
  LinkView v = sample_view();
  // The short id is the first 8 of the 32 id bytes, written as 16 hex digits.
  EXPECT_EQ(v.short_id(), "0a00ff0304050607");
  EXPECT_EQ(ops::list_header(),
            "LINK              CREATED               EXPIRES               STATE     DOWNLOADS        SIZE  FILE");
  EXPECT_EQ(ops::render_row(v),
            "0a00ff0304050607  2023-11-14T22:13:20Z  2023-11-15T22:13:20Z  live            3/-      123456  Q3 report.pdf");
  v.record.max_downloads = 5;
  // The state is set by hand although 3 of 5 downloads would not exhaust the link: the row prints
  // the view's state and does not derive it again.
  v.state = LinkState::Exhausted;
  v.record.filename = "x\x1b]0;pwn\x07\xE2\x80\xAE.txt";
  EXPECT_EQ(ops::render_row(v),
            "0a00ff0304050607  2023-11-14T22:13:20Z  2023-11-15T22:13:20Z  exhausted       3/5      123456  x]0;pwn.txt");
}

// The whole text is compared, so order and spacing count. Password, revoked and reclaimed lines
// appear only when their values are set, while a missing cap or verdict is spelled out.
TEST(Render, DetailWithoutVerdictAndWithEveryOptional) {
  LinkView v = sample_view();
  const std::string head =
      "link       0a00ff030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n"
      "           (the sha256 of the token: it names the link and is NOT a URL)\n";
  EXPECT_EQ(ops::render_detail(v), head +
                                       "state      live\n"
                                       "tenant     t1\n"
                                       "owner      a@x.example\n"
                                       "file       Q3 report.pdf\n"
                                       "type       application/pdf (123456 bytes)\n"
                                       "blob       " + std::string(64, 'b') + "\n"
                                       "created    2023-11-14T22:13:20Z\n"
                                       "expires    2023-11-15T22:13:20Z\n"
                                       "downloads  3 (no cap)\n"
                                       "malware    not scanned (no verdict is cached for this link)\n");
  LinkRecord& r = v.record;
  r.max_downloads = 10;
  r.password_phc = "$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA";
  // revoked_ms is still empty here, which gives "yes, when unknown" instead of a date.
  r.revoked = true;
  r.reclaimed_ms = 1'700'000'100'000;
  // State and signature carry an ESC and a U+202E to show that verdict text is filtered by the
  // same rules as file names.
  r.av = links::AvVerdict{"FOUND\x1b[2J", "Eicar\xE2\x80\xAE", "clamav", 27001, 1'700'000'050'000, {}};
  v.state = LinkState::Revoked;
  const std::string text = ops::render_detail(v);
  EXPECT_EQ(text, head +
                      "state      revoked\n"
                      "tenant     t1\n"
                      "owner      a@x.example\n"
                      "file       Q3 report.pdf\n"
                      "type       application/pdf (123456 bytes)\n"
                      "blob       " + std::string(64, 'b') + "\n"
                      "created    2023-11-14T22:13:20Z\n"
                      "expires    2023-11-15T22:13:20Z\n"
                      "downloads  3 of 10\n"
                      "password   yes \xE2\x80\x94 the URL alone is not enough; the sender shared a secret out of band\n"
                      "revoked    yes, when unknown\n"
                      "reclaimed  2023-11-14T22:15:00Z \xE2\x80\x94 THE BYTES ARE GONE; the record survives so the URL still 410s\n"
                      "malware    FOUND[2J (Eicar) \xE2\x80\x94 clamav at 2023-11-14T22:14:10Z\n"
                      "           signatures 27001\n");
  // Only the existence of a password is shown; its stored hash must not reach the terminal.
  EXPECT_EQ(text.find("argon2"), std::string::npos);
  r.revoked_ms = 1'700'000'060'000;
  // No signature name means no parentheses, an empty engine prints as unknown, and a scan time of
  // 0 is printed as the 1970 date, not treated as missing.
  r.av = links::AvVerdict{"clean", std::nullopt, "", std::nullopt, 0, {}};
  const std::string unknown = ops::render_detail(v);
  EXPECT_NE(unknown.find("revoked    2023-11-14T22:14:20Z\n"), std::string::npos) << unknown;
  EXPECT_TRUE(unknown.ends_with("malware    clean \xE2\x80\x94 unknown engine at 1970-01-01T00:00:00Z\n"
                                "           signatures unknown (so the verdict is re-taken on every fetch)\n"))
      << unknown;
}

TEST(Render, AuditNoneOneAndTwoRowsAndHostileText) {
  LinkView v = sample_view();
  v.record.owner = "a\x1b[8m@x.example";
  const std::string head =
      "link       0a00ff030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n"
      "file       Q3 report.pdf\n"
      "owner      a[8m@x.example\n\n";
  // Without rows, both the column header and the closing note about the peer address are left out.
  EXPECT_EQ(ops::render_audit(v, {}), head + "no download attempts recorded for this link\n");
  const std::string tail1 =
      "\n1 attempt. The peer is the SOCKET address; behind a proxy that is the proxy, because a forwarded header is "
      "written by the downloader.\n";
  const std::string columns = "WHEN (UTC)             BYTES      OUTCOME            PEER / AGENT\n";
  // The initializer order is time, peer, agent, outcome, bytes, which differs from the printed
  // order.
  std::vector<links::AuditRow> rows = {{1'700'000'000'000, "192.0.2.7:5123", "curl/8.5.0", "ok", 123456}};
  EXPECT_EQ(ops::render_audit(v, rows),
            head + columns + "2023-11-14T22:13:20Z   123456     ok                 192.0.2.7:5123 curl/8.5.0\n" + tail1);
  // The literal is split after \x9B because a hex escape takes in as many hex digits as follow,
  // and "31" would become part of it.
  std::string agent = "Mozilla\x1b[2J\x1b]0;owned\x07\xC2\x9B" "31m\xE2\x80\xAE";
  agent += std::string(80, 'z');
  rows.push_back({1'700'000'001'000, "198.51.100.1\x1b[1A", agent, "denied\r\xE2\x80\x8F", 0});
  const std::string text = ops::render_audit(v, rows);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos);
  EXPECT_EQ(text.find("\xE2\x80\xAE"), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // The agent is filtered first and then cut to 60 characters: 21 characters survive from the
  // prefix, so 39 of the 80 z's are shown. Cutting first would leave fewer.
  const std::string shown_agent = ("Mozilla[2J]0;owned31m" + std::string(80, 'z')).substr(0, 60);
  EXPECT_NE(text.find("2023-11-14T22:13:21Z   0          denied             198.51.100.1[1A " + shown_agent + "\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("\n2 attempts. The peer is the SOCKET address; behind a proxy that is the proxy, because "
                             "a forwarded header is written by the downloader.\n"));
}

// Order is by created_ms, descending, and links with equal times keep their input order.
TEST(Sorted, NewestFirstStable) {
  std::vector<LinkView> in(4, sample_view());
  // The last time is negative and must sort last; compared as unsigned it would come first.
  const int64_t created[] = {5, 9, 5, -1};
  for (size_t i = 0; i < in.size(); ++i) {
    in[i].record.created_ms = created[i];
    // The last id byte records the input position, which is the only way to tell the two links
    // created at 5 apart.
    in[i].id[31] = static_cast<uint8_t>(i);
  }
  auto out = ops::sorted(in);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].id[31], 1);
  EXPECT_EQ(out[1].id[31], 0);
  EXPECT_EQ(out[2].id[31], 2);
  EXPECT_EQ(out[3].id[31], 3);
}

}  // namespace
