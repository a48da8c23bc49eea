// Private: the converters' one input step. The caller's source is parsed once (utils::ParsedSource: its
// kind, its URL, its label); a base checks it, logs its label, and loads it through the one media loader,
// handing a failure to its own translation (a table over orva_core::translate_caught).
//   auto source = detail::parse_input(std::move(caller_source));
//   if (source.kind() == utils::SourceKind::blank) throw ...;
//   auto media = co_await detail::load_input(std::move(source), allowed, [&](const std::exception_ptr& caught) {
//     orva_core::translate_caught(caught, kRows);
//   });
#pragma once

#include <exception>
#include <functional>
#include <string_view>
#include <utility>

#include "converter_support.hpp"
#include "orva_core/concurrency.hpp"
#include "orva_multimodal/modality_converter/modality_converter.hpp"
#include "orva_multimodal/utils/media_utils.hpp"

namespace orva_multimodal::modality_converter::detail {

// The caller's source, parsed once.
inline utils::ParsedSource parse_input(ConverterSource source) {
  if (auto* text = std::get_if<std::string>(&source)) return utils::ParsedSource(std::move(*text));
  return utils::ParsedSource(std::move(std::get<std::vector<std::uint8_t>>(source)));
}

// The source handed back as the converters' hooks take it (nothing copied when nothing else shares it).
inline ConverterSource release_input(utils::ParsedSource source) {
  utils::MediaSource released = std::move(source).release();
  if (auto* bytes = std::get_if<utils::MediaBytes>(&released)) return std::move(*bytes);
  return std::move(std::get<std::string>(released));
}

// The diagnostic context of a step of the input (operation "modality_converter.convert").
inline orva_core::Json input_context(const utils::ParsedSource& source, std::string_view stage,
                                     std::string_view component, std::string_view modality) {
  return debug_context(CONVERT, stage, component, modality, source.source_kind());
}

// Receives a failure of the load (never a cancellation) outside any catch block, and throws what the base
// makes of it; a handler that returns lets the failure pass unchanged.
using LoadFailure = std::function<void(const std::exception_ptr& caught)>;

// Loads `source` through the media loader with the base's allow-list.
inline orva_core::Task<utils::MediaBinary> load_input(utils::ParsedSource source, utils::AllowedMimeTypes allowed,
                                                      LoadFailure on_failure) {
  std::exception_ptr failure;
  try {
    co_return co_await utils::load_media(std::move(source), std::move(allowed));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!orva_core::is_cancellation(failure)) on_failure(failure);
  std::rethrow_exception(failure);
}

}  // namespace orva_multimodal::modality_converter::detail
