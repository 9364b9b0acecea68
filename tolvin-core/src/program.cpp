#include "tolvin/core/program.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "tolvin/core/error.hpp"
#include "tolvin/core/text.hpp"

namespace tolvin::core {
namespace {

// Flushes a standard stream; false when the flush or any earlier write to it
// failed (a full disk, a closed descriptor, a reader that went away).
bool flushed(std::FILE* f, int* error) {
  errno = 0;
  const bool ok = std::fflush(f) == 0 && !std::ferror(f);
  *error = errno;
  return ok;
}

// The status a program ends with once its output is out: output that could
// not be written is a failed run, never status 0.
int settle(int status) {
  int out_error = 0, err_error = 0;
  const bool out_ok = flushed(stdout, &out_error);
  const bool err_ok = flushed(stderr, &err_error);
  if (out_ok && err_ok) return status;
  if (!out_ok && err_ok) {
    std::string text = "standard output could not be written";
    if (out_error != 0) text += std::string(": ") + std::strerror(out_error);
    std::string line = "Error: " + quoted(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return status == 0 ? 1 : status;
}

[[noreturn]] void on_terminate() {
  std::fflush(stdout);
  const char* what = "terminate called";
  std::exception_ptr ep = std::current_exception();
  std::string text;
  if (ep) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      text = escape_controls(e.what());
      what = text.c_str();
    } catch (...) {
      what = "unknown exception";
    }
  }
  std::fprintf(stderr, "internal error: %s\n", what);
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

void usage(std::string_view text) { throw Usage{std::string(text)}; }

std::string program_prefix() {
  const char* name = program_invocation_short_name;
  return name != nullptr && *name != '\0' ? escape_controls(name) + ": " : std::string();
}

void warning(std::string_view text) {
  std::string line = program_prefix() + "warning: ";
  line += text;
  line += '\n';
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

int program_main(const std::function<int()>& body) {
  std::set_terminate(on_terminate);
  try {
    return settle(body());
  } catch (const Usage& u) {
    std::FILE* out = u.to_stdout ? stdout : stderr;
    std::fwrite(u.text.data(), 1, u.text.size(), out);
    return settle(u.status);
  } catch (const tolvin::Error& e) {
    std::fflush(stdout);
    std::string line = "Error: " + e.debug() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return settle(1);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "internal error: %s\n", escape_controls(e.what()).c_str());
    return settle(101);
  } catch (...) {
    std::fflush(stdout);
    std::fprintf(stderr, "internal error: unknown exception\n");
    return settle(101);
  }
}

void exit_now(int status) { std::_Exit(settle(status)); }

}  // namespace tolvin::core
