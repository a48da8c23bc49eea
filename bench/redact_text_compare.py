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
_MARKER = "[REDACTED]"
_ALREADY = {REDACTED, _MARKER}
_URL_TAIL = "/[REDACTED]"
_TRUNCATED = "\u2026[TRUNCATED]"

# The thirteen rules of redact_text, in its order, written for Python's `re`. Where `re` lacks what PCRE2
# offers, the rule is written otherwise to match the same text:
#   - no branch reset "(?|...)": each alternative has groups of its own, and a replacement takes the one
#     that took part;
#   - look-behinds of one width only: a key name's prefix is matched, not looked behind at (the match
#     starts earlier; what stands before the value is kept as written, so the result is the same);
#   - "\s" of a str pattern takes U+001C..U+001F too, which PCRE2's "[\s\x{85}]" under UCP does not:
#     each pattern's "\s" is spelt out as PCRE2's white space (see _compile).
# PCRE2's white space under UCP (the Z property and the ASCII controls), with U+0085.
_WHITE_SPACE = r" \t\n\r\x0b\x0c\x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000"


def _compile(pattern):
    """Compiles `pattern` with each "\s" spelt out as _WHITE_SPACE ("[\s\S]", any character, stays)."""
    out = []
    in_class = False
    i = 0
    while i < len(pattern):
        c = pattern[i]
        if c == "\\":
            escape = pattern[i:i + 2]
            if escape == "\\s" and pattern[i + 2:i + 4] != "\\S":
                out.append(_WHITE_SPACE if in_class else "[" + _WHITE_SPACE + "]")
            else:
                out.append(escape)
            i += 2
            continue
        if c == "[" and not in_class:
            in_class = True
            out.append(c)
            # A "]" or "^]" right after the opening bracket is a member, not the end.
            if pattern[i + 1:i + 2] == "^":
                out.append("^")
                i += 1
            if pattern[i + 1:i + 2] == "]":
                out.append("]")
                i += 1
        elif c == "]" and in_class:
            in_class = False
            out.append(c)
        else:
            out.append(c)
        i += 1
    return re.compile("".join(out))


_PRIVATE_KEY = _compile(
    r"-----BEGIN ((?:[A-Z0-9]+ )*)PRIVATE KEY-----(?:[\s\S]*?(-----END \1PRIVATE KEY-----)|[\s\S]*+)"
)
_AUTHORIZATION = _compile(
    r"(?i)(authorization['\"]?\s*[:=]\s*['\"]?)(Basic|Token)\s+[^\s,;'\"]+"
    r"|\bBearer\s+(?![\w.-]*token\s*[:=])[^\s,;'\"]+"
)
_KEY_PREFIXES = (
    "api|access|secret|private|priv|account|auth|service|client|db|database|encryption|signing|master|hmac|"
    "iam|ibm|cos|cloud|cloudant|clou|cl|sl|softlayer|arti|artif|artifactory|jfrog"
)
_KEYS = (
    r"(?:(?:" + _KEY_PREFIXES + r")[_-]?key|token|p(?:ass(?:word|wd|phrase)|wd)|[_.-]p(?:ass|w)|secret|"
    r"authorization|credentials?|cookie|auth)"
)
_QUOTED_KEYS = r"(?:" + _KEYS + r"|(?:password|passwd|secret|api_?key)\w+)"
_SEPARATOR = r"(?>\s*+(?:===?|!==?|:=|=>|[:=])\s*+)"
_LITERAL_OPENER = r"(?:@|new[ \t]++String[ \t]*+\([ \t]*+)"
_BACKTICK_LITERAL = r"`(?:[^`\\\n]++|\\[^\n])*+`"


# A key name: quoted (its quote is group `quote`), maybe a subscript; bare, maybe with a declared type; or
# a symbol subscript.
def _key(keys, quote):
    return (r"(?:(?P<" + quote + r">['\"])[\w.-]*?" + keys + r"(?P=" + quote + r")(?:[ \t]*+\])?"
            r"|" + keys + r"(?:[ \t]++string\b)?|(?<=\[):\w*?" + keys + r"[ \t]*+\])")


