// orva_core/handles/libav.hpp: owners of FFmpeg's handles (libavformat, libavcodec, libswscale).
//   orva_core::AvFormatPtr format(avformat_alloc_context());
//   AVFormatContext* raw = format.release();
//   if (avformat_open_input(&raw, path, nullptr, nullptr) < 0) throw ...;   // frees `raw` itself on failure
//   format.reset(raw);
// Link libavformat, libavcodec, libavutil and libswscale where you include this header.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "orva_core/c_handle.hpp"

namespace orva_core {

namespace libav_free {
// FFmpeg's freeing functions take the address of the pointer, which they clear.
inline void format(AVFormatContext* c) noexcept {
  avformat_close_input(&c);
}
inline void codec(AVCodecContext* c) noexcept {
  avcodec_free_context(&c);
}
inline void packet(AVPacket* p) noexcept {
  av_packet_free(&p);
}
inline void frame(AVFrame* f) noexcept {
  av_frame_free(&f);
}
inline void io(AVIOContext* c) noexcept {
  avio_closep(&c);
}
}  // namespace libav_free

using AvFormatPtr = CHandle<AVFormatContext, libav_free::format>;
using AvCodecPtr = CHandle<AVCodecContext, libav_free::codec>;
using AvPacketPtr = CHandle<AVPacket, libav_free::packet>;
using AvFramePtr = CHandle<AVFrame, libav_free::frame>;
using AvIoPtr = CHandle<AVIOContext, libav_free::io>;  // a file opened with avio_open2
using SwsPtr = CHandle<SwsContext, sws_freeContext>;

}  // namespace orva_core
