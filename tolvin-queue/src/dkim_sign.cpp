/*
 * Builds the DKIM-Signature field of a message with an RSA key read from PEM text. from_pkcs8_pem
 * finds the key section and has OpenSSL parse it; copies of the resulting signer share that key.
 * signature_header_at splits the message into fields, hashes the canonical body into bh=, lays out
 * the new field with an empty b=, signs the chosen fields followed by that field, and appends the
 * signature. The names in h= and the signed data must keep the same order, or a verifier hashes
 * different bytes. Failures are thrown as MailAuthError.
 */
#include "tolvin/queue/dkim_sign.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>

#include "tolvin/core/clock.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/dns/base64.hpp"

namespace tolvin::queue {
namespace {

// Columns on a folded line without its CR LF; the tab that opens a continuation counts as one.
constexpr size_t kLineWidth = 76;

// Reports the oldest queued error and empties the queue, so that a later failure does not pick up
// a leftover. Codes without a reason text fall back to OpenSSL's numeric form.
std::string openssl_reason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unspecified failure";
  const char* r = ERR_reason_error_string(e);
  if (r != nullptr) return r;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string crypto_layer(const std::string& reason) { return "Cryptography layer error: " + reason; }

bool is_wsp(char c) { return c == ' ' || c == '\t'; }

// Folds ASCII letters only, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Wipes a byte buffer when it goes out of scope.
struct Wiped {
  std::string bytes;
  // A plain memset before the memory is released could be optimised away; OPENSSL_cleanse is not.
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

enum class PemKind { Pkcs8, Pkcs1, Other };

struct PemSection {
  PemKind kind;
  Wiped der;
};

// The first section whose label names a private key; KeyLoad when there is
// none or it is malformed.
PemSection first_private_key(std::string_view pem) {
  size_t pos = 0;
  for (;;) {
    size_t begin = pem.find("-----BEGIN ", pos);
    if (begin == std::string_view::npos) throw MailAuthError::key_load("no items found");
    size_t label_start = begin + 11;
    size_t label_end = pem.find("-----", label_start);
    if (label_end == std::string_view::npos) throw MailAuthError::key_load("no items found");
    std::string label(pem.substr(label_start, label_end - label_start));
    size_t body_start = label_end + 5;
    // The end marker must repeat the label exactly, so the end of another kind of section does not
    // close this one.
    const std::string end_marker = "-----END " + label + "-----";
    size_t end = pem.find(end_marker, body_start);
    // Matches by suffix, so "EC PRIVATE KEY" and "ENCRYPTED PRIVATE KEY" end the search too. They
    // come out as Other and the caller refuses them, rather than going on to a later key.
    const bool private_key = label.size() >= 11 && label.compare(label.size() - 11, 11, "PRIVATE KEY") == 0;
    if (!private_key) {
      if (end == std::string_view::npos) throw MailAuthError::key_load("no items found");
      // Resumes after the whole section, so a certificate placed before the key is passed over.
      pos = end + end_marker.size();
      continue;
    }
    if (end == std::string_view::npos)
      throw MailAuthError::key_load("section end \"" + end_marker + "\" missing");
    std::string_view body = pem.substr(body_start, end - body_start);
    // Encapsulated headers (RFC 1421 "Proc-Type:" and the like) mean an encrypted key.
    const bool has_headers = body.find(':') != std::string_view::npos;
    PemSection out{label == "PRIVATE KEY" ? PemKind::Pkcs8 : label == "RSA PRIVATE KEY" ? PemKind::Pkcs1 : PemKind::Other,
                   {}};
    if (has_headers) {
      // der stays empty here, so the caller has to test for Other before it parses.
      out.kind = PemKind::Other;
      return out;
    }
    auto der = dns::b64_decode(body);
    if (!der) throw MailAuthError::key_load("malformed base64 in the " + label + " section");
    out.der.bytes = std::move(*der);
    return out;
  }
}

}  // namespace

// The base is initialised first, so its text is built from detail before detail is moved into the
// member.
MailAuthError::MailAuthError(Kind kind, std::string detail)
    : tolvin::Error((kind == Kind::KeyLoad ? "key load: " : "sign: ") + detail), kind_(kind), detail_(std::move(detail)) {}

std::string MailAuthError::debug() const {
  return std::string(kind_ == Kind::KeyLoad ? "KeyLoad" : "Sign") + "(" + core::quoted(detail_) + ")";
}

// Owns the pkey. Share it through the pointer: a copied Key would release the same pkey twice.
struct DkimSignerRsa::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

DkimSignerRsa::DkimSignerRsa(std::shared_ptr<const Key> key, std::string domain, std::string selector)
    : key_(std::move(key)), domain_(std::move(domain)), selector_(std::move(selector)) {}

DkimSignerRsa DkimSignerRsa::from_pkcs8_pem(std::string_view pem, std::string domain, std::string selector) {
  PemSection section = first_private_key(pem);
  if (section.kind == PemKind::Other) throw MailAuthError::key_load(crypto_layer("Unsupported RSA key format"));
  // Drops errors left by earlier OpenSSL calls on this thread, so the reason reported belongs to
  // this load.
  ERR_clear_error();
  // The d2i functions advance the pointer they are given, hence a separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>(section.der.bytes.data());
  const long len = static_cast<long>(section.der.bytes.size());
  EVP_PKEY* pkey = nullptr;
  if (section.kind == PemKind::Pkcs8) {
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
    if (p8 == nullptr) throw MailAuthError::key_load(crypto_layer(openssl_reason()));
    pkey = EVP_PKCS82PKEY(p8);
    // The converted key does not depend on p8, so p8 is released here whether or not the
    // conversion worked.
    PKCS8_PRIV_KEY_INFO_free(p8);
  } else {
    pkey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
  }
  if (pkey == nullptr) throw MailAuthError::key_load(crypto_layer(openssl_reason()));
  auto key = std::make_shared<Key>();
  // The Key takes ownership before the type check, so the throw below releases pkey.
  key->pkey = pkey;
  // PKCS#8 also carries other algorithms, such as EC, which parse without error but cannot sign as
  // rsa-sha256.
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) throw MailAuthError::key_load(crypto_layer("Unsupported RSA key format"));
  return DkimSignerRsa(std::move(key), std::move(domain), std::move(selector));
}

namespace dkim {

// Runs of blanks shrink to one space and those at a line's end go, so " a \t b  " CR LF CR LF
// becomes " a b" CR LF. Empty lines at the end are never written out, a last line without a line
// end gains CR LF, and an empty body stays empty.
std::string relaxed_body(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 32 + 2);
  size_t pending_blank = 0;  // empty lines held back until a non-empty one follows
  size_t i = 0;
  while (i < body.size()) {
    size_t nl = body.find('\n', i);
    size_t line_end = nl == std::string_view::npos ? body.size() : nl;
    size_t next = nl == std::string_view::npos ? body.size() : nl + 1;
    // A CR is taken off only in front of LF; one that ends the input without LF is content.
    if (nl != std::string_view::npos && line_end > i && body[line_end - 1] == '\r') --line_end;
    std::string line;
    line.reserve(line_end - i);
    bool in_wsp = false;
    for (size_t k = i; k < line_end; ++k) {
      char c = body[k];
      if (is_wsp(c)) {
        in_wsp = true;
        continue;
      }
      if (in_wsp) line += ' ';
      in_wsp = false;
      line += c;
    }
    // Trailing white space is dropped with in_wsp left set.
    if (line.empty()) {
      // A line of nothing but blanks arrives here as well and counts as empty.
      ++pending_blank;
    } else {
      for (; pending_blank > 0; --pending_blank) out += "\r\n";
      out += line;
      out += "\r\n";
    }
    i = next;
  }
  return out;
}

// The name is lowered and loses its blanks; the value is unfolded and trimmed, with inner runs of
// blanks cut to one space. "Subject " with " Hello" CR LF TAB "World " gives "subject:Hello
// World". No CR LF is added, so the caller appends one where the signed data needs it.
std::string relaxed_header(std::string_view name, std::string_view value) {
  std::string out;
  out.reserve(name.size() + value.size() + 1);
  for (char c : name) {
    if (is_wsp(c)) continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  out += ':';
  bool in_wsp = false;
  bool started = false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Unfolding: line ends go, a CR of another kind stays.
    if (c == '\n' || (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n')) continue;
    if (is_wsp(c)) {
      in_wsp = true;
      continue;
    }
    if (in_wsp && started) out += ' ';
    in_wsp = false;
    started = true;
    out += c;
  }
  return out;
}

}  // namespace dkim

namespace {

struct Field {
  std::string_view name;   // as written, trailing white space removed
  std::string_view value;  // after the colon, continuation lines included
};

// The header fields of a message and where its body starts. CR LF and bare LF
// both end a line; lines without a colon are no fields.
std::vector<Field> header_fields(std::string_view msg, size_t* body_start) {
  // The fields are views into msg, which has to outlive them.
  std::vector<Field> fields;
  size_t i = 0;
  *body_start = msg.size();
  const char* base = msg.data();
  std::string_view current_name;
  size_t value_start = 0, value_end = 0;
  bool have = false;
  // A field is stored once a later line or the end shows that it is complete, because continuation
  // lines still extend value_end.
  auto flush = [&] {
    if (have) fields.push_back({current_name, std::string_view(base + value_start, value_end - value_start)});
    have = false;
  };
  while (i < msg.size()) {
    size_t nl = msg.find('\n', i);
    size_t next = nl == std::string_view::npos ? msg.size() : nl + 1;
    size_t end = nl == std::string_view::npos ? msg.size() : nl;
    size_t content_end = (end > i && msg[end - 1] == '\r' && nl != std::string_view::npos) ? end - 1 : end;
    // A line holding blanks is not empty; it is taken as a continuation and does not start the
    // body.
    if (content_end == i) {  // the empty line
      flush();
      *body_start = next;
      return fields;
    }
    if (is_wsp(msg[i])) {
      // After a line without a colon no field is open, so its continuation lines are skipped with
      // it.
      if (have) value_end = content_end;
    } else {
      flush();
      size_t colon = msg.find(':', i);
      // The search runs on through the message, so a colon found on a later line must not count
      // for this one.
      if (colon != std::string_view::npos && colon < content_end) {
        size_t name_end = colon;
        while (name_end > i && is_wsp(msg[name_end - 1])) --name_end;
        current_name = msg.substr(i, name_end - i);
        value_start = colon + 1;
        value_end = content_end;
        have = true;
      }
    }
    i = next;
  }
  // No empty line was met: the last field is still open, and body_start stays at the end, which
  // makes the body empty.
  flush();
  return fields;
}

// Packs tags into folded lines: "; " between tags on a line, ";" CR LF TAB
// where the next one does not fit.
class Layout {
 public:
  // The starting text must hold no line break, since its whole length is taken as the column.
  explicit Layout(std::string start) : out_(std::move(start)), col_(out_.size()) {}
  void fold() {
    out_ += "\r\n\t";
    col_ = 1;
  }
  void put(std::string_view s) {
    out_ += s;
    col_ += s.size();
  }
  // The separator before a tag of `width` columns.
  void separate(size_t width) {
    // The 2 is for "; ". At column 60 a tag of 12 ends at 74 and stays on the line, while one of
    // 15 would reach 77 and is folded.
    if (col_ + 2 + width > kLineWidth) {
      put(";");
      fold();
    } else {
      put("; ");
    }
  }
  size_t col() const { return col_; }
  std::string& text() { return out_; }

 private:
  std::string out_;
  size_t col_;
};

}  // namespace

std::string DkimSignerRsa::signature_header(std::string_view message) const {
  return signature_header_at(message, core::now_secs());
}

std::string DkimSignerRsa::signature_header_at(std::string_view message, uint64_t now) const {
  size_t body_start = 0;
  std::vector<Field> fields = header_fields(message, &body_start);

  // Matching fields from the last to the first, then the names not present.
  std::vector<const Field*> signed_fields;
  for (auto it = fields.rbegin(); it != fields.rend(); ++it)
    for (auto name : kSignedHeaders)
      if (iequals(it->name, name)) {
        // Repeated fields are all signed, bottom up, as verifiers match the names in h= from the
        // last instance upwards. From, To, To gives the second To, the first To, then From. The
        // pointers require that fields is not changed from here on.
        signed_fields.push_back(&*it);
        break;
      }
  std::vector<std::string_view> h;
  for (const Field* f : signed_fields) h.push_back(f->name);
  for (auto name : kSignedHeaders) {
    bool present = std::any_of(fields.begin(), fields.end(), [&](const Field& f) { return iequals(f.name, name); });
    // A name listed without a matching field adds nothing to the signed data, but adding such a
    // field to the message later breaks the signature.
    if (!present) h.push_back(name);
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  const std::string body = dkim::relaxed_body(message.substr(std::min(body_start, message.size())));
  if (EVP_Digest(body.data(), body.size(), digest, &digest_len, EVP_sha256(), nullptr) != 1)
    throw MailAuthError::sign(openssl_reason());
  const std::string bh = dns::b64(std::string_view(reinterpret_cast<const char*>(digest), digest_len));

  Layout lay("DKIM-Signature: v=1; a=rsa-sha256; s=" + selector_ + "; d=" + domain_ + "; c=relaxed/relaxed;");
  lay.fold();
  lay.put("h=");
  for (size_t i = 0; i < h.size(); ++i) {
    if (i > 0) {
      lay.put(":");
      // The colon stays on the old line, and the 1 keeps room for the colon that may follow this
      // name.
      if (lay.col() + h[i].size() + 1 > kLineWidth) lay.fold();
    }
    lay.put(h[i]);
  }
  if (now != 0) {
    std::string t = "t=" + std::to_string(now);
    lay.separate(t.size());
    lay.put(t);
  }
  // The 3 is "bh="; a SHA-256 digest is 44 characters in base64, so the tag takes 47 columns.
  lay.separate(3 + bh.size());
  lay.put("bh=" + bh);
  // Asks for "b=" and eight characters more, so the tag is not left at a line's end with hardly
  // any signature behind it.
  lay.separate(2 + 8);
  lay.put("b=");
  const size_t b_col = lay.col();

  // The data signed: the signed fields, then this field with an empty b=.
  std::string data;
  // The same order as the front of h=; the absent names after them have nothing to add.
  for (const Field* f : signed_fields) {
    data += dkim::relaxed_header(f->name, f->value);
    data += "\r\n";
  }
  const std::string& text = lay.text();
  const size_t colon = text.find(':');
  // The new field comes last and without CR LF, as the standard requires. Its folds were laid out
  // beforehand and canonicalise to single spaces, the form a verifier also arrives at.
  data += dkim::relaxed_header(std::string_view(text).substr(0, colon), std::string_view(text).substr(colon + 1));

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) throw MailAuthError::sign(openssl_reason());
  size_t sig_len = 0;
  std::string sig;
  // The call with a null buffer only asks for the largest signature size. The second call signs
  // and sets the real length, to which sig is then cut.
  bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_->pkey) == 1 &&
            EVP_DigestSign(ctx, nullptr, &sig_len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (ok) {
    sig.resize(sig_len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    sig.resize(sig_len);
  }
  // Released before the result is tested, so the failing path frees it too.
  EVP_MD_CTX_free(ctx);
  if (!ok) throw MailAuthError::sign(openssl_reason());

  const std::string b = dns::b64(sig);
  size_t col = b_col;
  // Moves the buffer that `text` refers to, so `text` must not be read after this.
  std::string out = std::move(lay.text());
  // Folding after signing is allowed because a verifier empties the b= value, white space
  // included, before hashing. The reset keeps col below kLineWidth, so the subtraction cannot wrap
  // and n is at least 1. A 2048-bit key gives 344 characters: from column 10, 66 go on the first
  // line, then 75 on each full line and 53 on the last.
  for (size_t i = 0; i < b.size();) {
    if (col >= kLineWidth) {
      out += "\r\n\t";
      col = 1;
    }
    size_t n = std::min(b.size() - i, kLineWidth - col);
    out.append(b, i, n);
    col += n;
    i += n;
  }
  out += "\r\n";
  return out;
}

std::string DkimSignerRsa::sign(std::string_view message) const {
  std::string out = signature_header(message);
  out.append(message);
  return out;
}

}  // namespace tolvin::queue