_QUOTED_SECRET = _compile(
    r"(?i)" + _key(_QUOTED_KEYS, "kq") + r"(?P<sep>" + _SEPARATOR + _LITERAL_OPENER + r"?|[ \t]++(?=\"))"
    r"(?:\"(?P<v1>(?:[^\"\\\n]++|\\[^\n])*+)\"|'(?P<v2>(?:[^'\\\n]++|\\[^\n])*+)'"
    r"|`(?P<v3>(?:[^`\\\n]++|\\[^\n])*+)`|(?P<vq>['\"])(?P<v4>.*?)(?P=vq))"
)
_SECRET_VALUE = _compile(
    r"(?i)" + _key(_KEYS, "kq") + _SEPARATOR + r"(?!" + _LITERAL_OPENER + r"?['\"]|" + _BACKTICK_LITERAL + r")"
    r"(?P<value>[^\s,;'\"]+)"
)
_SENSITIVE_FIELD = _compile(
    r"(?im)\b(prompt|content|payload|request(?:_body)?|response(?:_body)?|input_value|headers|cookie)(\s*[:=]\s*).*$"
)
_URL = _compile(
    r"(?i)\bhttps?://(?:(?:[^\s\]\[()<>\"'/?#]*@)?\[[^\s\]\[()<>\"'/?#@]*\]?[^\s\]\[()<>\"']*|[^\s\]\[()<>\"']+)"
)
_USER_INFO = _compile(r"(?i)(?<![a-z0-9+.-])([a-z][a-z0-9+.-]*+://)[^\s/?#\[\]()<>\"']+@")
_FORM_KEYS = (
    r"(?:pass(?:word|wd|phrase)?|pwd|secret|token|credentials?|auth|"
    r"(?:api|access|secret|private|client|sl|softlayer|arti|artifactory|jfrog)[-_]?key)"
)
_CODE_KEYS = r"(?:password|passwd|passphrase|pwd|secret|token|credentials?|auth|(?:api|access|secret|private|client)_?key)"
_CODE_LITERAL = r"(?!\[REDACTED\]\")(?:[^\"\\\n]|\\[^\n])+"
_FORM_VALUE = r"(?=[^\s'\",;]*[0-9])(?=[^\s'\",;]*[a-z])(?![\[=:\"'-])[^\s'\",;]"
# Each alternative keeps its group "k<n>", which begins where the match does; the rest is masked.
_SECRET_FORM = _compile(
    r"(?i)(?:"
    r"(?P<k1>(?<![\w-])--[\w-]*?" + _FORM_KEYS + r"[ \t]+)(?:'[^'\n]*'|[^\s'\",;\[-][^\s'\",;]*)"
    r"|(?P<k2><[\w.:-]*?" + _FORM_KEYS + r">)(?!\[REDACTED\])[^\s<][^<\n]*"
    r"|(?P<k3>(?:key|name)[ \t]*=[ \t]*(?P<q3>['\"])[\w.:-]*?" + _FORM_KEYS
    + r"(?P=q3)[ \t]+value[ \t]*=[ \t]*['\"])(?!\[REDACTED\])[^'\"\n]+"
    r"|(?P<k4>\\['\"][\w.-]*?" + _FORM_KEYS
    + r"\\['\"][ \t]*[:=][ \t]*\\['\"])(?!\[REDACTED\])(?:[^\"'\\\n]|\\[^\"'\n])+"
    r"|(?P<k5>\([ \t]*(?P<q5>['\"])[\w.-]*?" + _FORM_KEYS + r"(?P=q5)[ \t]*,[ \t]*['\"])(?!\[REDACTED\])[^'\"\n]+"
    r"|(?P<k6>(?:set|with)_?(?:password|passwd|secret|token|api_?key|credentials?)[ \t]*\([ \t]*['\"])"
    r"(?!\[REDACTED\])[^'\"\n]+"
    r"|(?P<k7>(?:password|passwd|secret|api_?key)\w+['\"]?[ \t]*(?:=>|:=|[:=])[ \t]*)" + _FORM_VALUE + r"{8,}"
    r"|(?P<k8>(?:password|passwd|pwd|secret|token)[ \t]+)" + _FORM_VALUE + r"{8,}"
    r"|(?P<k9>x-jfrog-art-api['\"]?[ \t]*[:=][ \t]*['\"]?)(?![\[$])[^\s'\",;]+"
    r"|(?P<k10>api\.(?:service\.)?softlayer\.com/(?:soap|rest|xmlrpc)/v3(?:\.1)?/)(?!\[REDACTED\])[^\s'\"/?#<>]+"
    r"|(?<!\\)(?P<k11>(?P<q11>['\"]))(?!\[REDACTED\](?P=q11))(?:(?!(?P=q11))[^\\\n]|\\[^\n])++"
    r"(?=(?P=q11)[ \t]*[=!]==?[ \t]*[\w.$>-]*?" + _CODE_KEYS + r"(?!\w))"
    r"|(?P<k12>(?<=[\w>][ \t])[a-z0-9_]*?" + _CODE_KEYS + r"[ \t]*\([ \t]*\")" + _CODE_LITERAL
    + r"|(?P<k13>(?<![\w$])[a-z0-9_]*?" + _CODE_KEYS + r"\.assign[ \t]*\([ \t]*\")" + _CODE_LITERAL
    + r"|(?P<k14>(?<![\w$])[a-z0-9_]*?" + _CODE_KEYS + r"[ \t]*\[[ \t]*\w*[ \t]*\][ \t]*=[ \t]*\")" + _CODE_LITERAL
    + r")"
)
_FORM_KEEP = tuple(f"k{n}" for n in range(1, 15))
_KNOWN_TOKEN = _compile(
    r"(?<![A-Za-z0-9_-])(?:sk-[A-Za-z0-9_-]{20,}"
    r"|(?:A3T[A-Z0-9]|AKIA|ASIA|ABIA|ACCA|AGPA|AIDA|AIPA|ANPA|ANVA|AROA|APKA|ASCA)[A-Z0-9]{16}"
    r"(?::[A-Za-z0-9+=]++(?:/[A-Za-z0-9+=]++)*+)?"
    r"|gh[pousr]_[A-Za-z0-9]{30,}|github_pat_[A-Za-z0-9_]{22,}"
    r"|gl(?:pat|dt|soat|cbt|imt|ptt|agent|rt|rtr|oas|ffct|ft)-[A-Za-z0-9_-]{20,}|GR1348941[A-Za-z0-9_-]{20,}"
    r"|xox[abposr]-[A-Za-z0-9-]{10,}|xapp-[A-Za-z0-9-]{10,}|AIza[A-Za-z0-9_-]{20,}|ya29\.[A-Za-z0-9_-]{20,}"
    r"|eyJ[A-Za-z0-9_-]{5,}\.(?:[A-Za-z0-9_-]{2,}\.[A-Za-z0-9_-]*|eyJ[A-Za-z0-9_-]{2,})"
    r"|AKC[A-Za-z0-9]{10,}|cmVmdGtu[A-Za-z0-9]{20,}"
    r"|(?<![^\s=:\"'])AP(?=[A-Za-z0-9]*[0-9])(?=[A-Za-z0-9]*[a-z])[0-9A-F][A-Za-z0-9]{8,}(?![^\s\"',;])"
    r"|[MNO][A-Za-z0-9_-]{22,27}\.[A-Za-z0-9_-]{6,7}\.[A-Za-z0-9_-]{27,}|[0-9a-f]{32}-us[0-9]{1,2}"
    r"|pypi-AgE[A-Za-z0-9_-]{50,}|SG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43}|[rs]k_(?:live|test)_[A-Za-z0-9]{10,}"
    r"|[0-9]{8,10}:[A-Za-z0-9_-]{35}|(?:AC|SK)[0-9a-z]{32}|sq0(?:atp|csp|idp)-[A-Za-z0-9_-]{22,}|EAAA[A-Za-z0-9_-]{60,}"
    r"|npm_[A-Za-z0-9]{36}|hf_[A-Za-z0-9]{30,}|[0-9a-f]{40}|[0-9A-F]{40})(?![A-Za-z0-9_-])"
)
_DISCORD_TOKEN = _compile(
    r"(?<![A-Za-z0-9_-])(?=[A-Za-z0-9_-]{0,27}[0-9])(?=[A-Za-z0-9_-]{0,27}[A-Z])[A-Za-z0-9_-]{23,28}"
    r"\.[A-Za-z0-9_-]{6,7}\.[A-Za-z0-9_-]{27,}(?![A-Za-z0-9_-])"
)
_WINDOWS_PATH = _compile(r"\b[A-Za-z]:\\(?:[^\\\s]+\\)*[^\\\s,;:]+")
_ABSOLUTE_PATH = _compile(
    r"(?<![\w:])/(?:home|workspace|tmp|var|Users|opt|mnt|root|private|usr|etc|data|srv|media|run/media)/[^\s\"'<>(),;]+"
)
_FILE_URL = _compile(r"(?i)(?<!/)\b(file:/+)[^\s\"'<>(),;]+")


