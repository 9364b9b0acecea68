#pragma once
// Full-text analysis: text to the terms a message is indexed under.
//
// A term is a non-empty UTF-8 string of lower-cased, folded word characters,
// at most 40 bytes, never holding a zero byte, a space or punctuation, so it
// can stand as one segment of a key. Words made of a to z are stemmed
// (English, see stem.hpp); everything else is kept as folded. Invalid UTF-8
// reads as U+FFFD, a non-word character, one per invalid byte.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvin::store::fts {

inline constexpr std::size_t kMaxTermBytes = 40;
inline constexpr std::size_t kMaxTerms = 2048;

// Receives each term; answers true to continue, false to stop the analysis.
using Sink = std::function<bool(std::string)>;

// The term set of a text: distinct terms in ascending byte order, at most
// kMaxTerms. Once the kMaxTerms-th distinct term is found the rest of the
// text is not read, so the set holds the first distinct terms in text order.
std::vector<std::string> tokenize(std::string_view text);

// Hands every term of the text to the sink in text order (duplicates
// included) until the sink answers stop.
void analyze(std::string_view text, const Sink& sink);

// Cuts one run (lower-cased, folded word characters) into terms and hands
// them to the sink; false as soon as the sink answers stop.
bool emit_run(const Sink& sink, const std::u32string& run);

}  // namespace tolvin::store::fts
