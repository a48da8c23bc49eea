// Private helpers of the composites that plan and then materialise (segmenters, keyframe extractors).
#pragma once

#include <string>

#include "orva_core/exceptions.hpp"
#include "orva_core/kwargs.hpp"
#include "orva_core/text_format.hpp"
#include "orva_multimodal/exceptions/media.hpp"
#include "orva_multimodal/media_toolkit/media_toolkit.hpp"

namespace orva_multimodal::media_toolkit::detail {

// The one attachment of a planning composite's input. A list cannot stand for one media file: it is
// refused (process_batch takes several).
inline const Attachment& single_attachment(const MediaValue& input) {
  if (const auto* a = input.attachment()) return *a;
  throw exceptions::MediaInputInvalidError(
      exceptions::InputInvalidOptions{.valid_input = "Provide one Attachment; use process_batch for several."});
}

// `_process` takes the per-call option "process_config" (and ignores it) and nothing else.
inline void accept_only_process_config(const orva_core::Kwargs& options) {
  for (const auto& [name, value] : options.items()) {
    if (name != "process_config") {
      throw orva_core::TypeError("_process() got an unexpected keyword argument '" + name + "'");
    }
  }
}

// Checks that every output's metadata is a mapping that validates as Record; returns the value.
template <class Record>
MediaValue check_output_metadata(MediaValue value) {
  auto check = [](const MediaValue& item) {
    const Attachment* a = item.attachment();
    const orva_core::Json null_metadata;
    const orva_core::Json& metadata = a != nullptr ? a->metadata : null_metadata;
    if (!metadata.is_object()) {
      throw orva_core::TypeError("Expected metadata to be dict, got <class '" + orva_core::py_type_name(metadata) +
                                 "'>");
    }
    (void)Record::model_validate(metadata);  // the record is discarded; the metadata stays as it is
  };
  if (const auto* items = value.list()) {
    for (const auto& item : *items) check(item);
  } else {
    check(value);
  }
  return value;
}

}  // namespace orva_multimodal::media_toolkit::detail
