// S3 over libcurl: path-style requests (endpoint/bucket/key), signed with
// AWS Signature Version 4. Request headers are never logged: the
// Authorization line carries the access key id and a signature.
#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <mutex>
#include <vector>

#include "backend.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/store/blob_sigv4.hpp"
#include "tolvin/store/error.hpp"

namespace tolvin::store::detail {
namespace {

constexpr const char* kLogTarget = "tolvin_store::blob";
constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// An error answer is only read for its code; more is never kept.
constexpr size_t kErrorBodyMax = 64 * 1024;
// Idle handles kept for reuse (each keeps its connections).
constexpr size_t kPoolMax = 64;

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The endpoint split for requests and signing.
struct Target {
  bool ok = false;
  std::string base;         // scheme://host[:port]
  std::string host_header;  // host[:port], as sent and signed
  std::string host;         // without the port
  std::string path;         // "" or "/prefix", no trailing '/'
  bool tls = false;
};

std::string url_part(CURLU* u, CURLUPart part) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, 0) != CURLUE_OK || v == nullptr) return "";
  std::string out(v);
  curl_free(v);
  return out;
}

Target parse_endpoint(const std::string& endpoint) {
  Target t;
  CURLU* u = curl_url();
  if (u == nullptr) return t;
  if (curl_url_set(u, CURLUPART_URL, endpoint.c_str(), 0) == CURLUE_OK) {
    std::string scheme = url_part(u, CURLUPART_SCHEME);
    std::string host = url_part(u, CURLUPART_HOST);
    std::string port = url_part(u, CURLUPART_PORT);
    std::string path = url_part(u, CURLUPART_PATH);
    // Credentials in the URL would end up in messages; a query or fragment
    // would change what is signed.
    bool extra = !url_part(u, CURLUPART_USER).empty() || !url_part(u, CURLUPART_PASSWORD).empty() ||
                 !url_part(u, CURLUPART_QUERY).empty() || !url_part(u, CURLUPART_FRAGMENT).empty();
    if ((scheme == "http" || scheme == "https") && !host.empty() && !extra) {
      while (!path.empty() && path.back() == '/') path.pop_back();
      t.ok = true;
      t.tls = scheme == "https";
      t.host = host;
      t.host_header = port.empty() ? host : host + ":" + port;
      t.base = scheme + "://" + t.host_header;
      t.path = path;
    }
  }
  curl_url_cleanup(u);
  return t;
}

bool loopback(const std::string& host) {
  return host == "localhost" || host.starts_with("127.") || host == "[::1]";
}

