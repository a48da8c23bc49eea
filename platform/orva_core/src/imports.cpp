/*
 * Decides whether an optional package counts as available, and logs deprecation notices. An
 * explicit declaration comes first, then a default decided earlier, then the table of known
 * packages; a name found in none of them is missing. Declarations and remembered defaults live in
 * one process-wide Packages object, used under its mutex. check_optional_packages turns missing
 * names into an ImportError, and the testing scope overrides one declaration for a while.
 */
#include "orva_core/imports.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "orva_core/environment.hpp"
#include "orva_core/exceptions.hpp"
#include "orva_core/logger_manager.hpp"

namespace orva_core {

namespace {

// How a package is available when no declaration was made.
enum class DefaultKind {
  linked,           // compiled into the library: present
  program_on_path,  // an external program: present when found on PATH (looked up once)
};

// `program` is read only for program_on_path entries.
struct PackageDefault {
  std::string_view name;
  DefaultKind kind;
  std::string_view program;
};

// The one table of optional packages the library knows.
constexpr PackageDefault kPackageDefaults[] = {
    {"soundfile", DefaultKind::linked, {}},
    {"mediainfo", DefaultKind::linked, {}},
    {"yt-dlp", DefaultKind::program_on_path, "yt-dlp"},
    {"google-cloud", DefaultKind::linked, {}},        // Speech-to-Text, Cloud Storage and credentials of orva_clients
    {"snowflake", DefaultKind::linked, {}},           // the Snowflake session interface of orva_clients
    {"openai", DefaultKind::linked, {}},              // the OpenAI-compatible client of orva_clients
    {"fftw", DefaultKind::linked, {}},                // the Fourier resampler
    {"icu", DefaultKind::linked, {}},                 // language names and tags
    {"youtube-transcript", DefaultKind::linked, {}},  // the YouTube transcript client of orva_clients
#if ORVA_WITH_PIPELINE
    {"orva_pipeline", DefaultKind::linked, {}},  // the image routers (install extra "router")
#endif
#if ORVA_WITH_DATASTORE
    {"orva_datastore", DefaultKind::linked, {}},  // the Elasticsearch vector data store
#endif
};

// Walks PATH from left to right until a match. "/a::/b" is tried as "/a", "." and "/b"; an unset
// or empty PATH finds nothing.
bool on_path(std::string_view program) {
  const std::optional<std::string> path = env_value("PATH");
  if (!path) return false;
  std::string_view rest(*path);
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // By Unix convention an empty PATH entry means the current directory.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + std::string(program);
    struct stat st {};
    // Directories usually carry the execute bit too, so access() alone would accept a folder with
    // the program's name.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// The two maps stay apart so that forgetting a declaration brings the default back. std::less<>
// lets them be searched by string_view without building a string.
struct Packages {
  std::mutex mutex;
  std::map<std::string, bool, std::less<>> declared;
  std::map<std::string, bool, std::less<>> defaults;  // decided on first check, then kept
};

// Caller holds p.mutex.
bool available_locked(Packages& p, std::string_view name) {
  // A declaration wins in both directions: `false` hides even a linked package.
  if (const auto it = p.declared.find(name); it != p.declared.end()) return it->second;
  if (const auto it = p.defaults.find(name); it != p.defaults.end()) return it->second;
  for (const auto& d : kPackageDefaults) {
    if (d.name != name) continue;
    const bool present = d.kind == DefaultKind::linked || on_path(d.program);
    // Kept for the life of the process, so a program installed or removed after the first check
    // goes unnoticed.
    p.defaults.emplace(std::string(name), present);
    return present;
  }
  // Unknown names are not remembered, but they can still be declared later.
  return false;
}

// Built on first use, so static initialisers elsewhere may already register packages.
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

// A later declaration for the same name replaces the earlier one.
void register_optional_package(std::string name, bool available) {
  auto& p = packages();
  std::lock_guard lock(p.mutex);
  p.declared[std::move(name)] = available;
}

// Looks at declarations alone; nullopt means the default decides. ScopedOptionalPackage needs that
// difference to restore the earlier state.
std::optional<bool> optional_package_declaration(std::string_view name) {
  auto& p = packages();
  std::lock_guard lock(p.mutex);
  if (const auto it = p.declared.find(name); it != p.declared.end()) return it->second;
  return std::nullopt;
}

void forget_optional_package_declaration(std::string_view name) {
  auto& p = packages();
  std::lock_guard lock(p.mutex);
  if (const auto it = p.declared.find(name); it != p.declared.end()) p.declared.erase(it);
}

bool is_optional_package_available(std::string_view name) {
  auto& p = packages();
  std::lock_guard lock(p.mutex);
  return available_locked(p, name);
}

// Checks the whole list before throwing, so the error names each missing package at once. If only
// "foo" is missing and `extras` is "bar", it reads "Missing optional package(s): foo. Install the
// 'bar' extra to use this feature."
void check_optional_packages(const std::vector<std::string>& names, std::string_view extras) {
  std::vector<std::string> missing;
  {
    auto& p = packages();
    std::lock_guard lock(p.mutex);
    for (const auto& n : names) {
      if (!available_locked(p, n)) missing.push_back(n);
    }
  }
  if (missing.empty()) return;
  throw ImportError(fmt::format("Missing optional package(s): {}. Install the '{}' extra to use this feature.",
                                fmt::join(missing, ", "), extras));
}

namespace testing {

// The earlier declaration must be read before the new one overwrites it. Scopes for the same name
// must end in reverse order, or an outdated declaration is put back.
ScopedOptionalPackage::ScopedOptionalPackage(std::string name, bool available)
    : name_(std::move(name)), previous_(optional_package_declaration(name_)) {
  register_optional_package(name_, available);
}

ScopedOptionalPackage::~ScopedOptionalPackage() {
  if (previous_) {
    register_optional_package(name_, *previous_);
  } else {
    // There was no declaration before: storing `false` here would hide the default instead of
    // restoring it.
    forget_optional_package_declaration(name_);
  }
}

}  // namespace testing

}  // namespace orva_core
