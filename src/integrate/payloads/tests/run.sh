#!/usr/bin/env bash
# Runs one module's tests against the modules build.sh wrote: the TypeScript ones under node, the
# Hermes plugin under python3.
#   run.sh <work folder> <module>
set -euo pipefail
work=$1 module=$2
if [ "$module" = hermes ]; then
  if ! command -v python3 >/dev/null; then
    echo "SKIP: python3 is not installed"
    exit 77
  fi
  exec python3 "$(dirname "$0")/hermes_test.py" "$work"
fi
if ! command -v node >/dev/null; then
  echo "SKIP: node is not installed (scripts/setup installs Debian's nodejs)"
  exit 77
fi
if [ ! -f "$work/tsconfig.json" ]; then
  echo "SKIP: the plugin modules were not compiled (plugins.typecheck skipped: no TypeScript compiler)"
  exit 77
fi
export PLUGINS_WORK=$work
exec node --test "$(dirname "$0")/$module.test.mjs"
