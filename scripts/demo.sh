#!/usr/bin/env bash
# Builds the examples in Release mode, generates a short sample video with GStreamer and prints its
# media profile. Usage: scripts/demo.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh

build="${ORVA_RELEASE_BUILD_DIR:-build/release}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVA_BUILD_TESTS=OFF -DORVA_BUILD_BENCH=OFF \
  -DORVA_BUILD_EXAMPLES=ON >/dev/null
cmake --build "$build" --parallel 4 --target profile_media

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Three seconds of test pattern (H.264) with a sine tone (AAC) in MP4.
gst-launch-1.0 -q -e \
  videotestsrc num-buffers=75 ! video/x-raw,width=640,height=360,framerate=25/1 ! videoconvert ! \
  x264enc speed-preset=ultrafast ! h264parse ! mp4mux name=mux ! filesink location="$work/sample.mp4" \
  audiotestsrc num-buffers=130 samplesperbuffer=1024 ! audio/x-raw,rate=44100,channels=2 ! audioconvert ! \
  voaacenc ! mux.

echo "Media profile of a generated 3 s, 640x360, 25 fps MP4 with stereo audio:"
"$build/examples/profile_media" "$work/sample.mp4"
