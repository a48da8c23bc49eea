/*
 * Plans a keyframe at fixed intervals over a video and cuts them out as JPEG attachments. _extract
 * turns the container's length into a list of offsets, and _materialize turns one offset into an
 * image. The frame reader wants a path, so the first _materialize writes the video to a temporary
 * folder that later ones reuse, and _process removes it at the end. That folder is a single
 * unlocked member, so one extractor must work on one video at a time.
 */
#include "support/media/keyframes.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "orva_core/concurrency.hpp"
#include "orva_multimodal/utils/video_utils.hpp"
#include "support/media/fixtures.hpp"

namespace orva_test {

using orva_inference::Attachment;
using orva_multimodal::media_toolkit::MediaValue;

namespace {

void remove_folder(std::optional<std::filesystem::path>& folder) {
  if (!folder) return;
  std::error_code ignored;
  // The error code overload keeps a failed removal from throwing, which matters in the destructor
  // and while another failure is pending.
  std::filesystem::remove_all(*folder, ignored);
  folder.reset();
}

}  // namespace

IntervalKeyframeExtractor::~IntervalKeyframeExtractor() {
  remove_folder(folder_);
}

orva_core::Task<MediaValue> IntervalKeyframeExtractor::_process(MediaValue input, orva_core::Kwargs options) {
  // The failure is held until the folder is gone, so success and error share one cleanup and the
  // caller still gets the original exception.
  std::exception_ptr failure;
  MediaValue out;
  try {
    out = co_await BaseKeyframeExtractor::_process(std::move(input), std::move(options));
  } catch (...) {
    failure = std::current_exception();
  }
  remove_folder(folder_);
  if (failure) std::rethrow_exception(failure);
  co_return out;
}

orva_core::Task<std::vector<orva_core::Keyframe>> IntervalKeyframeExtractor::_extract(Attachment attachment) {
  ++videos_;
  const double seconds = co_await orva_core::asyncify(
      orva_core::media_pool(), [&] { return media_fixtures::discover(attachment.data.span()).seconds; });
  std::vector<orva_core::Keyframe> plans;
  // The end is excluded: with an interval of 5, a 12 s video gives 0, 5 and 10, and a 10 s video
  // gives 0 and 5. Multiplying avoids adding up rounding errors. The interval must be above 0, or
  // the loop would not end.
  for (int i = 0; static_cast<double>(i) * interval_ < seconds; ++i) {
    plans.push_back(orva_core::Keyframe{.time_offset = static_cast<double>(i) * interval_, .caption = ""});
  }
  co_return plans;
}

orva_core::Task<Attachment> IntervalKeyframeExtractor::_materialize(Attachment attachment, orva_core::Keyframe plan,
                                                                    int index) {
  if (!folder_) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orva_keyframes_XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so `pattern` holds the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a folder");
    // Set before the copy is written, so that cleanup finds the folder even if writing fails.
    folder_ = pattern;
    // The stream is a temporary: it is flushed and closed at the end of this statement, before a
    // frame is read.
    std::ofstream(*folder_ / "video.mp4", std::ios::binary)
        .write(reinterpret_cast<const char*>(attachment.data.data()),
               static_cast<std::streamsize>(attachment.data.size()));
  }
  const std::string path = (*folder_ / "video.mp4").string();
  // The lambda borrows `path` and `plan`, which stay alive in the coroutine's frame while it is
  // suspended here.
  std::vector<std::uint8_t> jpeg = co_await orva_core::asyncify(orva_core::media_pool(), [&] {
    return orva_multimodal::utils::extract_video_frame_at_timestamp(path, plan.time_offset, "JPEG");
  });
  co_return Attachment::from_bytes(orva_inference::SharedBytes(std::move(jpeg)),
                                   "keyframe_" + std::to_string(index) + ".jpg", plan.model_dump());
}

}  // namespace orva_test
