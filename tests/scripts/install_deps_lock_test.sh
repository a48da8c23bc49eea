#!/usr/bin/env bash
# scripts/install-deps.sh against stand-ins of dpkg-query (every package missing), sudo and apt-get (refusing
# with the package manager's lock message for its first LOCKED calls, or failing otherwise), so nothing is
# installed: a held lock is waited for, up to the limit, and any other failure ends the run at once.
# Usage: install_deps_lock_test.sh <path of install-deps.sh>
set -euo pipefail
script="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/dpkg-query" <<'TOOL'
#!/usr/bin/env bash
exit 1  # knows no package: every one is missing
TOOL
cat >"$work/bin/sudo" <<'TOOL'
#!/usr/bin/env bash
exec "$@"
TOOL
cat >"$work/bin/apt-get" <<'TOOL'
#!/usr/bin/env bash
# Counts its calls; the first $LOCKED are refused as apt-get refuses while another run holds the lock.
calls=$(($(cat "$FAKE_APT_CALLS" 2>/dev/null || echo 0) + 1))
echo "$calls" >"$FAKE_APT_CALLS"
echo "$1 LC_ALL=${LC_ALL:-}" >>"$FAKE_APT_LOG"
if ((calls <= LOCKED)); then
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
if [[ -n "${OTHER_FAILURE:-}" ]]; then
  echo "E: Unable to locate package libexample-dev" >&2
  exit 100
fi
echo "Reading package lists..."
TOOL
chmod +x "$work/bin/"*

failures=0
# name | locked calls | other failure | wait limit (s) | expected status | apt-get commands | waits announced
cases=(
  "lock free|0||900|0|update install|0"
  "lock held for three tries|3||900|0|update update update update install|3"
  "lock never released|1000||0|100|update|0"
  "another failure|0|yes|900|100|update|0"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name locked other limit want_status want_commands want_waits <<<"$row"
  rm -f "$work/calls" "$work/log"
  status=0
  PATH="$work/bin:$PATH" FAKE_APT_CALLS="$work/calls" FAKE_APT_LOG="$work/log" LOCKED="$locked" \
    OTHER_FAILURE="$other" ORVA_APT_LOCK_WAIT="$limit" ORVA_APT_LOCK_POLL=0 \
    bash "$script" >"$work/out" 2>"$work/err" || status=$?
  commands="$(cut -d' ' -f1 "$work/log" | paste -sd' ')"
  locales="$(cut -d' ' -f2 "$work/log" | sort -u)"
  waits="$(grep -c "waiting for it" "$work/err" || true)"
  gave_up="$(grep -c "still locked by another package run" "$work/err" || true)"
  want_gave_up=$([[ "$name" == "lock never released" ]] && echo 1 || echo 0)
  # apt-get runs in the C locale, where its lock message reads as looked for.
  if [[ "$status" != "$want_status" || "$commands" != "$want_commands" || "$waits" != "$want_waits" ||
        "$gave_up" != "$want_gave_up" || "$locales" != "LC_ALL=C" ]]; then
    echo "FAILED: $name: status $status (want $want_status), apt-get '$commands' (want '$want_commands')" \
      "in $locales, waits $waits (want $want_waits), gave up $gave_up (want $want_gave_up)"
    sed 's/^/  stderr: /' "$work/err"
    failures=$((failures + 1))
  fi
done
((failures == 0))
