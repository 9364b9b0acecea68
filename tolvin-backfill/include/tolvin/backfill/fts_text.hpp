#pragma once
// The text of a stored message that full-text analysis sees.
#include <cstddef>
#include <string>
#include <string_view>

namespace tolvin::backfill::fts_text {

// Bytes of the body that reach the analysis, whatever the message size.
inline constexpr std::size_t kBodyWindow = 65536;

// The values of the To, Cc, From, Sender, Subject and Reply-To fields, each
// followed by one space, then the first kBodyWindow bytes of the body. The
// message is read line by line as stored: MIME structure, transfer encodings
// and encoded words are taken as they stand, so the terms match those the
// service computes from the same bytes. Invalid UTF-8 becomes U+FFFD. Never
// fails.
std::string searchable_text(std::string_view message);

}  // namespace tolvin::backfill::fts_text
