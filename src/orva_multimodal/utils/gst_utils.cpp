#include "orva_multimodal/utils/gst_utils.hpp"

#include <sys/stat.h>

#include <cstdlib>  // setenv
#include <string>
#include <vector>

#include "detail/library_location.hpp"
#include "orva_core/environment.hpp"
#include "orva_core/logger_manager.hpp"
#include "orva_multimodal/utils/redaction.hpp"

namespace orva_multimodal::utils {

namespace {

constinit orva_core::ModuleLogger logger("orva_multimodal.utils.gst_utils");

std::string join(std::string_view base, std::string_view part) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += part;
  return out;
}

// stat() follows links, so a broken link or an unsearchable parent counts as missing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

void configure_gst_plugin_path() {
  // The library's own prefix, found from where it is loaded (an installed prefix may have been moved).
  detail::configure_gst_plugin_path(detail::library_install_prefix().string());
}

void detail::configure_gst_plugin_path(std::string_view install_prefix) {
  if (orva_core::env_value("GST_PLUGIN_PATH")) return;

  std::vector<std::string> prefixes;
  if (auto conda = orva_core::env_value("CONDA_PREFIX")) prefixes.push_back(std::move(*conda));
  if (prefixes.empty() || prefixes.front() != install_prefix) prefixes.emplace_back(install_prefix);

  for (const auto& prefix : prefixes) {
    for (std::string_view lib : {"lib", "lib64"}) {
      const std::string candidate = join(join(prefix, lib), "gstreamer-1.0");
      if (!exists(candidate)) continue;
      logger()->info("Auto-configured GST_PLUGIN_PATH to: " + redact_text(candidate));
      ::setenv("GST_PLUGIN_PATH", candidate.c_str(), 1);
      return;
    }
  }
}

}  // namespace orva_multimodal::utils
