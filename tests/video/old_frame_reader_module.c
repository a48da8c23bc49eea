/* A frame-reader module of ABI version 6, the one before orva_capture_open_decoder: the functions it exported (with
 * ORVA_WITH_OPEN_DECODER, the newer call as well), none of which a loader may call but the version's. Each fails. */
#define EXPORT __attribute__((visibility("default")))

EXPORT int orva_frame_reader_abi_version(void) { return 6; }
EXPORT void* orva_capture_open(void) { return 0; }
EXPORT int orva_capture_get(void) { return -1; }
#ifdef ORVA_WITH_OPEN_DECODER
EXPORT int orva_capture_open_decoder(void) { return -1; }
#endif
EXPORT int orva_capture_seek_time(void) { return -1; }
EXPORT int orva_capture_count_pictures(void) { return -1; }
EXPORT int orva_capture_read_rgb(void) { return -1; }
EXPORT void orva_capture_close(void) {}
EXPORT void orva_frame_free(void) {}
