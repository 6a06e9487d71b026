#!/usr/bin/env bash
# Installs the pinned claude CLI (a native binary from npm) into DEST when it
# is missing, and leaves DEST/bin/claude pointing at it. The end-to-end tests
# run this CLI; they fail when it cannot be installed.
# Usage: scripts/install-claude-cli.sh DEST
set -euo pipefail

dest="${1:?usage: install-claude-cli.sh DEST}"
package="@anthropic-ai/claude-code-linux-x64"
version="2.1.328"

installed() {
  [[ -x "$dest/bin/claude" ]] &&
    grep -q "\"version\": *\"$version\"" "$dest/node_modules/$package/package.json" 2>/dev/null
}

fail() {
  echo "install-claude-cli: $*" >&2
  echo "install-claude-cli: the end-to-end tests need $package@$version in $dest" >&2
  exit 1
}

if installed; then
  exit 0
fi

mkdir -p "$(dirname "$dest")"
dest="$(cd "$(dirname "$dest")" && pwd)/$(basename "$dest")"

# Two test runs in one build tree install once.
exec 9>"$dest.lock"
flock 9
if installed; then
  exit 0
fi

if ! command -v npm >/dev/null; then
  # Debian's npm depends on Debian's nodejs: never let it replace a Node.js
  # that is already there.
  if command -v node >/dev/null; then
    fail "npm is missing beside an existing Node.js ($(command -v node)); install npm for that Node.js"
  fi
  echo "install-claude-cli: installing Debian's npm"
  sudo=()
  if [[ "$(id -u)" != 0 ]]; then
    sudo=(sudo)
  fi
  "${sudo[@]}" apt-get update -qq || fail "apt-get update failed"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm ||
    fail "could not install Debian's npm"
fi

scratch="$(mktemp -d "$dest.new.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
echo '{"private": true}' >"$scratch/package.json"
echo "install-claude-cli: installing $package@$version"
(cd "$scratch" && npm install --no-save --ignore-scripts --no-audit --no-fund --loglevel=error \
  "$package@$version") || fail "npm install failed"

binary="$scratch/node_modules/$package/claude"
[[ -x "$binary" ]] || fail "the package holds no executable claude"
mkdir -p "$scratch/bin"
ln -s "../node_modules/$package/claude" "$scratch/bin/claude"

rm -rf "$dest"
mv "$scratch" "$dest"
trap - EXIT
installed || fail "the installed CLI does not check out"
echo "install-claude-cli: $package@$version in $dest"
