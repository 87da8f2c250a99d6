#!/usr/bin/env bash
# Serves a demo update channel for `bash dev.sh run`:
#   tools/channel/demo-channel.sh <build dir> <port> <key>
# Builds the demo folder afresh at every start: packages of the sample suite
# tool under the catalog's executable names, published with
# `gearloft-channel publish`, then serves it on 127.0.0.1:<port>.
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 <build dir> <port> <key>" >&2
  exit 2
fi
BUILD=$(readlink -f "$1")
PORT=$2
KEY=$3
CHANNEL="$BUILD/gearloft-channel"
SAMPLE="$BUILD/gearloft-sample-tool"
DEMO="$BUILD/demo-channel"
WORK="$DEMO.work"

[ -x "$CHANNEL" ] || { echo "demo-channel: $CHANNEL is missing (build first)" >&2; exit 1; }
rm -rf "$DEMO" "$WORK"
mkdir -p "$DEMO/updater" "$WORK"

# package <id> <Name> <version>: a zip holding <Name>.exe (the sample tool) and a readme.
package() {
  local id=$1 name=$2 version=$3 dir="$WORK/$1-$3"
  mkdir -p "$dir"
  cp "$SAMPLE" "$dir/$name.exe"
  chmod 755 "$dir/$name.exe"
  printf '%s %s (demo build of the sample suite tool)\n' "$name" "$version" >"$dir/README.txt"
  (cd "$dir" && zip -q -r "$WORK/$id-$version.zip" .)
}

if [ -x "$SAMPLE" ]; then
  package fabricor Fabricor 1.0.0
  package liverant Liverant 0.9.2
  package terrason Terrason 0.3.0
  cat >"$WORK/describe.json" <<JSON
{
  "tools": [
    {
      "package": "fabricor-1.0.0.zip",
      "id": "fabricor", "name": "Fabricor", "version": "1.0.0", "released": "2026-08-01",
      "category": "Creation", "icon": "shirt", "exe": "Fabricor.exe",
      "args": ["--id", "fabricor", "--name", "Fabricor", "--tool-version", "1.0.0"],
      "tagline": "Build, preview and export clothing packs for the game.",
      "description": "Demo package: the sample suite tool under Fabricor's name.\n\nIt starts a small window, and in agent mode it serves its health check and writes a discovery file.",
      "notes": "First demo release."
    },
    {
      "package": "liverant-0.9.2.zip",
      "id": "liverant", "name": "Liverant", "version": "0.9.2", "released": "2026-07-30",
      "category": "Creation", "icon": "car", "exe": "Liverant.exe",
      "args": ["--id", "liverant", "--name", "Liverant", "--tool-version", "0.9.2"],
      "tagline": "Swap liveries and logos on vehicle textures.",
      "description": "Demo package: the sample suite tool under Liverant's name.",
      "notes": "Second demo release."
    },
    {
      "package": "terrason-0.3.0.zip",
      "id": "terrason", "name": "Terrason", "version": "0.3.0", "released": "",
      "category": "Creation", "icon": "map", "exe": "Terrason.exe",
      "args": ["--id", "terrason", "--name", "Terrason", "--tool-version", "0.3.0"],
      "tagline": "Edit map packs and interiors over the real game map.",
      "description": "Demo package: the sample suite tool under Terrason's name."
    },
    {
      "id": "roomscope", "name": "Roomscope", "version": "0.0.0", "status": "coming-soon",
      "category": "Creation", "icon": "layers", "exe": "Roomscope.exe",
      "tagline": "Look inside interior models and their textures.",
      "description": "Announced in the demo channel; no package yet."
    }
  ]
}
JSON
  "$CHANNEL" publish --dir "$DEMO" --describe "$WORK/describe.json" >&2
else
  # Without the sample tool there is nothing to package: announce only.
  echo "demo-channel: $SAMPLE is missing; serving a catalog without packages" >&2
  cat >"$DEMO/catalog.json" <<'JSON'
{"schema":1,"generated":"","tools":[
 {"id":"fabricor","name":"Fabricor","version":"0.0.0","status":"coming-soon","category":"Creation","icon":"shirt","exe":"Fabricor.exe","tagline":"Build, preview and export clothing packs for the game."},
 {"id":"roomscope","name":"Roomscope","version":"0.0.0","status":"coming-soon","category":"Creation","icon":"layers","exe":"Roomscope.exe","tagline":"Look inside interior models and their textures."}]}
JSON
fi
rm -rf "$WORK"

# The launcher of this build is the channel's launcher update, signed with
# the build's development key: a check answers "up to date".
VERSION=$(sed -n 's/^GEARLOFT_VERSION:STRING=//p' "$BUILD/CMakeCache.txt" 2>/dev/null || true)
if [ -x "$BUILD/gearloft" ] && [ -f "$BUILD/dev-updater/updater.key" ] && [ -n "$VERSION" ]; then
  "$CHANNEL" publish-update --dir "$DEMO" --exe "$BUILD/gearloft" --version "$VERSION" \
    --secret-key "$BUILD/dev-updater/updater.key" --base-url "http://127.0.0.1:$PORT" >&2 ||
    echo "demo-channel: could not publish the launcher update" >&2
fi

# The key goes through the environment, so it does not show in the process list.
GEARLOFT_CHANNEL_KEY="$KEY" exec "$CHANNEL" serve --dir "$DEMO" --port "$PORT"