def _private_key(m):
    return f"-----BEGIN {m.group(1)}PRIVATE KEY-----{_MARKER}{m.group(2) or ''}"


def _authorization(m):
    if m.group(1) is None:
        return f"Bearer {_MARKER}"
    return f"{m.group(1)}{m.group(2)} {_MARKER}"


def _quoted(m):
    value_group = next(g for g in ("v1", "v2", "v3", "v4") if m.group(g) is not None)
    value = m.group(value_group)
    # An empty value compared with a secret's name hides nothing.
    if value in _ALREADY or (not value and ("==" in m.group("sep") or "!=" in m.group("sep"))):
        return m.group(0)
    # The name, the separator and what opens the literal stay as written.
    value_quote = m.string[m.start(value_group) - 1]
    return f"{m.string[m.start():m.start(value_group) - 1]}{value_quote}{_MARKER}{value_quote}"


def _is_redacted_address_tail(value):
    for masked in (_MARKER, REDACTED):
        if value.startswith(masked) and value[len(masked):].startswith(_URL_TAIL):
            value = value[len(masked):]
            break
    if not value.startswith(_URL_TAIL):
        return False
    value = value[len(_URL_TAIL):]
    while value.startswith(_MARKER):
        value = value[len(_MARKER):]
    return not value


def _unquoted(m):
    value = m.group("value")
    if value in _ALREADY or _is_redacted_address_tail(value):
        return m.group(0)
    return f"{m.string[m.start():m.start('value')]}{_MARKER}"


