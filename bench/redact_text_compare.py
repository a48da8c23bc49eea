#!/usr/bin/env python3
"""Compares redact_text's throughput with the same passes written with Python's `re`.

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

_PRIVATE_KEY = re.compile(
    r"-----BEGIN ((?:[A-Z0-9]+ )*)PRIVATE KEY-----(?:[\s\S]*?(-----END \1PRIVATE KEY-----)|[\s\S]*)"
)
_AUTHORIZATION = re.compile(
    r"(?i)(authorization['\"]?\s*[:=]\s*['\"]?)(Basic|Token)\s+[^\s,;'\"]+"
    r"|\bBearer\s+(?![\w.-]*token\s*[:=])[^\s,;'\"]+"
)
_KEYS = (
    r"(?:(?:api|access|secret|private|priv|account|auth|service|client|db|database|encryption|signing|"
    r"master|hmac|iam|ibm|cos|cloud|cloudant|clou|cl|sl|softlayer)[_-]?key|access[_-]?token|"
    r"refresh[_-]?token|token|password|passwd|pwd|passphrase|secret|authorization|credentials?|cookie|"
    r"[_.-]pass|[_.-]pw)"
)
_QUOTED_KEYS = r"(?:" + _KEYS + r"|(?:password|passwd|secret|api_?key)\w+)"
_SEPARATOR = r"(?>\s*+(?:===?|!==?|:=|=>|[:=])\s*+)"


# Python's re has no branch reset: the quoted key (groups 1, 2) and the bare key (group 3) are two groups.
def _key_groups(keys):
    return r"(?:(['\"])([\w.-]*?" + keys + r")\1|(" + keys + r"))"


_QUOTED_SECRET = re.compile(r"(?i)" + _key_groups(_QUOTED_KEYS) + r"(" + _SEPARATOR + r"@?|[ \t]++(?=\"))"
                            r"(?:(\")((?:[^\"\\\n]|\\[^\n])*)\"|(')((?:[^'\\\n]|\\[^\n])*)'|(['\"])(.*?)\9)")
_SECRET_VALUE = re.compile(r"(?i)" + _key_groups(_KEYS) + r"(" + _SEPARATOR + r")(?!@?['\"])([^\s,;'\"]+)")
_SENSITIVE_FIELD = re.compile(
    r"(?im)\b(prompt|content|payload|request(?:_body)?|response(?:_body)?|input_value|headers|cookie)(\s*[:=]\s*).*$"
)
_URL = re.compile(r"(?i)\bhttps?://[^\s\]\[()<>\"']+")
_USER_INFO = re.compile(r"(?i)(?<![a-z0-9+.-])([a-z][a-z0-9+.-]*://)[^\s/?#\[\]()<>\"']+@")
_KNOWN_TOKEN = re.compile(
    r"(?<![A-Za-z0-9_-])(?:sk-[A-Za-z0-9_-]{20,}"
    r"|(?:A3T[A-Z0-9]|AKIA|ASIA|ABIA|ACCA|AGPA|AIDA|AIPA|ANPA|ANVA|AROA|APKA|ASCA)[A-Z0-9]{16}"
    r"(?::[A-Za-z0-9+=]++(?:/[A-Za-z0-9+=]++)*+)?"
    r"|gh[pousr]_[A-Za-z0-9]{30,}|github_pat_[A-Za-z0-9_]{22,}"
    r"|gl(?:pat|dt|soat|cbt|imt|ptt|agent|rt|rtr|oas|ffct|ft)-[A-Za-z0-9_-]{20,}|GR1348941[A-Za-z0-9_-]{20,}"
    r"|xox[abposr]-[A-Za-z0-9-]{10,}|xapp-[A-Za-z0-9-]{10,}|AIza[A-Za-z0-9_-]{20,}|ya29\.[A-Za-z0-9_-]{20,}"
    r"|eyJ[A-Za-z0-9_-]{5,}\.(?:[A-Za-z0-9_-]{2,}\.[A-Za-z0-9_-]*|eyJ[A-Za-z0-9_-]{2,})"
    r"|AKCp[A-Za-z0-9]{20,}|cmVmdGtu[A-Za-z0-9]{20,}"
    r"|(?<![^\s=:\"'])AP[0-9A-F](?=[A-Za-z0-9]*[0-9])(?=[A-Za-z0-9]*[a-z])[A-Za-z0-9]{8,}(?![^\s\"',;])"
    r"|[MNO][A-Za-z0-9_-]{22,27}\.[A-Za-z0-9_-]{6,7}\.[A-Za-z0-9_-]{27,}|[0-9a-f]{32}-us[0-9]{1,2}"
    r"|pypi-AgE[A-Za-z0-9_-]{50,}|SG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43}|[rs]k_(?:live|test)_[A-Za-z0-9]{10,}"
    r"|[0-9]{8,10}:[A-Za-z0-9_-]{35}|(?:AC|SK)[0-9a-f]{32}|sq0(?:atp|csp|idp)-[A-Za-z0-9_-]{22,}|EAAA[A-Za-z0-9_-]{60,}"
    r"|npm_[A-Za-z0-9]{36}|hf_[A-Za-z0-9]{30,}|[0-9a-f]{40}|[0-9A-F]{40})(?![A-Za-z0-9_-])"
)
_DISCORD_TOKEN = re.compile(
    r"(?<![A-Za-z0-9_-])(?=[A-Za-z0-9_-]{0,27}[0-9])(?=[A-Za-z0-9_-]{0,27}[A-Z])[A-Za-z0-9_-]{23,28}"
    r"\.[A-Za-z0-9_-]{6,7}\.[A-Za-z0-9_-]{27,}(?![A-Za-z0-9_-])"
)
_WINDOWS_PATH = re.compile(r"\b[A-Za-z]:\\(?:[^\\\s]+\\)*[^\\\s,;:]+")
_ABSOLUTE_PATH = re.compile(
    r"(?<![\w:])/(?:home|workspace|tmp|var|Users|opt|mnt|root|private|usr|etc|data|srv|media|run/media)/[^\s\"'<>(),;]+"
)
_FILE_URL = re.compile(r"(?i)(?<!/)\b(file:/+)[^\s\"'<>(),;]+")


def _key(m):
    quote = m.group(1) or ""
    return quote + (m.group(2) or m.group(3)) + quote


def _quoted(m):
    value_quote = m.group(5) or m.group(7) or m.group(9)
    value = next(v for v in (m.group(6), m.group(8), m.group(10)) if v is not None)
    # An empty value compared with a secret's name hides nothing.
    if value in _ALREADY or (not value and ("==" in m.group(4) or "!=" in m.group(4))):
        return m.group(0)
    return f"{_key(m)}{m.group(4)}{value_quote}[REDACTED]{value_quote}"


def _unquoted(m):
    if m.group(5) in _ALREADY:
        return m.group(0)
    return f"{_key(m)}{m.group(4)}[REDACTED]"


def _authorization(m):
    if m.group(1) is None:
        return "Bearer [REDACTED]"
    return f"{m.group(1)}{m.group(2)} [REDACTED]"


def _private_key(m):
    return f"-----BEGIN {m.group(1)}PRIVATE KEY-----[REDACTED]{m.group(2) or ''}"


def _redact_url(m):
    scheme, rest = m.group(0).split("://", 1)
    authority = rest.split("/", 1)[0].split("?", 1)[0].split("#", 1)[0].split("\\", 1)[0]
    if "@" in authority:
        authority = authority.rsplit("@", 1)[1]
    return f"{scheme}://{authority}/[REDACTED]"


def redact_text(value, limit=None):
    text = _PRIVATE_KEY.sub(_private_key, value)
    text = _AUTHORIZATION.sub(_authorization, text)
    text = _QUOTED_SECRET.sub(_quoted, text)
    text = _SECRET_VALUE.sub(_unquoted, text)
    text = _SENSITIVE_FIELD.sub(lambda m: f"{m.group(1)}{m.group(2)}[REDACTED]", text)
    text = _URL.sub(_redact_url, text)
    text = _USER_INFO.sub(lambda m: f"{m.group(1)}[REDACTED]@", text)
    text = _KNOWN_TOKEN.sub("[REDACTED]", text)
    text = _DISCORD_TOKEN.sub("[REDACTED]", text)
    text = _WINDOWS_PATH.sub("[PATH]", text)
    text = _ABSOLUTE_PATH.sub("[PATH]", text)
    text = _FILE_URL.sub(lambda m: f"{m.group(1)}[PATH]", text)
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
