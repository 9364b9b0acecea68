#include "tolvin/migrate/left_behind.hpp"

#include <fmt/format.h>

#include "tolvin/admin/unicode.hpp"
#include "tolvin/core/text.hpp"

namespace tolvin::migrate {
namespace {

std::string folder_map_arg(std::string_view source, std::string_view dest) {
  return "--folder-map " + core::quoted(std::string(source) + "=" + std::string(dest));
}

// The name with its control characters left out and its ends trimmed, cut
// to the destination's length limit: a name the operator can start from.
std::string usable_form(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    size_t n = core::utf8_next(name, i, &cp);
    if (n == 0) {
      ++i;
      continue;
    }
    if (!(cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F))) out.append(name.substr(i, n));
    i += n;
  }
  std::string trimmed(core::trim_unicode_ws(out));
  while (trimmed.size() > 128) {
    size_t cut = trimmed.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(trimmed[cut]) & 0xC0) == 0x80) --cut;
    trimmed.resize(cut);
  }
  trimmed = std::string(core::trim_unicode_ws(trimmed));
  return dest_name_ok(trimmed) ? trimmed : "Folder";
}

}  // namespace

bool may_hold_mail(const SkipReason& reason) {
  using K = SkipReason::Kind;
  return reason.kind == K::Virtual || reason.kind == K::UnusableName || reason.kind == K::Collision;
}

std::string skip_advice(const MappingPlan& plan, size_t i) {
  const auto& [source, reason] = plan.skipped.at(i);
  switch (reason.kind) {
    case SkipReason::Kind::Virtual:
      return fmt::format("pass --include-virtual to copy it as a folder of its own, or --exclude {} if it only shows "
                         "mail that other folders hold",
                         core::quoted(source));
    case SkipReason::Kind::UnusableName:
      return "give it a usable name: pass " + folder_map_arg(source, usable_form(reason.text));
    case SkipReason::Kind::Collision: {
      // The plan lists the folder that claimed the name first after all
      // the others of its group, so the group's last entry keeps the name.
      const std::string key = admin::unicode::lower(reason.text);
      std::vector<size_t> group;
      for (size_t k = 0; k < plan.skipped.size(); ++k) {
        const SkipReason& r = plan.skipped[k].second;
        if (r.kind == SkipReason::Kind::Collision && admin::unicode::lower(r.text) == key) group.push_back(k);
      }
      std::string others;
      for (size_t k : group)
        if (k != i) others += (others.empty() ? "" : ", ") + core::quoted(plan.skipped[k].first);
      const std::string with = fmt::format("{} is also the destination of {}", core::quoted(reason.text), others);
      if (group.empty() || group.back() == i)
        return with + "; it keeps that name once the others are given names of their own with --folder-map (or "
                      "left out with --exclude)";
      size_t rank = 0;
      while (group[rank] != i) ++rank;
      const std::string renamed = reason.text + (rank == 0 ? " Old" : fmt::format(" Old {}", rank + 1));
      return with + "; pass " + folder_map_arg(source, renamed);
    }
    default: return {};
  }
}

void report_left_behind(const MappingPlan& plan, std::string_view account,
                        const std::function<FolderCount(const std::string& source)>& count, AccountReport& report,
                        std::vector<Finding>& findings) {
  for (size_t i = 0; i < plan.skipped.size(); ++i) {
    const auto& [source, reason] = plan.skipped[i];
    if (!may_hold_mail(reason)) continue;
    const FolderCount counted = count(source);
    if (counted.messages && *counted.messages == 0) continue;
    const std::string dest = reason.kind == SkipReason::Kind::Virtual ? std::string() : reason.text;
    Finding f = Finding::make(Discrepancy::FolderNotMigrated, account, source).dest(dest, {});
    if (counted.messages) {
      f.expected = std::to_string(*counted.messages);
      f.actual = "0";
      f.detail = fmt::format("{} message{} left at the source: skipped as {}; {}", *counted.messages,
                             *counted.messages == 1 ? "" : "s", reason.to_string(), skip_advice(plan, i));
      report.left_at_source += *counted.messages;
      report.source_messages += *counted.messages;
    } else {
      f.detail = fmt::format("skipped as {} and its messages could not be counted ({}); {}", reason.to_string(),
                             counted.error, skip_advice(plan, i));
    }
    findings.push_back(std::move(f));
    ++report.discrepancies;
  }
}

}  // namespace tolvin::migrate
