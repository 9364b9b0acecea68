#pragma once
// Secret random bytes (salts, cache keys): OpenSSL's generator, else the
// kernel's. Throws std::runtime_error naming `purpose` when neither answers.
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace tolvin::admin::detail {

inline void random_bytes(unsigned char* out, std::size_t n, const char* purpose) {
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("no random source for ") + purpose);
    }
    got += static_cast<std::size_t>(r);
  }
}

}  // namespace tolvin::admin::detail
