#!/usr/bin/env bash
# Runs one real agent host, offline, with the installed plugin: Cline's plugin machinery, or a whole
# OpenCode or Kilo Code `run` inside a network namespace of its own against the scripted model.
#   host.sh <cline|opencode|kilocode> <yeld_payloads_extract> <hosts folder> <work folder> <yeld>
set -euo pipefail
host=$1 extract=$2 hosts=$3 work=$4 yeld=$5
here=$(cd "$(dirname "$0")" && pwd)
modules=$hosts/node_modules
case $host in
  cline) program=$modules/.bin/node ;;
  opencode) program=$modules/.bin/opencode ;;
  kilocode) program=$modules/.bin/kilo ;;
esac
if [ ! -x "$program" ]; then
  echo "SKIP: $host is not installed in $hosts (scripts/setup installs the plugin hosts with npm ci)"
  exit 77
fi
if ! command -v node >/dev/null; then
  echo "SKIP: node is not installed (scripts/setup installs Debian's nodejs)"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"
"$extract" "$work/tree" "$yeld" 1
export TMPDIR=$work
if [ "$host" = cline ]; then
  exec "$program" "$here/cline-host.mjs" "$modules" "$work/tree/installed" "$yeld"
fi
if ! unshare -rn true 2>/dev/null; then
  echo "SKIP: a network namespace cannot be made here (unshare -rn), and the host must run offline"
  exit 77
fi
exec unshare -rn sh -c 'ip link set lo up && exec node "$@"' sh \
  "$here/host-run.mjs" "$host" "$program" "$work/tree/installed" "$yeld"
