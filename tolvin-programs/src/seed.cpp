/*
 * Generates repeatable seed mail: the same account, message number and size give the same bytes.
 */
#include "tolvin/programs/seed.hpp"

#include <cstdio>
#include <cstring>


namespace tolvin::programs::seed {

std::string make_body(uint64_t account, uint64_t message, uint64_t size) {
  const std::string a = std::to_string(account), m = std::to_string(message);
  std::string out;
  // The loop can overshoot by at most 18 bytes, 17 of word and 2 of line break from one short, so
  // this reserve suffices.
  out.reserve(size + 32);
  out += "From: sender" + m + "@" + std::string(kSenderDomain) + "\r\n";
  out += "To: user" + a + "@" + std::string(kDefaultDomain) + "\r\n";
  out += "Subject: seed " + a + "/" + m + "\r\n";
  out += "Message-ID: <" + a + "." + m + "@tolvin-seed>\r\n";
  out += "Date: Thu, 01 Jan 2026 00:00:00 +0000\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "\r\n";
  if (out.size() >= size) return out;
  // Adding 1 keeps account 0, message 0 from starting at zero, where the shifts would stay
  // forever.
  uint64_t x = (message + 1) ^ (account * 0x9E3779B97F4A7C15ull);
  char word[18];
  while (out.size() < size) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    std::snprintf(word, sizeof word, "%016llx ", static_cast<unsigned long long>(x * 0x2545F4914F6CDD1Dull));
    out.append(word, 17);
    if (out.size() % 76 < 20) out += "\r\n";
  }
  return out;
}

uint64_t message_size(uint64_t bytes_per_account, uint64_t messages) {
  // For example, 1000 bytes over 10 messages gives 100, raised to 256.
  const uint64_t size = bytes_per_account / (messages == 0 ? 1 : messages);
  return size < 256 ? 256 : size;
}

}  // namespace tolvin::programs::seed
