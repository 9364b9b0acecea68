// The DKIM signer against python3-dkim, with keys made by the openssl command.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dkim_oracle.hpp"
#include "temp_dir.hpp"
#include "tolvin/queue/dkim_sign.hpp"

namespace {

using namespace tolvin;
using queue::DkimSignerRsa;
using queue::MailAuthError;
namespace ts = tolvin::test_support;

// One RSA key pair in both PEM forms, with the DNS record that verifies signatures from either.
struct Keys {
  ts::TempDir dir;
  std::string pkcs8;  // PEM texts
  std::string pkcs1;
  std::string txt;    // the DNS key record of the pair
  Keys() {
    ts::openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", dir / "k8.pem"});
    // Rewrites the same key as PKCS#1; -traditional is needed because newer openssl releases write
    // PKCS#8 by default.
    ts::openssl({"rsa", "-in", dir / "k8.pem", "-traditional", "-out", dir / "k1.pem"});
    ts::openssl({"pkey", "-in", dir / "k8.pem", "-pubout", "-outform", "DER", "-out", dir / "pub.der"});
    // The -A option keeps the base64 on one line, as the p= tag of the record needs.
    std::string b64 = ts::openssl({"base64", "-A", "-in", dir / "pub.der"});
    pkcs8 = ts::read_bytes(dir / "k8.pem");
    pkcs1 = ts::read_bytes(dir / "k1.pem");
    txt = "v=DKIM1; k=rsa; p=" + b64;
  }
};

const Keys& keys() {
  // Generated on first use and then shared, so the tests pay for key generation once and agree on
  // one DNS record.
  static Keys* k = new Keys();
  return *k;
}

// The domain and selector given here reappear in the d= and s= tags that the layout test expects.
DkimSignerRsa signer(const std::string& pem = keys().pkcs8) {
  return DkimSignerRsa::from_pkcs8_pem(pem, "example.test", "sel1");
}

// The signature field of a signed message, unfolded (CR LF TAB removed).
std::string unfolded_field(const std::string& signed_msg) {
  size_t end = signed_msg.find("\r\n");
  // A line end followed by a TAB is a fold, so the search goes on; the first one without a TAB
  // ends the field. That final CR LF is not part of the result.
  while (end != std::string::npos && end + 2 < signed_msg.size() && signed_msg[end + 2] == '\t')
    end = signed_msg.find("\r\n", end + 2);
  std::string field = signed_msg.substr(0, end);
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field.compare(i, 3, "\r\n\t") == 0) {
      // Skips two characters and the loop's own step skips the third. Nothing replaces the fold,
      // so a base64 value split over lines joins up again.
      i += 2;
      continue;
    }
    out += field[i];
  }
  return out;
}

// Returns the value of one tag, or "<absent>". The semicolon in the search text keeps a lookup of
// "h" from matching inside "bh=".
std::string tag(const std::string& field, const std::string& name) {
  size_t p = field.find("; " + name + "=");
  // After unfolding, a tag that began a new line follows its semicolon with no space, hence this
  // second form.
  size_t semi_p = field.find(";" + name + "=");
  size_t start;
  if (p != std::string::npos)
    start = p + 2 + name.size() + 1;
  else if (semi_p != std::string::npos)
    start = semi_p + 1 + name.size() + 1;
  else
    return "<absent>";
  size_t end = field.find(';', start);
  // The last tag may have no closing semicolon, in which case its value runs to the end of the
  // field.
  return field.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Bare LF becomes CR LF, as a relay would send it.
std::string lf_to_crlf(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A line feed that already follows a CR is left alone: "a\nb\r\n" becomes "a\r\nb\r\n".
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out += '\r';
    out += s[i];
  }
  return out;
}

const std::string kMail =
    "From: Alice <alice@example.test>\r\n"
    "To: bob@example.org\r\n"
    "Subject: hello\r\n"
    "Date: Mon, 01 Jan 2024 00:00:00 +0000\r\n"
    "Message-ID: <1@example.test>\r\n"
    "\r\n"
    "Hi Bob,\r\n"
    "\r\n"
    "see you.\r\n";

