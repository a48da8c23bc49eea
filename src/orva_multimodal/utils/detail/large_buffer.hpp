// Private: buffers of hundreds of megabytes; the helpers live in orva_core/large_buffer.hpp.
//   std::vector<float> samples = detail::large_vector<float>(n);   // huge pages asked for, then zeroed
#pragma once

#include "orva_core/large_buffer.hpp"

namespace orva_multimodal::utils::detail {

using orva_core::advise_huge_pages;
using orva_core::large_vector;
using orva_core::populate_pages;
using orva_core::release_pages;

}  // namespace orva_multimodal::utils::detail
