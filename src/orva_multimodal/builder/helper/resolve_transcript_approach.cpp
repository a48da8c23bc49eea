/*
 * Translates legacy transcript approach names, through one table, into a canonical approach and
 * its provider.
 */
#include "orva_multimodal/builder/helper/resolve_transcript_approach.hpp"

namespace orva_multimodal::builder::helper {

// Matches the exact text, case included; the result points into the table, or is null.
const LegacyTranscriptApproach* find_legacy_transcript_approach(std::string_view approach) noexcept {
  for (const auto& row : LEGACY_TRANSCRIPT_APPROACHES) {
    if (row.approach == approach) return &row;
  }
  return nullptr;
}

std::pair<std::string, std::optional<std::string>> resolve_transcript_approach(std::string_view approach_type,
                                                                               std::optional<std::string> provider) {
  const auto* row = find_legacy_transcript_approach(approach_type);
  if (row == nullptr) return {std::string(approach_type), std::move(provider)};
  // A provider the caller gave is kept; the row only fills a missing one.
  if (!provider) provider = std::string(row->provider);
  return {std::string(to_string(row->canonical)), std::move(provider)};
}

}  // namespace orva_multimodal::builder::helper
