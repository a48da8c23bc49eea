// orva_multimodal/exceptions.hpp: the whole error taxonomy in one include.
//   try { co_await converter.convert(source); }
//   catch (const orva_multimodal::exceptions::MediaError& e) { show_user(e.to_safe_dict()); log(e.verbose()); }
// Roots and families: MultimodalError > MediaError, MediaOperationError, ComponentError. Every concrete error
// is also caught by `catch (const std::exception&)` and by its standard kind (value error, runtime, ...).
#pragma once

#include "orva_multimodal/supported_compiler.hpp"

#include "orva_multimodal/exceptions/backend.hpp"
#include "orva_multimodal/exceptions/base.hpp"
#include "orva_multimodal/exceptions/configuration.hpp"
#include "orva_multimodal/exceptions/media.hpp"
#include "orva_multimodal/exceptions/processing.hpp"
#include "orva_multimodal/exceptions/source.hpp"
#include "orva_multimodal/exceptions/unexpected.hpp"