// Naming an absent header in h= is deliberate DKIM practice: adding that header later breaks the
// signature.
TEST(DkimSigner, HeaderListFollowsTheMessageFromLastToFirstThenTheAbsentNames) {
  struct Case {
    std::string header;
    std::string h;
  };
  // The cases cover a full set of headers, a repeated To that is listed twice, headers outside the
  // signed set, which are left out, and odd letter case, which h= repeats as the message spells
  // it.
  const Case cases[] = {
      {"From: a@x\r\nTo: b@y\r\nSubject: s\r\nDate: d\r\nMessage-ID: <m>\r\n",
       "Message-ID:Date:Subject:To:From:Cc:MIME-Version:Content-Type"},
      {"From: a@x\r\nTo: b@y\r\nTo: c@y\r\nSubject: s\r\n",
       "Subject:To:To:From:Cc:Date:Message-ID:MIME-Version:Content-Type"},
      {"X-Other: 1\r\nReceived: r\r\n", "From:To:Cc:Subject:Date:Message-ID:MIME-Version:Content-Type"},
      {"subject: lower\r\nFROM: upper\r\nX-A: 1\r\nmime-version: 1.0\r\n",
       "mime-version:FROM:subject:To:Cc:Date:Message-ID:Content-Type"},
  };
  auto s = signer();
  for (const auto& c : cases) {
    const std::string msg = c.header + "\r\nbody\r\n";
    const std::string out = s.sign(msg);
    EXPECT_EQ(tag(unfolded_field(out), "h"), c.h) << c.header;
    // A correct list is not enough: the independent verifier must also accept the signature made
    // over it.
    auto v = ts::dkim_verify_with_key(out, keys().txt);
    EXPECT_TRUE(v.pass) << c.header << v.detail;
  }
}

TEST(DkimSigner, FieldLayoutTagOrderAndFolding) {
  auto s = signer();
  const std::string out = s.sign(kMail);
  const std::string head = "DKIM-Signature: v=1; a=rsa-sha256; s=sel1; d=example.test; c=relaxed/relaxed;\r\n\t";
  // ASSERT rather than EXPECT, since the offsets worked out below mean little if the field starts
  // differently.
  ASSERT_EQ(out.substr(0, head.size()), head);
  const std::string field = unfolded_field(out);
  // The field is followed by the message, byte for byte.
  size_t field_len = out.size() - kMail.size();
  EXPECT_EQ(out.substr(field_len), kMail);
  EXPECT_EQ(out.substr(field_len - 2, 2), "\r\n");
  // Tag order after c=: h, t, bh, b; each line short; folds are CR LF TAB.
  std::string tags = field.substr(field.find("c=relaxed/relaxed;") + 18);
  // A search for "h=" also matches inside "bh=", but that position lies after t=, so a missing or
  // late h= still fails the order check. The search for b= starts past "bh=".
  size_t h = tags.find("h="), t = tags.find("t="), bh = tags.find("bh="), b = tags.find("b=", bh + 3);
  EXPECT_TRUE(h < t && t < bh && bh < b) << tags;
  std::string header = out.substr(0, field_len);
  size_t pos = 0;
  while (pos < header.size()) {
    size_t e = header.find("\r\n", pos);
    ASSERT_NE(e, std::string::npos);
    // The length excludes the CR LF itself, so 78 characters of text are still allowed.
    EXPECT_LE(e - pos, 78u) << header.substr(pos, e - pos);
    pos = e + 2;
    // The last CR LF ends the field and has no continuation, so no TAB is expected after it.
    if (pos < header.size()) {
      EXPECT_EQ(header[pos], '\t');
    }
  }
  // The body hash is the SHA-256 of the canonical body, computed here by openssl.
  ts::TempDir dir;
  // This is the body of kMail. It has no space runs, trailing blanks or extra blank lines, so its
  // raw bytes are already the relaxed canonical form.
  ts::write_bytes(dir / "body", "Hi Bob,\r\n\r\nsee you.\r\n");
  // With -out the binary digest goes to the file, which is encoded below, and not into the
  // returned string.
  const std::string digest = ts::openssl({"dgst", "-sha256", "-binary", "-out", dir / "d", dir / "body"});
  (void)digest;
  EXPECT_EQ(tag(field, "bh"), ts::openssl({"base64", "-A", "-in", dir / "d"}));
  EXPECT_TRUE(ts::dkim_verify_with_key(out, keys().txt).pass);
}

