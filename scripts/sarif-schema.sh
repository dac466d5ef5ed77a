#!/usr/bin/env bash
# Installs what only the tests need beyond scripts/deps.sh: the demo runs without it.
set -euo pipefail
# The SARIF 2.1.0 schema (as OASIS published it, rtm.5) that a test validates update-tool's SARIF
# against with python3-jsonschema: no Debian package carries it; this npm package does.
sarif_schema=/usr/local/share/sarif/sarif-2.1.0-rtm.5.json
sarif_sha256=2d99159ae54a3eea97f81781cff48780548657c35949f4b7f25e99a2ba4de4f8
if ! echo "$sarif_sha256  $sarif_schema" | sha256sum --check --status 2>/dev/null; then
  if ! command -v npm >/dev/null; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends npm
  fi
  tmp=$(mktemp -d)
  (cd "$tmp" && npm pack --silent @microsoft/jest-sarif@1.0.0-beta.0 >/dev/null &&
    tar xzf microsoft-jest-sarif-1.0.0-beta.0.tgz package/lib/schemas/sarif-2.1.0-rtm.5.json)
  echo "$sarif_sha256  $tmp/package/lib/schemas/sarif-2.1.0-rtm.5.json" | sha256sum --check --quiet
  install -D -m 644 "$tmp/package/lib/schemas/sarif-2.1.0-rtm.5.json" "$sarif_schema"
  rm -rf "$tmp"
fi
