#pragma once
// The generated load-test data of tolvin-seed: message bodies, sizes and the
// settings read from the environment.
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvin::programs::seed {

// The domain of the generated accounts unless --domain names another, and
// the recipient domain every generated message names.
inline constexpr std::string_view kDefaultDomain = "loadtest.local";
// The senders' domain, reserved for documentation (RFC 2606).
inline constexpr std::string_view kSenderDomain = "example.net";

// Message m of account a: a seven-line header naming both, then 17-byte
// xorshift64* words until the message is at least `size` bytes long (the
// header alone when it already is). The same inputs give the same bytes.
std::string make_body(uint64_t account, uint64_t message, uint64_t size);

// Bytes per account over messages per account (0 messages divide by 1),
// raised to 256.
uint64_t message_size(uint64_t bytes_per_account, uint64_t messages);

}  // namespace tolvin::programs::seed
