#!/usr/bin/env bash
# Prepares ui/vendor/: the editor and terminal libraries the page loads, copied from
# npm packages installed into .vendor-cache/ (never the root node_modules). The
# stamp names the pinned versions and this script, so a fresh folder is left alone.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(monaco-editor@0.57.0 @xterm/xterm@6.0.0 @xterm/addon-fit@0.11.0 @xterm/addon-web-links@0.12.0)
vendor=ui/vendor
cache=.vendor-cache

stamp=$( { printf '%s\n' "${packages[@]}"; sha256sum < "$0"; } | sha256sum | cut -c1-64)
if [ -f "$vendor/.stamp" ] && [ "$(cat "$vendor/.stamp")" = "$stamp" ]; then
  exit 0
fi

mkdir -p "$cache"
npm install --prefix "$cache" --no-save --no-audit --no-fund --silent "${packages[@]}" >&2

modules=$cache/node_modules
monaco=$modules/monaco-editor/min/vs
[ -f "$monaco/loader.js" ] || { echo "vendor.sh: monaco-editor has no min/vs/loader.js" >&2; exit 1; }

# Build beside the old folder and swap, so a failed run leaves no half folder.
staging=$(mktemp -d "$cache/staging.XXXXXX")
trap 'rm -rf "$staging"' EXIT
mkdir -p "$staging/monaco/workers" "$staging/xterm"
cp -R "$monaco" "$staging/monaco/vs"
find "$staging/monaco/vs" -name '*.map' -delete

# Worker chunks carry content hashes in their names; the page starts them under
# stable names, so each gets a byte-identical copy.
chunk() {
  local found
  found=$(find "$staging/monaco/vs/assets" -maxdepth 1 -name "$1-*.js" | sort | head -n1)
  [ -n "$found" ] || { echo "vendor.sh: no worker chunk $1-*.js in monaco-editor" >&2; exit 1; }
  printf '%s' "$found"
}
cp "$(chunk editorWebWorkerMain)" "$staging/monaco/workers/editor.worker.js"
for w in json css html ts; do
  cp "$(chunk "$w.worker")" "$staging/monaco/workers/$w.worker.js"
done

cp "$modules/@xterm/xterm/lib/xterm.mjs" "$staging/xterm/xterm.mjs"
cp "$modules/@xterm/xterm/css/xterm.css" "$staging/xterm/xterm.css"
cp "$modules/@xterm/addon-fit/lib/addon-fit.mjs" "$staging/xterm/addon-fit.mjs"
cp "$modules/@xterm/addon-web-links/lib/addon-web-links.mjs" "$staging/xterm/addon-web-links.mjs"
printf '%s\n' "$stamp" > "$staging/.stamp"

rm -rf "$vendor"
mv "$staging" "$vendor"
trap - EXIT