def _redact_url(m):
    url = m.group(0)
    scheme, rest = url.split("://", 1)
    authority = re.split(r"[/?#\\]", rest, maxsplit=1)[0]
    # Already in the redacted form "scheme://host/[REDACTED]".
    if url.endswith("/") and m.string.startswith(_MARKER, m.end()) and not re.search(r"[/?#@\\]", rest[:-1]):
        return url
    return f"{scheme}://{authority.rsplit('@', 1)[-1]}{_URL_TAIL}"


def _secret_form(m):
    return next(m.group(k) for k in _FORM_KEEP if m.group(k) is not None) + _MARKER


_RULES = (
    (_PRIVATE_KEY, _private_key),
    (_AUTHORIZATION, _authorization),
    (_QUOTED_SECRET, _quoted),
    (_SECRET_VALUE, _unquoted),
    (_SENSITIVE_FIELD, lambda m: f"{m.group(1)}{m.group(2)}{_MARKER}"),
    (_URL, _redact_url),
    (_USER_INFO, lambda m: f"{m.group(1)}{_MARKER}@"),
    (_SECRET_FORM, _secret_form),
    (_KNOWN_TOKEN, _MARKER),
    (_DISCORD_TOKEN, _MARKER),
    (_WINDOWS_PATH, "[PATH]"),
    (_ABSOLUTE_PATH, "[PATH]"),
    (_FILE_URL, lambda m: f"{m.group(1)}[PATH]"),
)


def redact_text(value, limit=None):
    # As redact_text: the rules run in rounds (four at most) until every rule in a row, counted across
    # rounds, has left the text as it was.
    text = value
    unchanged = 0
    for _ in range(4):
        for pattern, replacement in _RULES:
            if unchanged >= len(_RULES):
                break
            unchanged += 1
            redacted = pattern.sub(replacement, text)
            if redacted != text:
                text = redacted
                unchanged = 0
        if unchanged >= len(_RULES):
            break
    if limit is not None and len(text) > max(limit, 0):
        return text[:max(limit, 0)] + _TRUNCATED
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
