#!/usr/bin/env bash
# Installs the Debian packages the build (and, with --test, the tests) need; does
# nothing slow when they are all present.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

pkgs=(g++ cmake ninja-build ccache pkg-config libasio-dev libssl-dev libcurl4-openssl-dev
      nlohmann-json3-dev libre2-dev libfmt-dev libgmime-3.0-dev libxml2-dev libtomlplusplus-dev
      libcrypt-dev libsqlite3-dev libutf8proc-dev libsystemd-dev)
if [[ "${1:-}" == "--test" ]]; then
  pkgs+=(libgtest-dev libgmock-dev libbenchmark-dev python3 python3-aiosmtpd swaks libnet-ssleay-perl openssl)
  # The packaging check: yamllint on the manifests, systemd-analyze on the unit.
  pkgs+=(yamllint systemd)
  # Node.js may come from elsewhere than Debian; only a missing command asks for Debian's.
  command -v node >/dev/null 2>&1 || pkgs+=(nodejs)
  command -v npm >/dev/null 2>&1 || pkgs+=(npm)
fi

# clang with its sanitizer runtimes builds the fuzz targets (scripts/fuzz.sh) and the
# test command's sanitizer stage.
if [[ "${1:-}" == "--fuzz" || "${1:-}" == "--test" ]]; then
  pkgs+=(clang-16 libclang-rt-16-dev)
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The npm test peers: smtp-server for STARTTLS and AUTH mechanisms; kubernetes-models
# (validators generated from Kubernetes' OpenAPI schemas) and yaml, which check the manifests
# offline (packaging/check). `--test --npm-later` leaves them to `--npm`, so that the download
# can run beside the build.
if [[ "${1:-}" == "--npm" || ( "${1:-}" == "--test" && "${2:-}" != "--npm-later" ) ]]; then
  for dir in "$here/tests/peers" "$here/packaging/check"; do
    if [[ -f "$dir/package.json" && ! -d "$dir/node_modules" ]]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    fi
  done
fi
