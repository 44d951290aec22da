#!/usr/bin/env bash
# run.sh <suite> <yeld_webui_serve> <yeld> <npm folder>: one browser suite under node's test
# runner. Skips (77) with the reason when Chromium or puppeteer-core is missing.
set -euo pipefail
suite=$1 serve=$2 yeld=$3 modules=$4/node_modules
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v chromium >/dev/null && ! command -v chromium-browser >/dev/null; then
  echo "skip: chromium is not installed (scripts/setup installs Debian's chromium)"
  exit 77
fi
if [ ! -d "$modules/puppeteer-core" ]; then
  echo "skip: puppeteer-core is not installed in $modules (scripts/setup runs npm ci for it)"
  exit 77
fi
export WEBUI_SERVE=$serve WEBUI_YELD=$yeld WEBUI_NODE_MODULES=$modules
exec node --test --test-concurrency=1 "$here/$suite.test.mjs"
