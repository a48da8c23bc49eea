/* The C interface of the OpenCV frame-reader module (liborva_multimodal_opencv.so), which the video
 * frame extractor opens with dlopen on first use. Plain C so that the module and the library need not
 * share a C++ ABI. Every function that can fail writes a NUL-terminated reason into err[0..errlen). */
#ifndef ORVA_MULTIMODAL_FRAME_READER_ABI_H
#define ORVA_MULTIMODAL_FRAME_READER_ABI_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORVA_FRAME_READER_ABI_VERSION 3

typedef struct orva_frame_capture orva_frame_capture;

/* 8-bit pixels, rows packed, channels in red-green-blue(-alpha) order, or one grey channel. */
typedef struct orva_frame {
  int width;
  int height;
  int channels;
  unsigned char* data;
} orva_frame;

enum orva_capture_property { ORVA_CAPTURE_FPS = 0, ORVA_CAPTURE_FRAME_COUNT = 1 };

/* The ABI version the module was built with. */
int orva_frame_reader_abi_version(void);

/* Opens a capture on a file. *opened is 0 when the capture does not report itself open. Returns
 * NULL with err set when opening raised an error. */
orva_frame_capture* orva_capture_open(const char* path, int* opened, char* err, size_t errlen);

/* Reads a capture property; returns 0, or -1 with err set. */
int orva_capture_get(orva_frame_capture* capture, int property, double* value, char* err, size_t errlen);

/* Positions a capture just opened (before any read) on a frame index, counted in the order the frames are shown.
 * With in_order 0, by OpenCV's seek, which reckons a frame's place from its time and the rate (right where every
 * frame starts on the rate's grid); where OpenCV's reads give up between pictures (pictures seconds apart under
 * sound), and always with in_order 1, by reading the frames from the start up to it or the last one, holding one
 * frame at a time. The outcome of the positioning is not reported. Returns 0, or -1 with err set. */
int orva_capture_seek_frame(orva_frame_capture* capture, double index, int in_order, char* err, size_t errlen);

/* Reads one frame as it is coded (never turned as the video's header asks), releases the capture, and
 * converts the frame to red-green-blue order. *got is 0 when the read yielded no frame. Returns 0, or -1
 * with err set. A frame is freed with orva_frame_free. */
int orva_capture_read_rgb(orva_frame_capture* capture, orva_frame* frame, int* got, char* err, size_t errlen);

/* Releases (if still open) and frees a capture. Accepts NULL. */
void orva_capture_close(orva_frame_capture* capture);

/* Frees a frame's pixels. Accepts a frame without pixels. */
void orva_frame_free(orva_frame* frame);

#ifdef __cplusplus
}
#endif

#endif
