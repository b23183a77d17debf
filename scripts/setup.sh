#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Does nothing when all are there;
# otherwise refreshes the package lists once and installs what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git
  libsqlite3-dev nlohmann-json3-dev libvalijson-dev libfmt-dev libssl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libcurl4-openssl-dev libarchive-dev libxml2-dev minisign
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus-x11 xdg-utils chromium webkit2gtk-driver python3
  desktop-file-utils librsvg2-bin
  openssl ca-certificates
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "setup: installing ${missing[*]}"
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The web UI's tools need Node.js 20.19 or newer (Debian 12's own nodejs is older) and npm.
node_needed=20.19
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "setup: Node.js ${node_needed} or newer and npm are required to build the web UI;" \
    "found: node $(command -v node >/dev/null && node --version || echo none)," \
    "npm $(command -v npm >/dev/null && npm --version || echo none)" >&2
  exit 1
fi
node_found=$(node --version)
node_found=${node_found#v}
IFS=. read -r major minor _ <<<"$node_found"
if ! [[ "$major" =~ ^[0-9]+$ && "$minor" =~ ^[0-9]+$ ]] ||
  ((major < 20 || (major == 20 && minor < 19))); then
  echo "setup: Node.js ${node_needed} or newer is required to build the web UI; found ${node_found}" >&2
  exit 1
fi