TEST(DkimSigner, NoTimeTagWhenTheClockReadsZero) {
  auto s = signer();
  // Takes the time as an argument, so the zero case can be tested without touching the real clock.
  std::string field = s.signature_header_at(kMail, 0);
  EXPECT_EQ(tag(unfolded_field(field), "t"), "<absent>");
  // Putting the field in front of the message gives the same layout as sign, so the verifier can
  // read it.
  auto v0 = ts::dkim_verify_with_key(field + kMail, keys().txt);
  EXPECT_TRUE(v0.pass) << v0.detail;
  field = s.signature_header_at(kMail, 1700000000);
  EXPECT_EQ(tag(unfolded_field(field), "t"), "1700000000");
}

// Each shape is signed with the PKCS#8 and the PKCS#1 form of the same key, so one DNS record
// serves for all the checks.
TEST(DkimSigner, SignaturesVerifyAcrossMessageShapes) {
  // Combines bare line feeds with an indented line, inner space runs, trailing blanks and empty
  // lines at the end, all of which canonicalisation has to settle.
  const std::string lf_mail =
      "From: a@example.test\nTo: b@example.org\nSubject: lf only\n\nline one\n  indented   line  \n\n\n";
  const std::string folded =
      "From: a@example.test\r\nSubject: a folded\r\n\t subject   line\r\n  continued\r\nTo: b@x.org,\r\n c@y.org\r\n\r\nbody\r\n";
  // The bytes FF FE can never occur in UTF-8, so this case fails if the signer insists on valid
  // text.
  const std::string eight_bit =
      "From: a@example.test\r\nSubject: =?utf-8?q?caf=C3=A9?=\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: 8bit\r\n\r\ncaf\xC3\xA9 \xE2\x80\x94 \xFF\xFE bytes\r\n\xF0\x9F\x98\x80\r\n";
  const std::pair<const char*, std::string> cases[] = {
      {"crlf", kMail},
      {"lf only", lf_mail},
      {"empty body", "From: a@example.test\r\nSubject: nothing\r\n\r\n"},
      {"no body separator", "From: a@example.test\r\nSubject: nothing\r\n"},
      {"blank lines only", "From: a@example.test\r\n\r\n\r\n\r\n \t \r\n"},
      {"no final newline", "From: a@example.test\r\n\r\nlast line"},
      {"folded headers", folded},
      {"8-bit body", eight_bit},
  };
  auto s8 = signer(keys().pkcs8);
  auto s1 = signer(keys().pkcs1);
  for (const auto& [name, msg] : cases) {
    for (const auto* s : {&s8, &s1}) {
      const std::string out = s->sign(msg);
      auto v = ts::dkim_verify_with_key(out, keys().txt);
      EXPECT_TRUE(v.pass) << name << ": " << v.detail;
    }
  }
  // LF-only mail still verifies once a relay turns its line ends into CR LF.
  const std::string out = s8.sign(lf_mail);
  EXPECT_TRUE(ts::dkim_verify_with_key(lf_to_crlf(out), keys().txt).pass);
}

// Starts from a signature known to verify, so each later failure can only come from the one change
// made.
TEST(DkimSigner, ChangedBodyOrSignedHeaderFails) {
  auto s = signer();
  const std::string out = s.sign(kMail);
  ASSERT_TRUE(ts::dkim_verify_with_key(out, keys().txt).pass);
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string m = out;
    // Searches from the end so that the edit lands in the message and not in the signature field
    // before it. If the text is missing, replace throws and the test fails.
    size_t p = m.rfind(from);
    m.replace(p, from.size(), to);
    return m;
  };
  EXPECT_FALSE(ts::dkim_verify_with_key(replaced("see you.", "see you!"), keys().txt).pass);
  // Relaxed canonicalisation lowers the case of header names only, so a changed letter in the
  // value must break the signature.
  EXPECT_FALSE(ts::dkim_verify_with_key(replaced("Subject: hello", "Subject: hellO"), keys().txt).pass);
  EXPECT_FALSE(ts::dkim_verify_with_key(replaced("To: bob@example.org", "To: eve@example.org"), keys().txt).pass);
  // Relaxed canonicalisation allows white space changes.
  EXPECT_TRUE(ts::dkim_verify_with_key(replaced("Subject: hello", "Subject:   hello  "), keys().txt).pass);
  // Another key does not verify it.
  ts::TempDir dir;
  // Same type and size as the real key, so the mismatch itself is what makes verification fail.
  ts::openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", dir / "other.pem"});
  ts::openssl({"pkey", "-in", dir / "other.pem", "-pubout", "-outform", "DER", "-out", dir / "o.der"});
  EXPECT_FALSE(
      ts::dkim_verify_with_key(out, "v=DKIM1; k=rsa; p=" + ts::openssl({"base64", "-A", "-in", dir / "o.der"})).pass);
}

