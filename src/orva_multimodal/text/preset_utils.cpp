/*
 * Splits a model id into provider, optional path and name, and turns the result into JSON. The
 * inference library's parser goes first; an id it rejects with std::invalid_argument is split by
 * hand, and one without a "/" ends in an OptionValueError.
 */
#include "orva_multimodal/utils/preset_utils.hpp"

#include <stdexcept>

#include "orva_core/exceptions.hpp"
#include "orva_inference/model_id.hpp"

namespace orva_multimodal::utils {

orva_core::Json ModelMetadata::to_json() const {
  orva_core::Json out = orva_core::Json::object();
  out["provider"] = provider;
  // A missing path is written as null, so the key is present either way.
  out["path"] = path ? orva_core::Json(*path) : orva_core::Json(nullptr);
  out["name"] = name;
  return out;
}

ModelMetadata parse_model_metadata(std::string_view s) {
  std::optional<orva_inference::ModelId> parsed;
  try {
    parsed = orva_inference::ModelId::from_string(s);
  } catch (const std::invalid_argument&) {
    // Extended forms and providers the inference library does not know are split below.
  }
  if (parsed) return {std::move(parsed->provider), std::move(parsed->path), std::move(parsed->name)};

  const std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) {
    // Text without the provider/model form may be anything a caller pasted: its length only.
    throw orva_core::OptionValueError("The model id (" + std::to_string(s.size()) +
                                      " characters) has no '/' between provider and model name.");
  }
  const std::string_view provider = s.substr(0, slash);
  const std::string_view rest = s.substr(slash + 1);
  // The last colon counts: a rest of "a:b:c" gives path "a:b" and name "c".
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return {std::string(provider), std::nullopt, std::string(rest)};
  // "a/b/:m" gives path "a/b"; ":m" gives an empty path, not nullopt.
  std::string_view path = rest.substr(0, colon);
  while (path.ends_with('/')) path.remove_suffix(1);
  return {std::string(provider), std::string(path), std::string(rest.substr(colon + 1))};
}

}  // namespace orva_multimodal::utils
