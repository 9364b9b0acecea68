#pragma once
// One report attachment of a message, read the same way for every kind.
#include <optional>
#include <string>

#include "tolvin/reports/report_parser.hpp"

namespace tolvin::reports::parser {

enum class Packing { Plain, Gzip, Zip };

// The report in one attachment (its content already decoded, nullopt when it
// was over the cap): the document itself, the document inside the gzip, or
// the first zip member that reads as a report. An attachment over the cap, a
// gzip or zip that does not open, or one that would go past a limit throws:
// the search of the message stops. A document that is no report gives
// nullopt, its error kept in last_error, and the search goes on.
template <class Report, class Read>
std::optional<Report> read_attachment(std::optional<std::string> content, Packing packing, const Limits& limits,
                                      std::optional<std::string>& last_error, Read read) {
  if (!content) throw ParseError("attachment larger than the limit");
  auto attempt = [&](std::string& document) -> std::optional<Report> {
    try {
      return read(document);
    } catch (const ParseError& e) {
      last_error = e.what();
      return std::nullopt;
    }
  };
  if (packing == Packing::Zip) {
    std::optional<Report> found;
    each_zip_member(*content, limits, [&](std::string_view, std::string member) {
      found = attempt(member);
      return found.has_value();
    });
    return found;
  }
  std::string document = packing == Packing::Gzip ? gunzip(*content, limits) : std::move(*content);
  return attempt(document);
}

}  // namespace tolvin::reports::parser
