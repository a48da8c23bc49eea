#!/usr/bin/env bash
# Fails when code grows a second way of doing what the library already does once (docs/architecture.md):
# an own deleter for a handle (a struct named ...Free, ...Deleter, ...Unref, ...Close, ...Destroy,
# ...Release, ...Cleanup and the like, any call operator taking a pointer, a unique_ptr deleter's shape, or
# a unique_ptr given a function's address as its deleter:
# use orva_core/c_handle.hpp and orva_core/handles/), hand-written
# UTF-8 decoding (use orva_core::utf8), a private truthiness helper (use orva_core::is_truthy), or
# splitting a URL at "://" by hand (use the URL module), or parsing JSON text with nlohmann's own parse (use
# orva_core::parse_json, which bounds the nesting; tests parse their own fixtures and the library's requests
# with it freely), or reading the environment with getenv (use orva_core::env_value, which counts a set but
# empty variable as unset; tests save and restore raw values freely), or writing JSON text with nlohmann's
# own dump (use orva_core::dump_json, which writes ill-formed UTF-8 as U+FFFD instead of throwing; tests
# dump their own values freely), or an unordered set or map keyed by text under the standard library's hash,
# which a sender of the text can make collide (name the hasher: orva_core::KeyedTextHash for outside text;
# tests key their own texts freely), or the type-error and value-error rows of a refused setting written out
# as a pair (use orva_core::on_type_or_value_error), or a file read by offset with pread by hand, which an
# interrupted or short read ends early (use utils::detail::read_at or reader_of; tests read their own files
# freely), or a plain std::invalid_argument thrown by a check of the caller's options or values (throw
# orva_core::OptionValueError, the one value error a builder's guard refuses as a bad setting; the listed
# places throw a plain one on purpose: a parse of text or media inside the library, or a fault of ours, which
# must keep its class; tests throw what they like). Known places not yet folded are listed, with their
# count, in scripts/second_ways.allow; a count may only go down. Usage: scripts/check_second_ways.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# rule name ;; extended regular expression ;; paths where the one way itself lives (regex on the file name)
rules=(
  'own-deleter;;struct [A-Za-z_]*(Free|Deleter|Delete|Unref|Close|Closer|Destroy|Release|Releaser|Cleanup|Cleaner) *\{|void operator\(\)\((const )?[A-Za-z_:<>]+ *\* *[A-Za-z_]*\)|unique_ptr<[^;]*decltype\(&;;^platform/orva_core/include/orva_core/(c_handle\.hpp|handles/)'
  'hand-utf8;;(0x[cC]0\) *[!=]= *0x80)|(& *0x[eE]0\) *[!=]= *0x[cC]0)|(& *0x[fF]0\) *[!=]= *0x[eE]0);;^platform/orva_core/src/text\.cpp$'
  'private-truthy;;bool +_?(is_)?truthy *\(;;^platform/orva_core/(src/kwargs\.cpp|include/orva_core/kwargs\.hpp)$'
  'url-split;;find\("://"\);;^platform/orva_core/src/url\.cpp$'
  'raw-json-parse;;(Json|json)::parse\(;;^platform/orva_core/src/parse_json\.cpp$|^tests/'
  'raw-getenv;;getenv\(;;^platform/orva_core/src/environment\.cpp$|^tests/'
  'raw-json-dump;;(\.|->)dump *\(;;^platform/orva_core/include/orva_core/dump_json\.hpp$|^tests/'
  'type-value-rows;;on<orva_core::TypeError>\([^()]*\), *orva_core::on<std::invalid_argument>\(;;^platform/orva_core/include/orva_core/error_guard\.hpp$'
  'raw-pread;;(::|[^A-Za-z0-9_])pread(64)? *\(;;^src/orva_multimodal/utils/detail/read_at\.cpp$|^tests/'
  'plain-value-error;;throw std::invalid_argument *\(;;^tests/|^bench/|^examples/'
  'std-hash-text-key;;unordered_(multi)?set<(std::)?string(_view)? *>|unordered_(multi)?map<(std::)?string(_view)? *, *[A-Za-z0-9_:*& ]+(<[^<>]*>)? *>;;^tests/'
)

allow_file="scripts/second_ways.allow"
declare -A allowed=()
if [[ -f "$allow_file" ]]; then
  while read -r rule file count; do
    [[ -z "${rule:-}" || "$rule" == \#* ]] && continue
    allowed["$rule $file"]="$count"
  done <"$allow_file"
fi

status=0
for entry in "${rules[@]}"; do
  name="${entry%%;;*}"
  rest="${entry#*;;}"
  home="${rest##*;;}"
  pattern="${rest%;;*}"
  while IFS= read -r line; do
    [[ -z "$line" ]] && continue
    count="${line##*:}"
    file="${line%:*}"
    [[ "$file" =~ $home ]] && continue
    limit="${allowed["$name $file"]:-0}"
    if ((count > limit)); then
      echo "second way ($name): $file has $count, at most $limit allowed" >&2
      grep -nE "$pattern" "$file" | sed 's/^/    /' >&2
      status=1
    fi
  done < <(grep -rcE --include='*.cpp' --include='*.hpp' "$pattern" src platform include tests bench examples 2>/dev/null |
             grep -v ':0$' || true)
done
if ((status != 0)); then
  echo "Use the one way described in docs/architecture.md (see the header of scripts/check_second_ways.sh)." >&2
fi
exit "$status"
