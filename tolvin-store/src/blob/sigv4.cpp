#include "tolvin/store/blob_sigv4.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "tolvin/core/text.hpp"

namespace tolvin::store::sigv4 {
namespace {

using Key = std::array<std::uint8_t, 32>;

Key hmac(const void* key, size_t key_len, std::string_view data) {
  Key out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key, static_cast<int>(key_len), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out.data(), &len) == nullptr ||
      len != out.size())
    throw std::runtime_error("HMAC-SHA256 failed");
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Leading and trailing blanks cut, inner runs of blanks (spaces and tabs
// alike) made one space, as the published algorithm trims.
std::string canonical_value(std::string_view v) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  std::string out;
  out.reserve(v.size());
  bool in_run = false;
  for (char c : v) {
    if (blank(c)) {
      if (!in_run) out += ' ';
      in_run = true;
    } else {
      out += c;
      in_run = false;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> sorted_headers(const Request& r) {
  std::vector<std::pair<std::string, std::string>> hs;
  hs.reserve(r.headers.size());
  for (const auto& [name, value] : r.headers) hs.emplace_back(lower(name), canonical_value(value));
  std::stable_sort(hs.begin(), hs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Repeated names are one header whose values are joined by commas.
  std::vector<std::pair<std::string, std::string>> merged;
  for (auto& h : hs) {
    if (!merged.empty() && merged.back().first == h.first) {
      merged.back().second += ',' + h.second;
    } else {
      merged.push_back(std::move(h));
    }
  }
  return merged;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return core::hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string amz_date(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(buf, n);
}

std::string signed_headers(const Request& request) {
  std::string out;
  for (const auto& [name, value] : sorted_headers(request)) {
    if (!out.empty()) out += ';';
    out += name;
  }
  return out;
}

std::string canonical_request(const Request& request) {
  auto hs = sorted_headers(request);
  std::string out = request.method + '\n' + request.canonical_uri + '\n' + request.canonical_query + '\n';
  std::string names;
  for (const auto& [name, value] : hs) {
    out += name + ':' + value + '\n';
    if (!names.empty()) names += ';';
    names += name;
  }
  out += '\n' + names + '\n' + request.payload_hash;
  return out;
}

std::string scope(std::string_view amz_date, std::string_view region, std::string_view service) {
  std::string out(amz_date.substr(0, 8));
  out += '/';
  out += region;
  out += '/';
  out += service;
  out += "/aws4_request";
  return out;
}

std::string string_to_sign(std::string_view amz_date, std::string_view scope, std::string_view canonical_request) {
  std::string out = "AWS4-HMAC-SHA256\n";
  out += amz_date;
  out += '\n';
  out += scope;
  out += '\n';
  out += sha256_hex(canonical_request);
  return out;
}

Key signing_key(std::string_view secret, std::string_view date, std::string_view region, std::string_view service) {
  std::string k0 = "AWS4";
  k0 += secret;
  Key k_date = hmac(k0.data(), k0.size(), date);
  OPENSSL_cleanse(k0.data(), k0.size());
  Key k_region = hmac(k_date.data(), k_date.size(), region);
  Key k_service = hmac(k_region.data(), k_region.size(), service);
  Key k_signing = hmac(k_service.data(), k_service.size(), "aws4_request");
  OPENSSL_cleanse(k_date.data(), k_date.size());
  OPENSSL_cleanse(k_region.data(), k_region.size());
  OPENSSL_cleanse(k_service.data(), k_service.size());
  return k_signing;
}

std::string hmac_hex(const Key& key, std::string_view data) {
  Key mac = hmac(key.data(), key.size(), data);
  return core::hex(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

std::string authorization(const Request& request, std::string_view amz_date, std::string_view region,
                          std::string_view service, std::string_view access_key, std::string_view secret_key) {
  std::string sc = scope(amz_date, region, service);
  std::string to_sign = string_to_sign(amz_date, sc, canonical_request(request));
  Key key = signing_key(secret_key, amz_date.substr(0, 8), region, service);
  std::string signature = hmac_hex(key, to_sign);
  OPENSSL_cleanse(key.data(), key.size());
  std::string out = "AWS4-HMAC-SHA256 Credential=";
  out += access_key;
  out += '/';
  out += sc;
  out += ", SignedHeaders=" + signed_headers(request) + ", Signature=" + signature;
  return out;
}

}  // namespace tolvin::store::sigv4
