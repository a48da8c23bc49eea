/* The C interface of the frame-reader module (liborva_multimodal_frame_reader.so), which the video frame
 * extractor opens with dlopen on first use. Plain C so that the module and the library need not share a C++ ABI.
 * A capture reads its file with one demuxer and one decoder (FFmpeg's libraries), opened once. Every function
 * that can fail writes a NUL-terminated reason into err[0..errlen). */
#ifndef ORVA_MULTIMODAL_FRAME_READER_ABI_H
#define ORVA_MULTIMODAL_FRAME_READER_ABI_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORVA_FRAME_READER_ABI_VERSION 7

typedef struct orva_frame_capture orva_frame_capture;

/* 8-bit pixels, rows packed, `channels` (3) of them in red-green-blue order. */
typedef struct orva_frame {
  int width;
  int height;
  int channels;
  unsigned char* data;
} orva_frame;

enum orva_capture_property {
  ORVA_CAPTURE_FPS = 0,
  ORVA_CAPTURE_FRAME_COUNT = 1,
  ORVA_CAPTURE_WIDTH = 2,
  ORVA_CAPTURE_HEIGHT = 3
};

/* The ABI version the module was built with. */
int orva_frame_reader_abi_version(void);

/* Asked between steps of a long read and by the demuxer during its blocking steps: nonzero ends the read at once
 * (the caller was cancelled, or its time is up). */
typedef int (*orva_capture_stop_check)(void* context);

/* Opens a capture on a file: its demuxer, and the decoder of its first video stream (a cover picture stored as a
 * video stream is none) made ready, opened by orva_capture_open_decoder. *opened is 0 when the file is no video FFmpeg
 * reads (no container it knows, no video stream, no decoder for it). No decoder allocates a picture of more than
 * `max_pixels` pixels (0: FFmpeg's own limit), the first pictures read for the streams' details included. `stop` (may
 * be NULL) is asked between steps; *stopped is 1 when it ended the open. Returns NULL with err set when opening raised
 * an error. */
orva_frame_capture* orva_capture_open(const char* path, long long max_pixels, orva_capture_stop_check stop,
                                      void* stop_context, int* opened, int* stopped, char* err, size_t errlen);

/* Reads a property of an open capture: the video's rate in pictures a second (its average rate, else its base rate),
 * the number of pictures its container states (else its length times the rate), or the width and height its
 * stream's headers declare (0 for none). Returns 0, or -1 with err set. */
int orva_capture_get(orva_frame_capture* capture, int property, double* value, char* err, size_t errlen);

/* Opens the decoder of an open capture with `decoder_threads` threads (1 or more; the caller's decoding plan), before
 * it is positioned or its pictures are counted. *opened is 0 when the decoder cannot be opened (a damaged codec
 * configuration, a stream its decoder refuses), err then holding FFmpeg's reason. Returns 0, or -1 with err set. */
int orva_capture_open_decoder(orva_frame_capture* capture, int decoder_threads, int* opened, char* err, size_t errlen);

/* Positions an open capture on the picture on screen at `seconds` from the file's start
 * (ffmpeg's -ss clock; a start before 0, a sound's priming, is not counted): the last picture that starts by then,
 * or the first picture when none does. The capture's demuxer and decoder read it: a seek to
 * the key picture before the time (decoding starts at a key picture, where a seek without an index lands among
 * the pictures after one), earlier again while what it gives starts after the time or is not whole yet
 * (a stream that refreshes its pictures gradually), then the pictures read on up to the time, by the decoder
 * orva_capture_open_decoder opened. `stop` (may be NULL) is asked between steps; *stopped is 1 when it ended the
 * read, which then positions nothing and returns 0. The outcome of the positioning is not reported. Returns 0, or -1
 * with err set. */
int orva_capture_seek_time(orva_frame_capture* capture, double seconds, orva_capture_stop_check stop,
                           void* stop_context, int* stopped, char* err, size_t errlen);

/* The number of pictures the first video stream shows (pictures an edit list cuts are not counted), by
 * demuxing the rest of the file without decoding (before any positioning: the whole file). `stop` as above.
 * Returns 0, or -1 with err set. */
int orva_capture_count_pictures(orva_frame_capture* capture, double* count, orva_capture_stop_check stop,
                                void* stop_context, int* stopped, char* err, size_t errlen);

/* Hands out the picture the positioning found, as it is coded (never turned as the video's header asks), in
 * red-green-blue order, and closes the capture's demuxer and decoder. *got is 0 when the positioning found none
 * (the stream holds no picture). Returns 0, or -1 with err set. A frame is freed with orva_frame_free. */
int orva_capture_read_rgb(orva_frame_capture* capture, orva_frame* frame, int* got, char* err, size_t errlen);

/* Closes (if still open) and frees a capture. Accepts NULL. */
void orva_capture_close(orva_frame_capture* capture);

/* Frees a frame's pixels. Accepts a frame without pixels. */
void orva_frame_free(orva_frame* frame);

#ifdef __cplusplus
}
#endif

#endif