// Text that goes into a header must not be able to start another one.
bool header_safe(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// How a request ended below the level of the service's answer.
enum class Failure { None, Construct, Timeout, Dispatch, Response, Streaming, Io };

struct Outcome {
  Failure failure = Failure::None;
  long status = 0;
  std::string body;
};

const char* failure_text(Failure f) {
  switch (f) {
    case Failure::Construct:
      return "failed to construct request";
    case Failure::Timeout:
      return "request has timed out";
    case Failure::Dispatch:
      return "dispatch failure";
    case Failure::Response:
      return "response error";
    case Failure::Streaming:
      return "streaming error";
    case Failure::Io:
      return "IO error";
    case Failure::None:
      break;
  }
  return "response error";
}

struct Upload {
  std::string_view data;
  size_t pos = 0;
};

size_t read_cb(char* buf, size_t size, size_t n, void* ud) {
  auto* up = static_cast<Upload*>(ud);
  size_t k = std::min(size * n, up->data.size() - up->pos);
  std::memcpy(buf, up->data.data() + up->pos, k);
  up->pos += k;
  return k;
}

// curl rewinds when it resends on a fresh connection.
int seek_cb(void* ud, curl_off_t offset, int origin) {
  auto* up = static_cast<Upload*>(ud);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > up->data.size())
    return CURL_SEEKFUNC_CANTSEEK;
  up->pos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

struct Download {
  CURL* handle = nullptr;
  std::string body;
  bool sized = false;
};

size_t write_cb(char* p, size_t size, size_t n, void* ud) {
  auto* d = static_cast<Download*>(ud);
  size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(d->handle, CURLINFO_RESPONSE_CODE, &status);
  bool ok_answer = status >= 200 && status < 300;
  try {
    if (!d->sized && ok_answer) {
      d->sized = true;
      curl_off_t expect = -1;
      if (curl_easy_getinfo(d->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expect) == CURLE_OK && expect > 0 &&
          expect <= (curl_off_t{1} << 30))
        d->body.reserve(static_cast<size_t>(expect));
    }
    if (ok_answer) {
      d->body.append(p, len);
    } else if (d->body.size() < kErrorBodyMax) {
      d->body.append(p, std::min(len, kErrorBodyMax - d->body.size()));
    }
  } catch (...) {
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  return len;
}

// The <Code> of an S3 error document, when it is a plain identifier.
std::string error_code(const std::string& body) {
  auto open = body.find("<Code>");
  if (open == std::string::npos) return "";
  open += 6;
  auto close = body.find("</Code>", open);
  if (close == std::string::npos || close == open || close - open > 64) return "";
  std::string code = body.substr(open, close - open);
  bool plain = std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
  return plain ? code : "";
}

// The text of the first <name>...</name> in xml, as it stands.
std::optional<std::string_view> element(std::string_view xml, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">", close = "</" + std::string(name) + ">";
  const std::size_t a = xml.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t b = xml.find(close, a + open.size());
  if (b == std::string_view::npos) return std::nullopt;
  return xml.substr(a + open.size(), b - a - open.size());
}

// XML character data with its five named entities and numeric references
// replaced (a reference that does not read is kept as it stands).
std::string xml_text(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const std::size_t semi = s.find(';', i);
    const std::string_view ref = semi == std::string_view::npos ? std::string_view() : s.substr(i + 1, semi - i - 1);
    const std::pair<std::string_view, char> named[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    bool done = false;
    for (const auto& [name, c] : named)
      if (ref == name) {
        out += c;
        done = true;
      }
    if (!done && ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x';
      char* end = nullptr;
      const std::string digits(ref.substr(hex ? 2 : 1));
      const unsigned long cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      if (!digits.empty() && end && *end == '\0' && cp < 0x80) {
        out += static_cast<char>(cp);
        done = true;
      }
    }
    if (!done) {
      out += '&';
      continue;
    }
    i = semi;
  }
  return out;
}

// "YYYY-MM-DDTHH:MM:SS[.fff]Z" to Unix seconds; 0 when it does not read.
uint64_t iso_seconds(std::string_view text) {
  std::tm tm{};
  const std::string t(text);
  if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec) != 6)
    return 0;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const std::time_t secs = timegm(&tm);
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

class S3Backend final : public BlobBackend {
 public:
  S3Backend(BlobConfig config, BlobTimeouts timeouts)
      : config_(std::move(config)), timeouts_(timeouts), target_(parse_endpoint(config_.endpoint)) {
    init_curl();
    if (target_.ok && !target_.tls && !loopback(target_.host))
      log::warn(kLogTarget, "object store endpoint is not encrypted: bodies travel in clear",
                {log::field("host", target_.host)});
  }

  ~S3Backend() override {
    for (CURL* h : pool_) curl_easy_cleanup(h);
    OPENSSL_cleanse(config_.secret_key.data(), config_.secret_key.size());
  }

  void ensure_bucket() const override {
    Outcome o = send("PUT", "", "", kEmptyHash, false);
    if (o.failure != Failure::None) throw StoreError::blob("unhandled error");
    if (o.status >= 200 && o.status < 300) return;
    std::string code = error_code(o.body);
    if (code == "BucketAlreadyOwnedByYou" || code == "BucketAlreadyExists") return;
    throw StoreError::blob(code.empty() ? "unhandled error" : "unhandled error (" + code + ")");
  }

  void put(const BlobId& id, std::string_view body) const override {
    // The payload hash is the id itself.
    answered(send("PUT", id.object_key(), body, id.hex(), false));
  }

  std::optional<std::string> get(const BlobId& id) const override {
    Outcome o = send("GET", id.object_key(), "", kEmptyHash, true);
    if (o.failure == Failure::None && o.status == 404 && error_code(o.body) == "NoSuchKey") return std::nullopt;
    return answered(std::move(o));
  }

  void remove(const BlobId& id) const override { answered(send("DELETE", id.object_key(), "", kEmptyHash, false)); }

  std::vector<Listed> list(std::string_view after, std::size_t limit, bool& more) const override {
    // ListObjects with a marker, the parameters in the canonical (sorted)
    // order. (ListObjectsV2 answers a page that leaves keys out with an
    // internal error on some S3-compatible servers, s3rver among them.)
    std::string query;
    if (!after.empty()) query = "marker=" + sigv4::uri_encode(after, false) + "&";
    query += "max-keys=" + std::to_string(limit) + "&prefix=blobs%2F";
    const std::string body = answered(send("GET", "", "", kEmptyHash, true, query));
    std::vector<Listed> out;
    for (std::size_t at = 0;;) {
      const std::size_t open = body.find("<Contents>", at);
      if (open == std::string::npos) break;
      const std::size_t close = body.find("</Contents>", open);
      if (close == std::string::npos) throw StoreError::blob("response error");
      const std::string_view item(body.data() + open, close - open);
      Listed l;
      auto key = element(item, "Key");
      auto modified = element(item, "LastModified");
      auto size = element(item, "Size");
      if (!key || !modified || !size) throw StoreError::blob("response error");
      l.key = xml_text(*key);
      l.modified = iso_seconds(*modified);
      l.size = std::strtoull(std::string(*size).c_str(), nullptr, 10);
      out.push_back(std::move(l));
      at = close;
    }
    more = element(body, "IsTruncated").value_or("false") == "true" && !out.empty();
    return out;
  }

  std::string describe() const override {
    if (!target_.ok) return "s3 (unusable endpoint) bucket " + config_.bucket;
    return "s3 " + target_.base + target_.path + " bucket " + config_.bucket;
  }

 private:
  // The body of a successful answer; any other outcome as the caller's error.
  static std::string answered(Outcome o) {
    if (o.failure != Failure::None) throw StoreError::blob(failure_text(o.failure));
    if (o.status < 200 || o.status >= 300) {
      // The server's code tells a wrong secret, key id or region from an outage.
      const std::string code = error_code(o.body);
      throw StoreError::blob(code.empty() ? "service error" : "service error (" + code + ")");
    }
    return std::move(o.body);
  }

  CURL* take() const {
    {
      std::lock_guard lock(mutex_);
      if (!pool_.empty()) {
        CURL* h = pool_.back();
        pool_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void give(CURL* h) const {
    curl_easy_reset(h);  // keeps the connection and DNS caches
    {
      std::lock_guard lock(mutex_);
      if (pool_.size() < kPoolMax) {
        pool_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  // One signed request. key empty: the bucket itself; query: the canonical
  // query string (encoded, sorted), or empty.
  Outcome send(const char* method, const std::string& key, std::string_view payload, std::string_view payload_hash,
               bool reads_body, std::string_view query = {}) const {
    Outcome out;
    if (!target_.ok || config_.bucket.empty() || !header_safe(config_.access_key) || !header_safe(config_.region)) {
      out.failure = Failure::Construct;
      return out;
    }
    std::string uri = target_.path + "/" + sigv4::uri_encode(config_.bucket, false);
    if (!key.empty()) uri += "/" + sigv4::uri_encode(key, true);

    std::string date = sigv4::amz_date(std::chrono::system_clock::now());
    sigv4::Request req;
    req.method = method;
    req.canonical_uri = uri;
    req.canonical_query = std::string(query);
    req.headers = {{"host", target_.host_header}, {"x-amz-content-sha256", std::string(payload_hash)},
                   {"x-amz-date", date}};
    req.payload_hash = std::string(payload_hash);
    std::string auth = sigv4::authorization(req, date, config_.region, "s3", config_.access_key, config_.secret_key);

    CURL* h = take();
    if (h == nullptr) {
      out.failure = Failure::Construct;
      return out;
    }
    curl_slist* headers = nullptr;
    auto add = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(headers, line.c_str());
      if (next != nullptr) headers = next;
      return next != nullptr;
    };
    bool built = add("Host: " + target_.host_header) && add("x-amz-date: " + date) &&
                 add("x-amz-content-sha256: " + std::string(payload_hash)) && add("Authorization: " + auth) &&
                 add("Expect:") && add("Accept:");
    OPENSSL_cleanse(auth.data(), auth.size());

    std::string url = target_.base + uri;
    if (!query.empty()) url += "?" + std::string(query);
    Upload up{payload, 0};
    Download down;
    down.handle = h;
    bool is_put = std::strcmp(method, "PUT") == 0;
    bool is_delete = std::strcmp(method, "DELETE") == 0;
    bool set = built;
    auto opt = [&](CURLcode rc) { set = set && rc == CURLE_OK; };
    opt(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
    opt(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
    opt(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    opt(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers));
    opt(curl_easy_setopt(h, CURLOPT_USERAGENT, "tolvin"));
    opt(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
    opt(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
    opt(curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L));
    opt(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count())));
    opt(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts_.total.count())));
    opt(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L));
    opt(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts_.stall.count())));
    opt(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb));
    opt(curl_easy_setopt(h, CURLOPT_WRITEDATA, &down));
    if (is_put) {
      opt(curl_easy_setopt(h, CURLOPT_UPLOAD, 1L));
      opt(curl_easy_setopt(h, CURLOPT_READFUNCTION, read_cb));
      opt(curl_easy_setopt(h, CURLOPT_READDATA, &up));
      opt(curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seek_cb));
      opt(curl_easy_setopt(h, CURLOPT_SEEKDATA, &up));
      opt(curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(payload.size())));
    } else if (is_delete) {
      opt(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE"));
    } else {
      opt(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
    }

    if (!set) {
      out.failure = Failure::Construct;
    } else {
      CURLcode rc = curl_easy_perform(h);
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
      long sent = 0;
      curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent);
      out.failure = classify(rc, out.status, sent > 0, reads_body);
      out.body = std::move(down.body);
    }
    curl_slist_free_all(headers);
    give(h);
    return out;
  }

  static Failure classify(CURLcode rc, long status, bool sent, bool reads_body) {
    bool answered_ok = status >= 200 && status < 300;
    switch (rc) {
      case CURLE_OK:
        return Failure::None;
      case CURLE_OPERATION_TIMEDOUT:
        return Failure::Timeout;
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT:
      case CURLE_NOT_BUILT_IN:
      case CURLE_BAD_FUNCTION_ARGUMENT:
      case CURLE_UNKNOWN_OPTION:
      case CURLE_FAILED_INIT:
        // After the request went out this is the answer's fault (an HTTP/0.9 reply).
        return sent ? Failure::Response : Failure::Construct;
      case CURLE_WRITE_ERROR:
        return Failure::Io;
      case CURLE_PARTIAL_FILE:
      case CURLE_RECV_ERROR:
        if (answered_ok) return reads_body ? Failure::Streaming : Failure::Response;
        return status >= 300 ? Failure::None : Failure::Response;
      case CURLE_GOT_NOTHING:
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_BAD_CONTENT_ENCODING:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
      case CURLE_HTTP3:
      case CURLE_TOO_MANY_REDIRECTS:
        return Failure::Response;
      default:
        break;
    }
    // The service refused and then the connection broke: its answer stands.
    if (status >= 300) return Failure::None;
    return status != 0 ? Failure::Response : Failure::Dispatch;
  }

  BlobConfig config_;
  BlobTimeouts timeouts_;
  Target target_;
  mutable std::mutex mutex_;
  mutable std::vector<CURL*> pool_;
};

}  // namespace

std::shared_ptr<const BlobBackend> make_s3_backend(BlobConfig config, BlobTimeouts timeouts) {
  return std::make_shared<S3Backend>(std::move(config), timeouts);
}

}  // namespace tolvin::store::detail
