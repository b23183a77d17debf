#!/usr/bin/env bash
# Configures and builds into the given folder (default: build). Installs the npm projects listed
# in scripts/npm-projects.txt first (npm ci, only when the lock file changed since the last one).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true

while read -r project; do
  [[ -z "$project" || "$project" == \#* ]] && continue
  stamp="$project/node_modules/.tamberlow-lock"
  if [[ ! -f "$stamp" ]] || ! cmp -s "$project/package-lock.json" "$stamp"; then
    echo "build: npm ci in $project"
    (cd "$project" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$project/package-lock.json" "$stamp"
  fi
done < scripts/npm-projects.txt

cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir"
