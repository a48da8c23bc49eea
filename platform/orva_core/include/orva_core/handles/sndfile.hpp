// orva_core/handles/sndfile.hpp: the owner of a libsndfile handle.
//   orva_core::SndfilePtr file(sf_open_virtual(&io, SFM_READ, &info, &stream));
//   if (!file) throw ...(sf_strerror(nullptr));
// Link libsndfile where you include this header.
#pragma once

#include <sndfile.h>

#include "orva_core/c_handle.hpp"

namespace orva_core {

using SndfilePtr = CHandle<SNDFILE, sf_close>;

}  // namespace orva_core
