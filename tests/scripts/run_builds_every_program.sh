#!/usr/bin/env bash
# scripts/run.sh builds what the package installs: every program named after the script's path
# is among the targets its build line asks for.
# Usage: run_builds_every_program.sh RUN_SH PROGRAM...
set -euo pipefail
script=$1
shift
targets=$(grep -E '^cmake --build .* --target ' "$script" | sed -E 's/.*--target //')
[ -n "$targets" ] || { echo "$script builds no named targets"; exit 1; }
missing=()
for program in "$@"; do
  grep -qw -- "$program" <<<"$targets" || missing+=("$program")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "$script does not build: ${missing[*]}"
  exit 1
fi
echo "$script builds: $targets"
