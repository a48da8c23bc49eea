// orva_multimodal/utils/_result_names.hpp: the names of results made from a source's file name (an extracted
// sound, a sampled video, a clip, a segment). Every place that names a result builds the name here.
//   source_stem("clips/talk.final.mp4")                 -> "talk.final"
//   source_stem("C:evil\xE2\x80\xAE4pm.mp4")            -> "evil4pm"   (drive prefix and override dropped)
//   result_name("audio_", source_stem(name), ".mp3")    -> "audio_talk.final.mp3", at most 255 bytes
//   make_names_unique(names)                            -> a repeated "clip_talk.mp4" becomes "clip_talk_2.mp4"
// A result name is one file-system name a host can save as it is: valid UTF-8 (each ill-formed sequence
// replaced by U+FFFD), at most MAX_RESULT_NAME_BYTES bytes, without a folder or drive part, leading dots,
// control characters (C0, DEL, C1) or the characters that reorder text (bidirectional marks, embeddings,
// overrides and isolates), which could show a name other than the one saved.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orva_multimodal::utils {

// The longest name most file systems save (ext4, XFS, Btrfs, APFS: 255 bytes).
inline constexpr std::size_t MAX_RESULT_NAME_BYTES = 255;

// The last component of `name` as a file name of its own, cleaned as above; empty when nothing is left.
// Not yet bounded in length: result_name bounds the whole name.
[[nodiscard]] std::string safe_base_name(std::string_view name);

// Where the last extension of `name` starts (its "."), the one rule for cutting an extension off a file
// name: "/" separates components, the last "." of the last component starts its extension ("clip." has
// "."), and the dots leading a component start none (".mp4", "..mp4"); name.size() when there is none.
[[nodiscard]] std::size_t extension_start(std::string_view name) noexcept;

// safe_base_name of `filename` without its last extension; "video" when nothing is left.
[[nodiscard]] std::string source_stem(const std::optional<std::string>& filename);

// `head + stem + tail` within MAX_RESULT_NAME_BYTES, cut at whole code points: the stem is shortened
// first, then the head; the tail (the extension) is kept whole unless it alone fills the bound, when the
// whole name is cut at its end (it still starts with head and stem, never with the extension's dot).
[[nodiscard]] std::string result_name(std::string_view head, std::string_view stem, std::string_view tail);

// Gives every name that repeats an earlier one of `names` the first free number before its extension
// ("clip_talk.mp4", "clip_talk_2.mp4", "clip_talk_3.mp4"), within the bound; the first keeps its name.
// True when a name was changed.
bool make_names_unique(const std::vector<std::string*>& names);

}  // namespace orva_multimodal::utils
