// libFuzzer target on the Sieve parser. Each input is parsed on a thread with
// a small fixed stack, so that unbounded recursion shows as a crash; the
// outcome must be a script or one ParseError, and the same input must give
// the same outcome twice.
#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tolvin/core/text.hpp"
#include "tolvin/sieve/parser.hpp"

namespace {

constexpr size_t kStack = 256 * 1024;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Job {
  std::string_view text;
  bool parsed = false;
  bool match_vars = false;
  std::string error;
};

// Counts every node, so that the whole tree is read after parse returns.
size_t count(const tolvin::sieve::Test& t);
size_t count(const tolvin::sieve::Action& a) {
  using namespace tolvin::sieve;
  size_t n = 1;
  if (auto* chain = std::get_if<Action::If>(&a.node)) {
    for (const auto& b : chain->branches) {
      n += count(b.test);
      for (const Action& x : b.block) n += count(x);
    }
    for (const Action& x : chain->else_block) n += count(x);
  }
  return n;
}
size_t count(const tolvin::sieve::Test& t) {
  using namespace tolvin::sieve;
  size_t n = 1;
  if (auto* x = std::get_if<Test::Not>(&t.node)) n += count(*x->test);
  if (auto* x = std::get_if<Test::AnyOf>(&t.node))
    for (const Test& y : x->tests) n += count(y);
  if (auto* x = std::get_if<Test::AllOf>(&t.node))
    for (const Test& y : x->tests) n += count(y);
  return n;
}

void* run(void* arg) {
  Job& job = *static_cast<Job*>(arg);
  try {
    tolvin::sieve::Script s = tolvin::sieve::parse(job.text);
    size_t nodes = 0;
    for (const auto& a : s.commands) nodes += count(a);
    check(nodes >= s.commands.size());
    job.parsed = true;
    job.match_vars = s.uses_match_vars;
  } catch (const tolvin::sieve::ParseError& e) {
    job.error = e.what();
  }
  return nullptr;
}

Job parse_on_small_stack(std::string_view text) {
  Job job;
  job.text = text;
  pthread_attr_t attr;
  check(pthread_attr_init(&attr) == 0);
  check(pthread_attr_setstacksize(&attr, kStack) == 0);
  pthread_t th;
  check(pthread_create(&th, &attr, run, &job) == 0);
  check(pthread_join(th, nullptr) == 0);
  pthread_attr_destroy(&attr);
  return job;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's bytes, so that any read past them is caught.
  std::string bytes(reinterpret_cast<const char*>(data), size);
  Job first = parse_on_small_stack(bytes);
  if (!first.parsed) {
    check(!first.error.empty());
    check(tolvin::core::valid_utf8(first.error));
    if (!tolvin::core::valid_utf8(bytes)) check(first.error == "script is not valid UTF-8");
  }
  Job second = parse_on_small_stack(bytes);
  check(second.parsed == first.parsed && second.error == first.error && second.match_vars == first.match_vars);
  return 0;
}
