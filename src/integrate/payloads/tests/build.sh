#!/usr/bin/env bash
# Writes the embedded plugin modules out as installed (with a fake yeld as their executable), then
# type-checks them with the pinned TypeScript compiler and compiles them for node.
#   build.sh <yeld_payloads_extract> <tools folder with node_modules> <work folder>
set -euo pipefail
extract=$1 tools=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
here=$(cd "$(dirname "$0")" && pwd)
cp "$here/fake-yeld" "$work/fake-yeld"
chmod 755 "$work/fake-yeld"
"$extract" "$work/guard" "$work/fake-yeld" 1
"$extract" "$work/noguard" "$work/fake-yeld" 0
tsc=$tools/node_modules/.bin/tsc
if [ ! -x "$tsc" ]; then
  echo "SKIP: the TypeScript compiler is not installed in $tools (scripts/setup installs it with npm ci)"
  exit 77
fi
if ! command -v node >/dev/null; then
  echo "SKIP: node is not installed (scripts/setup installs Debian's nodejs)"
  exit 77
fi
echo '{"type":"module"}' > "$work/package.json"
cat > "$work/tsconfig.json" <<JSON
{
  "compilerOptions": {
    "target": "es2022", "module": "nodenext", "moduleResolution": "nodenext",
    "strict": true, "noEmitOnError": true, "erasableSyntaxOnly": true, "skipLibCheck": true,
    "types": ["node"], "typeRoots": ["$tools/node_modules/@types"]
  },
  "include": ["guard/installed/**/*.ts", "noguard/installed/**/*.ts"]
}
JSON
"$tsc" -p "$work/tsconfig.json"
echo "type-checked and compiled: $(cd "$work" && find guard/installed -name "*.ts" | sort | tr "\n" " ")"
