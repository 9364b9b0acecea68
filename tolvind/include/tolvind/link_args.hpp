#pragma once
// The command lines of the two download-link programs: the whole argument
// list, program name included, searched anew for each option.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvind::links {

class LinkArgs {
 public:
  LinkArgs(int argc, char** argv) : args_(argv, argv + argc) {}

  const std::vector<std::string>& all() const { return args_; }

  // Any argument equal to the name (--apply=yes is not the flag).
  bool flag(std::string_view name) const {
    for (const auto& a : args_)
      if (a == name) return true;
    return false;
  }
  // From the first argument that is the name (the next argument is the value,
  // whatever it is; none when the name stands last) or that begins with the
  // name and "=" (the rest is the value). Later ones are ignored.
  std::optional<std::string> value(std::string_view name) const {
    for (size_t i = 0; i < args_.size(); ++i) {
      const std::string& a = args_[i];
      if (a == name) return i + 1 < args_.size() ? std::optional<std::string>(args_[i + 1]) : std::nullopt;
      if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') return a.substr(name.size() + 1);
    }
    return std::nullopt;
  }

 private:
  std::vector<std::string> args_;
};

}  // namespace tolvind::links
