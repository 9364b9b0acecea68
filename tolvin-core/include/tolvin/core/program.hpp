#pragma once
// Process start-up and exit shared by every program.
#include <functional>
#include <string>
#include <string_view>

namespace tolvin::core {

// Thrown to end a program with its usage text: printed to standard error with
// status 2, or (help asked for, where a program allows it) to standard output
// with status 0.
struct Usage {
  std::string text;
  int status = 2;
  bool to_stdout = false;
};

[[noreturn]] void usage(std::string_view text);

// Runs a program's body and turns its outcome into the exit status:
// the body's return value; a tolvin::Error escaping it prints "Error: " and the
// error's debug form on standard error and gives 1; Usage prints the usage
// text; anything else (an internal fault), and std::terminate, print a
// one-line diagnostic and give 101. The body's guards (runtime, database
// network) are destroyed before the error is printed. When standard output
// or standard error could not be written, a status of 0 becomes 1.
int program_main(const std::function<int()>& body);

// "<program>: " (the program's name escaped), which the lines of settings
// refusals and warnings begin with; empty when the name is unknown.
std::string program_prefix();

// One warning line on standard error, "<program>: warning: <text>", after
// what standard output holds; the text is written as given (escape what it
// echoes).
void warning(std::string_view text);

// Ends the process at once with a status, without the orderly stop (standard
// streams are flushed first, and a failed one turns 0 into 1).
[[noreturn]] void exit_now(int status);

}  // namespace tolvin::core
