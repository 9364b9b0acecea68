#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "fts/chars.hpp"
#include "stem/stem_in_place.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/fts.hpp"

namespace tolvin::store::fts {

namespace {

// ASCII bytes: 0 for a non-word byte, else the byte lower-cased. Gives what
// the general path gives for these characters, without the look-ups.
constexpr std::array<char, 128> kAscii = [] {
  std::array<char, 128> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<char>(c);
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<char>(c);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<char>(c - 'A' + 'a');
  return t;
}();

inline std::size_t utf8_len(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

inline char* put_utf8(char* p, char32_t c) {
  if (c < 0x80) {
    *p++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *p++ = static_cast<char>(0xC0 | (c >> 6));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (c >> 12));
    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (c >> 18));
    *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return p;
}

std::string encode(const char32_t* chars, std::size_t n, std::size_t bytes) {
  std::string s(bytes, '\0');
  char* p = s.data();
  for (std::size_t k = 0; k < n; ++k) p = put_utf8(p, chars[k]);
  return s;
}

// The sink of analyze and emit_run: every word is stemmed and handed over.
struct Forward {
  const Sink& sink;
  bool term(std::string&& t) { return sink(std::move(t)); }
  bool word(std::string&& w) {
    stem::stem_in_place(w);
    return w.empty() || sink(std::move(w));
  }
};

// Cuts one run into terms for the sink (Forward or Collector).
template <class S>
bool emit(S& sink, const char32_t* run, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const bool is_cjk = cjk(run[i]);
    std::size_t j = i + 1;
    while (j < n && cjk(run[j]) == is_cjk) ++j;
    if (!is_cjk) {
      // The longest prefix within the byte limit; the rest of the sub-run
      // yields nothing.
      std::size_t bytes = 0, chars = 0;
      for (std::size_t k = i; k < j; ++k) {
        std::size_t len = utf8_len(run[k]);
        if (bytes + len > kMaxTermBytes) break;
        bytes += len;
        ++chars;
      }
      if (chars >= 2 && !sink.word(encode(run + i, chars, bytes))) return false;
    } else if (j - i == 1) {
      if (!sink.term(encode(run + i, 1, utf8_len(run[i])))) return false;
    } else {
      for (std::size_t k = i; k + 1 < j; ++k) {
        if (!sink.term(encode(run + k, 2, utf8_len(run[k]) + utf8_len(run[k + 1])))) return false;
      }
    }
    i = j;
  }
  return true;
}

template <class S>
void analyze_with(std::string_view text, S& sink, std::u32string& run) {
  run.clear();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      if (kAscii[s[i]] != 0) {
        // A stretch of ASCII word bytes in one go.
        std::size_t j = i + 1;
        while (j < n && s[j] < 0x80 && kAscii[s[j]] != 0) ++j;
        std::size_t at = run.size();
        run.resize(at + (j - i));
        for (std::size_t k = i; k < j; ++k) run[at + (k - i)] = static_cast<char32_t>(kAscii[s[k]]);
        i = j;
        continue;
      }
      ++i;
    } else {
      char32_t c;
      std::size_t len = core::utf8_next(text, i, &c);
      if (len == 0) {
        // An invalid byte reads as U+FFFD, which is not a word character.
        c = 0xFFFD;
        len = 1;
      }
      i += len;
      if (skipped_mark(c)) continue;
      if (word_char(c)) {
        append_lower_folded(run, c);
        continue;
      }
    }
    if (!run.empty()) {
      bool go = emit(sink, run.data(), run.size());
      run.clear();
      if (!go) return;
    }
  }
  if (!run.empty()) {
    emit(sink, run.data(), run.size());
    run.clear();
  }
}

inline std::uint64_t hash_bytes(std::string_view s) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    h = (h ^ v) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < n; ++k) v |= std::uint64_t(static_cast<unsigned char>(p[k])) << (8 * k);
  h = (h ^ v) * 0x94D049BB133111EBull;
  return h ^ (h >> 29);
}

// Open-addressing set of short strings, for the terms of one text.
class StringSet {
 public:
  StringSet() : slots_(kInitialSlots) {}

  std::size_t size() const { return size_; }

  // False when the string was there already; otherwise it is added.
  bool insert(std::string_view s) { return insert_impl(s, [&] { return std::string(s); }); }
  bool insert(std::string&& s) {
    std::string_view v(s);
    return insert_impl(v, [&] { return std::move(s); });
  }

  std::vector<std::string> take_sorted() {
    std::vector<std::string> out;
    out.reserve(size_);
    for (auto& slot : slots_) {
      if (slot.used) out.push_back(std::move(slot.text));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  static constexpr std::size_t kInitialSlots = 32;  // a power of two
  struct Slot {
    std::string text;
    std::uint64_t hash = 0;
    bool used = false;
  };

  template <class Make>
  bool insert_impl(std::string_view s, Make&& make) {
    std::uint64_t h = hash_bytes(s);
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (!slot.used) {
        slot.text = make();
        slot.hash = h;
        slot.used = true;
        if (++size_ * 2 > slots_.size()) grow();
        return true;
      }
      if (slot.hash == h && slot.text == s) return false;
    }
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    std::size_t mask = slots_.size() - 1;
    for (auto& slot : old) {
      if (!slot.used) continue;
      std::size_t i = slot.hash & mask;
      while (slots_[i].used) i = (i + 1) & mask;
      slots_[i] = std::move(slot);
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

// The sink of tokenize: collects the term set. A word to be stemmed that
// was met before gave a term that is in the set already, so it is not
// stemmed again: the set and the answer stay as they were.
struct Collector {
  StringSet terms;
  StringSet words;
  bool term(std::string&& t) {
    terms.insert(std::move(t));
    return terms.size() < kMaxTerms;
  }
  bool word(std::string&& w) {
    if (stem::stemmable(w)) {
      if (!words.insert(std::string_view(w))) return true;
      stem::stem_in_place(w);
    }
    return w.empty() || term(std::move(w));
  }
};

}  // namespace

bool emit_run(const Sink& sink, const std::u32string& run) {
  Forward f{sink};
  return emit(f, run.data(), run.size());
}

void analyze(std::string_view text, const Sink& sink) {
  std::u32string run;
  Forward f{sink};
  analyze_with(text, f, run);
}

std::vector<std::string> tokenize(std::string_view text) {
  // The run buffer outlives the call; a huge one is given back afterwards.
  thread_local std::u32string run;
  Collector collector;
  analyze_with(text, collector, run);
  if (run.capacity() > 65536) std::u32string().swap(run);
  return collector.terms.take_sorted();
}

}  // namespace tolvin::store::fts
