#include "orva_core/imports.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "orva_core/exceptions.hpp"
#include "orva_core/logger_manager.hpp"

namespace orva_core {

namespace {

struct Packages {
  std::mutex mutex;
  std::map<std::string, bool, std::less<>> available;
};

Packages& packages() {
  static Packages p;
  return p;
}

}  // namespace

void warn_deprecated(const DeprecationInfo& info, std::string_view what) {
  auto logger = LoggerManager().get_logger(kDeprecationLogger);
  logger->warning("%s is deprecated since version %s and will be removed in version %s (current version %s). %s",
                  std::string(what), info.deprecated_in, info.removed_in, info.current_version, info.details);
}

void register_optional_package(std::string name, bool available) {
  auto& p = packages();
  std::lock_guard lock(p.mutex);
  p.available[std::move(name)] = available;
}

void check_optional_packages(const std::vector<std::string>& names, std::string_view extras) {
  std::vector<std::string> missing;
  {
    auto& p = packages();
    std::lock_guard lock(p.mutex);
    for (const auto& n : names) {
      auto it = p.available.find(n);
      if (it == p.available.end() || !it->second) missing.push_back(n);
    }
  }
  if (missing.empty()) return;
  throw ImportError(fmt::format("Missing optional package(s): {}. Install the '{}' extra to use this feature.",
                                fmt::join(missing, ", "), extras));
}

}  // namespace orva_core
