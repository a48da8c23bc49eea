#!/usr/bin/env bash
# bench/media_vs_tools.sh: the media examples as whole processes against the tools a user would run instead,
# interleaved (ours, theirs, ours, theirs, ...) on the same file, each run timed by /usr/bin/time.
#   bench/media_vs_tools.sh BUILD_DIR CLIP.mp4 [ROUNDS] [CPUS]
# CPUS (a taskset list, default "6,7") pins both sides; "all" runs them unpinned. ROUNDS defaults to 5.
# Prints per comparison the medians of wall, CPU (user + system) seconds and peak resident MiB of each side,
# and the median of the pair-by-pair wall ratio. Clips: bench/media_clip.hpp makes them (colour bars or a
# moving picture); this line makes a 300 s moving one:
#   gst-launch-1.0 videotestsrc pattern=smpte horizontal-speed=6 num-buffers=7500 ! \
#     video/x-raw,format=I420,width=1280,height=720,framerate=25/1 ! x264enc speed-preset=ultrafast bitrate=6500 ! \
#     h264parse ! mp4mux name=mux ! filesink location=clip.mp4 audiotestsrc num-buffers=12920 samplesperbuffer=1024 ! \
#     audio/x-raw,rate=44100,channels=2 ! audioconvert ! voaacenc ! mux.
# Comparisons:
#   sample   examples/sample_frames (1 fps)  vs ffmpeg -vf fps=1 -c:v libx264 -preset ultrafast -tune zerolatency -crf 23 -maxrate 2000k -bufsize 2000k -c:a copy,
#            and the sampler's own pipeline under gst-launch-1.0 (decodebin with its default decoder threads,
#            videorate, x264enc ultrafast/zerolatency at CRF 23 under its 2 Mbit/s ceiling on one thread with key
#            pictures up to 250 apart, the AAC passed straight into the muxer, which holds 5 s at each pad; no
#            videoflip for an upright clip) vs the same ffmpeg: the floor that pipeline sets
#   extract  examples/extract_audio (MP3)    vs the same GStreamer pipeline under gst-launch-1.0 (decodebin stops at
#            the encoded video, which drains into a discard sink, as the extractor's does), and ffmpeg -c:a libmp3lame -q:a 4
#   clip     examples/clip_video S:S+10      vs ffmpeg -ss S -t 10 -c:v libx264 -preset ultrafast -tune zerolatency -crf 23 -maxrate 2000k -bufsize 2000k
#            (S: 5 s before the middle of the clip)
#            (the recipe's rate factor and its ceiling at 720p and 25 fps, so both encode the window at the same settings)
# The figures of the last runs, and why sampling, extraction and the window stay above their targets (1.15x,
# 1.2x, 1.2x): docs/packages/media-toolkit.md, "Against the tools".
set -euo pipefail
build=${1:?build folder}
clip=${2:?clip}
rounds=${3:-5}
cpus=${4:-6,7}
out=$(mktemp -d /tmp/media_vs_tools_XXXXXX)
trap 'rm -rf "$out"' EXIT
pin=()
[[ $cpus != all ]] && pin=(taskset -c "$cpus")

# One run of "$@": appends "wall cpu peak_mib" to the file named by $1.
run_once() {
  local log=$1
  shift
  /usr/bin/time -f '%e %U %S %M' -o "$out/t" "${pin[@]}" "$@" >/dev/null 2>&1 || {
    echo "failed: $*" >&2
    exit 1
  }
  awk '{ printf "%s %.3f %.1f\n", $1, $2 + $3, $4 / 1024 }' "$out/t" >>"$log"
}

# compare NAME OURS_COMMAND -- THEIR_COMMAND (each one string, split as a shell splits words)
compare() {
  local name=$1 ours=$2 theirs=$3
  : >"$out/a"
  : >"$out/b"
  # shellcheck disable=SC2086
  for ((i = 0; i < rounds; i++)); do
    if ((i % 2 == 0)); then
      run_once "$out/a" $ours
      run_once "$out/b" $theirs
    else
      run_once "$out/b" $theirs
      run_once "$out/a" $ours
    fi
  done
  paste -d' ' "$out/a" "$out/b" | awk -v name="$name" '
    function median(v, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    { aw[NR] = $1; ac[NR] = $2; ap[NR] = $3; bw[NR] = $4; bc[NR] = $5; bp[NR] = $6; r[NR] = $1 / $4 }
    END {
      printf "%-34s ours wall %7.2f s cpu %7.2f s peak %7.1f MiB | theirs wall %7.2f s cpu %7.2f s peak %7.1f MiB | wall ratio %.3f (median of %d pairs)\n",
        name, median(aw, NR), median(ac, NR), median(ap, NR), median(bw, NR), median(bc, NR), median(bp, NR), median(r, NR), NR
    }'
}

echo "# $(date -u +%FT%TZ) $(uptime | sed 's/.*load/load/') cpus=$cpus clip=$(basename "$clip") $(stat -c %s "$clip") bytes"
ff="ffmpeg -nostdin -loglevel error -y -i $clip"
compare "sample 1 fps vs ffmpeg" "$build/examples/sample_frames $clip $out/ours.mp4" \
  "$ff -vf fps=1 -c:v libx264 -preset ultrafast -tune zerolatency -crf 23 -maxrate 2000k -bufsize 2000k -c:a copy $out/theirs.mp4"
compare "sampler's pipeline (gst-launch-1.0) vs ffmpeg" \
  "gst-launch-1.0 -q filesrc location=$clip ! decodebin name=d caps=video/x-raw;audio/mpeg d. ! videorate ! video/x-raw,framerate=1/1 ! queue max-size-buffers=16 max-size-time=0 max-size-bytes=67108864 ! videoconvert ! x264enc speed-preset=ultrafast tune=zerolatency pass=qual quantizer=23 bitrate=2000 vbv-buf-capacity=1000 threads=1 key-int-max=250 ! mp4mux name=m latency=5000000000 ! filesink location=$out/floor.mp4 d. ! m." \
  "$ff -vf fps=1 -c:v libx264 -preset ultrafast -tune zerolatency -crf 23 -maxrate 2000k -bufsize 2000k -c:a copy $out/theirs.mp4"
compare "extract mp3 vs gst-launch-1.0" "$build/examples/extract_audio $clip $out/ours.mp3" \
  "gst-launch-1.0 -q filesrc location=$clip ! decodebin name=d caps=audio/x-raw;video/x-h264 d. ! queue ! audioconvert ! audioresample ! lamemp3enc ! id3mux ! filesink location=$out/theirs.mp3 d. ! video/x-h264 ! fakesink"
compare "extract mp3 vs ffmpeg" "$build/examples/extract_audio $clip $out/ours.mp3" \
  "$ff -vn -c:a libmp3lame -q:a 4 $out/theirs.mp3"
mid=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$clip" | awk '{ printf "%d", $1 / 2 - 5 }')
compare "clip $mid-$((mid + 10)) s vs ffmpeg" "$build/examples/clip_video $clip $out/clips $mid:$((mid + 10))" \
  "ffmpeg -nostdin -loglevel error -y -ss $mid -i $clip -t 10 -c:v libx264 -preset ultrafast -tune zerolatency -crf 23 -maxrate 2000k -bufsize 2000k -c:a copy $out/theirs_clip.mp4"
