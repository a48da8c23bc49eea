#!/usr/bin/env python3
"""Compares redact_text's throughput with the same seven passes written with Python's `re`.

Generates one mixed text of about 1 MiB (secrets, web addresses, paths, non-ASCII text and a few
invalid bytes), times the Python passes over it, runs the C++ benchmark over the identical file and
prints both throughputs and their ratio.

    python3 bench/redact_text_compare.py --bench build/release/bench/bench_redact_text
"""

import argparse
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import time

REDACTED = "REDACTED"
_ALREADY = {"REDACTED", "[REDACTED]"}
_TRUNCATED = "\u2026[TRUNCATED]"

_BEARER = re.compile(r"(?i)\bBearer\s+[^\s,;]+")
_KEYS = r"(api[_-]?key|access[_-]?(?:key|token)|refresh[_-]?token|token|password|passwd|secret|authorization|credentials?)"
_QUOTED_SECRET = re.compile(r"(?i)(['\"]?)" + _KEYS + r"\1(\s*[:=]\s*)(['\"])(.*?)\4")
_SECRET_VALUE = re.compile(r"(?i)(['\"]?)" + _KEYS + r"\1(\s*[:=]\s*)(?!['\"])([^\s,;'\"]+)")
_SENSITIVE_FIELD = re.compile(
    r"(?im)\b(prompt|content|payload|request(?:_body)?|response(?:_body)?|input_value|headers)(\s*[:=]\s*).*$"
)
_URL = re.compile(r"(?i)\bhttps?://[^\s\]\[()<>\"']+")
_WINDOWS_PATH = re.compile(r"\b[A-Za-z]:\\(?:[^\\\s]+\\)*[^\\\s,;:]+")
_ABSOLUTE_PATH = re.compile(
    r"(?<![\w:])/(?:home|workspace|tmp|var|Users|opt|mnt|root|private|usr|etc|data|srv)/[^\s\"'<>(),;]+"
)


def _quoted(m):
    if m.group(5) in _ALREADY:
        return m.group(0)
    return f"{m.group(1)}{m.group(2)}{m.group(1)}{m.group(3)}{m.group(4)}[REDACTED]{m.group(4)}"


def _unquoted(m):
    if m.group(4) in _ALREADY:
        return m.group(0)
    return f"{m.group(1)}{m.group(2)}{m.group(1)}{m.group(3)}[REDACTED]"


def _redact_url(m):
    scheme, rest = m.group(0).split("://", 1)
    authority = rest.split("/", 1)[0].split("?", 1)[0].split("#", 1)[0]
    if "@" in authority:
        authority = authority.rsplit("@", 1)[1]
    return f"{scheme}://{authority}/[REDACTED]"


def redact_text(value, limit=None):
    text = _BEARER.sub("Bearer [REDACTED]", value)
    text = _QUOTED_SECRET.sub(_quoted, text)
    text = _SECRET_VALUE.sub(_unquoted, text)
    text = _SENSITIVE_FIELD.sub(lambda m: f"{m.group(1)}{m.group(2)}[REDACTED]", text)
    text = _URL.sub(_redact_url, text)
    text = _WINDOWS_PATH.sub("[PATH]", text)
    text = _ABSOLUTE_PATH.sub("[PATH]", text)
    if limit is not None and len(text) > limit:
        return text[:limit] + _TRUNCATED
    return text


def generate(size, seed=1234):
    """A reproducible mix of log lines; about one line in forty carries an invalid byte."""
    rng = random.Random(seed)
    words = ["convert", "segment", "caption", "frame", "audio", "video", "model", "request", "retry", "done"]
    templates = [
        "INFO converting {w} with Authorization: Bearer {tok}, attempt {n}",
        'config {{"api_key": "{tok}", "model": "google/gemini-2.5-flash", "password": "{tok}"}}',
        "fetching https://user:{tok}@media.example.com:8443/bucket/{w}/{n}.mp4?sig={tok}&x=1#t=3",
        "reading /home/builder/{w}/input_{n}.wav and /tmp/gst_in_{tok}.mp4 for {w}",
        "windows source C:\\Users\\Operator\\Videos\\{w}_{n}.mov could not be opened",
        "prompt: describe the {w} in detail, include {tok}",
        "token={tok}; secret='{tok}' refresh_token:{tok}",
        "Keterangan gambar: pemandangan kota di malam hari \u2014 {w} \u00e9t\u00e9 \u6771\u4eac {n}",
        "plain progress line for {w} number {n} with nothing to hide at all",
        "http://[2001:db8::1]:8080/private/{w}?access_key={tok} answered 503",
    ]
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    out = bytearray()
    line_no = 0
    while len(out) < size:
        tok = "".join(rng.choice(alphabet) for _ in range(rng.randint(12, 40)))
        line = rng.choice(templates).format(w=rng.choice(words), tok=tok, n=rng.randint(0, 99999))
        data = line.encode("utf-8")
        if line_no % 40 == 17:
            cut = rng.randint(0, len(data))
            data = data[:cut] + bytes([rng.choice([0xFF, 0xC3, 0x80, 0xED])]) + data[cut:]
        out += data + b"\n"
        line_no += 1
    return bytes(out[:size])


def time_python(data, min_seconds):
    runs = 0
    start = time.perf_counter()
    while True:
        redact_text(data.decode("utf-8", "replace"))
        runs += 1
        elapsed = time.perf_counter() - start
        if elapsed >= min_seconds and runs >= 3:
            return elapsed / runs


def time_cpp(bench, path, min_seconds):
    env = dict(os.environ, ORVA_REDACT_BENCH_INPUT=path)
    result = subprocess.run(
        [bench, "--benchmark_filter=BM_RedactTextFile", "--benchmark_format=json",
         f"--benchmark_min_time={min_seconds}"],
        check=True, capture_output=True, text=True, env=env)
    report = json.loads(result.stdout)
    run = next(b for b in report["benchmarks"] if b["name"].startswith("BM_RedactTextFile"))
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[run["time_unit"]]
    return run["real_time"] * unit


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", default="build/release/bench/bench_redact_text")
    parser.add_argument("--size", type=int, default=1 << 20)
    parser.add_argument("--min-seconds", type=float, default=2.0)
    parser.add_argument("--write", help="only write the generated text to this file")
    args = parser.parse_args()

    data = generate(args.size)
    if args.write:
        with open(args.write, "wb") as f:
            f.write(data)
        return 0

    fd, path = tempfile.mkstemp(prefix="redact_bench_", suffix=".txt")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        py_seconds = time_python(data, args.min_seconds)
        cpp_seconds = time_cpp(args.bench, path, args.min_seconds)
    finally:
        os.unlink(path)

    mib = len(data) / float(1 << 20)
    py_rate = mib / py_seconds
    cpp_rate = mib / cpp_seconds
    print(f"input: {len(data)} bytes")
    print(f"python re : {py_rate:9.2f} MiB/s ({py_seconds * 1e3:.2f} ms per run)")
    print(f"C++ PCRE2 : {cpp_rate:9.2f} MiB/s ({cpp_seconds * 1e3:.2f} ms per run)")
    print(f"ratio     : {cpp_rate / py_rate:9.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