// Checks the exact error text for input with no private key section and for keys of the wrong
// type, then two mixed inputs.
TEST(DkimSigner, KeyLoadFailures) {
  ts::TempDir dir;
  ts::openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir / "ck.pem", "-out", dir / "cert.pem",
               "-subj", "/CN=example.test", "-days", "1"});
  // This writes the older EC-specific PEM form and the next command writes PKCS#8. Both are found
  // as keys and then refused as not RSA, with the same text.
  ts::openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", dir / "ec.pem"});
  ts::openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", dir / "ec8.pem"});
  const std::pair<std::string, std::string> cases[] = {
      {ts::read_bytes(dir / "cert.pem"), "key load: no items found"},
      {"", "key load: no items found"},
      {"just some text\n", "key load: no items found"},
      {ts::read_bytes(dir / "ec.pem"), "key load: Cryptography layer error: Unsupported RSA key format"},
      {ts::read_bytes(dir / "ec8.pem"), "key load: Cryptography layer error: Unsupported RSA key format"},
  };
  for (const auto& [pem, text] : cases) {
    try {
      signer(pem);
      // Reached only if the load did not throw. It records a failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "loaded: " << pem.substr(0, 40);
    } catch (const MailAuthError& e) {
      EXPECT_EQ(e.kind(), MailAuthError::Kind::KeyLoad);
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
  // A garbled key section is refused with the reader's or the key loader's text.
  std::string garbled = keys().pkcs8;
  // The first newline ends the BEGIN line, so this hits the tenth character of the base64 text,
  // where '*' is not a legal symbol.
  garbled[garbled.find('\n') + 10] = '*';
  EXPECT_THROW(signer(garbled), MailAuthError);
  // A certificate before the key: the key section is found.
  auto s = signer(ts::read_bytes(dir / "cert.pem") + keys().pkcs8);
  // Verifying against the shared record proves that the key after the certificate was the one
  // loaded.
  EXPECT_TRUE(ts::dkim_verify_with_key(s.sign(kMail), keys().txt).pass);
}

// The threads share one signer without a lock, so signing must not depend on mutable state inside
// it.
TEST(DkimSigner, OneSignerSignsFromManyThreads) {
  auto s = signer();
  // Sized before the threads start: each writes its own element, and the vector never reallocates
  // under them.
  std::vector<std::string> outs(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < outs.size(); ++i)
    threads.emplace_back([&, i] { outs[i] = s.sign("From: a@example.test\r\nSubject: " + std::to_string(i) + "\r\n\r\nx\r\n"); });
  // All threads must finish before their results are read below.
  for (auto& t : threads) t.join();
  for (const auto& o : outs) EXPECT_TRUE(ts::dkim_verify_with_key(o, keys().txt).pass);
}

TEST(DkimCanonical, RelaxedBodyAndHeader) {
  using queue::dkim::relaxed_body;
  using queue::dkim::relaxed_header;
  // Pairs of input and canonical body. Trailing blank lines vanish, and a body of nothing else
  // becomes empty; other bodies end in exactly one CR LF. A run of blanks shrinks to one space,
  // even at the start of a line, and is dropped at the end. A blank line between text stays, a
  // bare LF gains a CR, and a lone CR is kept as data.
  const std::pair<std::string, std::string> bodies[] = {
      {"", ""},
      {"\r\n", ""},
      {"\r\n\r\n \t\r\n", ""},
      {"a", "a\r\n"},
      {"a\n", "a\r\n"},
      {" a  \t b \t\r\n\r\nc\r\n\r\n\r\n", " a b\r\n\r\nc\r\n"},
      {"x\r\r\n", "x\r\r\n"},
      {"l1\nl2\r\n\n", "l1\r\nl2\r\n"},
  };
  for (const auto& [in, want] : bodies) EXPECT_EQ(relaxed_body(in), want) << in;
  // The name is lowered, the fold and space runs become single spaces, and blanks at both ends of
  // the value go. The result carries no line end.
  EXPECT_EQ(relaxed_header("Subject", " a  folded\r\n\t  value \t"), "subject:a folded value");
  // A header with no value still keeps its name and colon.
  EXPECT_EQ(relaxed_header("X-Y", ""), "x-y:");
}

}  // namespace
