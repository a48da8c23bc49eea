#!/usr/bin/env bash
# Builds every example in Release mode (build/release/examples/) and runs the library's main job on generated
# samples, writing into demo-output/ and printing each path: the toolkit steps that need no provider (the
# media profile of a short video, its audio track extracted, the video re-encoded at 1 frame per second)
# always, and captioning through build_modality_converter when GOOGLE_API_KEY or OPENAI_API_KEY is set.
# Usage: scripts/demo.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh

build="${ORVA_RELEASE_BUILD_DIR:-build/release}"
jobs="$(nproc)"
echo "Building the library and every example in $build/ (Release, $jobs parallel jobs; a first build takes minutes: about 360 to 610 CPU-seconds, 3 to 9 minutes on two cores, the more the busier the machine)..."
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVA_BUILD_TESTS=OFF -DORVA_BUILD_BENCH=OFF \
  -DORVA_BUILD_EXAMPLES=ON >/dev/null
cmake --build "$build" --parallel "$jobs"
echo "The examples are in $build/examples/."

work="demo-output"
mkdir -p "$work"
echo "The demo writes into $root/$work/."

# Three seconds of test pattern (H.264) with a sine tone (AAC) in MP4. One encoder thread, as the library's own
# encoder has, so that the sample is the same bytes on every machine whatever its cores.
gst-launch-1.0 -q -e \
  videotestsrc num-buffers=75 ! video/x-raw,width=640,height=360,framerate=25/1 ! videoconvert ! \
  x264enc speed-preset=ultrafast threads=1 ! h264parse ! mp4mux name=mux ! filesink location="$work/sample.mp4" \
  audiotestsrc num-buffers=130 samplesperbuffer=1024 ! audio/x-raw,rate=44100,channels=2 ! audioconvert ! \
  voaacenc ! mux.
echo "Generated $work/sample.mp4"

echo "Media profile of a generated 3 s, 640x360, 25 fps MP4 with stereo audio:"
"$build/examples/profile_media" "$work/sample.mp4"
echo

echo "Its audio track, extracted to MP3 by the toolkit's GStreamer audio extraction:"
"$build/examples/extract_audio" "$work/sample.mp4" "$work/audio_sample.mp3"
echo

echo "The same video re-encoded at 1 frame per second, its sound kept (GStreamer frame sampling):"
"$build/examples/sample_frames" "$work/sample.mp4" "$work/1fps_sample.mp4" --fps 1
echo

echo "Two clips cut out of it by time window (GStreamer video clipping):"
mkdir -p "$work/clips"
"$build/examples/clip_video" "$work/sample.mp4" "$work/clips" 0.5:1.5 2:3
echo "(written into $work/clips/)"

# One frame of the test pattern as a PNG, for the converters.
gst-launch-1.0 -q videotestsrc num-buffers=1 ! video/x-raw,width=320,height=240 ! videoconvert ! pngenc ! \
  filesink location="$work/frame.png"
echo "Generated $work/frame.png"

if [[ -n "${GOOGLE_API_KEY:-}" ]]; then
  # The invokers read the key from the environment: it never appears on a command line.
  echo "Caption of a test-pattern frame (build_modality_converter, preset \"default\", Gemini):"
  "$build/examples/convert" image text --task captioning --approach lm_based --preset default \
    "$work/frame.png"
elif [[ -n "${OPENAI_API_KEY:-}" ]]; then
  echo "Caption of a test-pattern frame (build_modality_converter, preset \"default\", OpenAI):"
  DEFAULT_IMAGE_CAPTIONING_MODEL_ID="openai-chat-completions/https://api.openai.com/v1:gpt-4o-mini" \
    "$build/examples/convert" image text --task captioning --approach lm_based --preset default \
    "$work/frame.png"
else
  echo "Captioning and transcription need a model provider: set GOOGLE_API_KEY (Gemini) or OPENAI_API_KEY"
  echo "(OpenAI) and run scripts/demo.sh again."
fi
