#pragma once
// Secrets typed at a prompt: never echoed, never left on a terminal with its
// echo turned off.
#include <cstddef>
#include <string_view>

#include "tolvin/core/files.hpp"

namespace tolvin::core {

// The longest line a secret may be read from (its line feed aside).
inline constexpr size_t kMaxSecretLine = 4096;

// Whether standard input is a terminal.
bool stdin_is_terminal();

// Writes the prompt to standard error, then reads one line from standard
// input: with echo off when it is a terminal (the settings are saved and
// put back after the read, on an error, and on SIGINT, SIGTERM, SIGHUP or
// SIGQUIT, which then end the process as they would have), followed by a
// line feed on standard error for the Enter that was not echoed. The line
// comes back without its trailing carriage returns and line feeds; end of
// input before any character gives an empty line. Nothing past the line's
// line feed is consumed. tolvin::Error on a failed write or read (a closed
// standard input included), for a line longer than kMaxSecretLine bytes and
// for a line that is not valid UTF-8.
SecretBytes prompt_hidden(std::string_view prompt);

}  // namespace tolvin::core
