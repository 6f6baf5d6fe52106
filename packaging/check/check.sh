#!/usr/bin/env bash
# Checks the deployment files under packaging/ (run by ctest as `packaging`):
# - yamllint on the Kubernetes manifests;
# - check.mjs: the manifests against Kubernetes' schemas offline, the overlays and their
#   patches, the relay's pod, and the relay options of every file (see there);
# - systemd-analyze security of the unit, at most 1.5, where systemd-analyze is installed;
# - .containerignore and .dockerignore alike.
# With --self-test it then breaks copies of the files one way each and expects every copy to
# fail, so that a check that no longer looks is seen (run it after changing the check).
#
#   packaging/check/check.sh [PACKAGING_DIR | --self-test]
# BRIMLET_RELAY_BIN and BRIMLET_CLI_BIN name the built programs (default build/).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
relay="${BRIMLET_RELAY_BIN:-$root/build/brimlet-relay}"
cli="${BRIMLET_CLI_BIN:-$root/build/brimlet}"
self_test=0
if [[ "${1:-}" == "--self-test" ]]; then
  self_test=1
  shift
fi
dir="$(cd "${1:-$root/packaging}" && pwd)"
max_exposure=1.5

failed=0
fail() {
  echo "FAIL $*" >&2
  failed=1
}

for tool in yamllint node; do
  command -v "$tool" >/dev/null || { echo "FAIL $tool not installed (scripts/deps.sh --test)" >&2; exit 1; }
done
[[ -d "$here/node_modules/kubernetes-models" ]] || { echo "FAIL $here/node_modules missing (scripts/deps.sh --test)" >&2; exit 1; }

yamllint --strict -c "$here/yamllint.yaml" "$dir/kubernetes" || fail "yamllint"

# The files are read from $dir, the schemas from this directory's node_modules.
node "$here/check.mjs" "$dir" "$relay" "$cli" || fail "check.mjs"

unit="$dir/systemd/brimlet.service"
if command -v systemd-analyze >/dev/null; then
  # Its warnings (an unknown key, a bad value) go to stderr and leave the rating as it was.
  stderr="$(mktemp)"
  report="$(systemd-analyze security --offline=true "$unit" 2>"$stderr")" || fail "systemd-analyze security"
  warnings="$(cat "$stderr")"
  rm -f "$stderr"
  [[ -z "$warnings" ]] || fail "systemd-analyze: $warnings"
  exposure="$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$report")"
  if [[ -z "$exposure" ]]; then
    fail "systemd-analyze gave no exposure level"
  elif awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e > m) }'; then
    fail "systemd-analyze security: exposure $exposure, above $max_exposure"
  else
    echo "systemd-analyze security: exposure $exposure (at most $max_exposure)"
  fi
else
  echo "systemd-analyze not installed: the unit's exposure is not rated"
fi

top="$(dirname "$dir")"
if [[ -f "$top/.containerignore" && -f "$top/.dockerignore" ]]; then
  cmp -s "$top/.containerignore" "$top/.dockerignore" || fail ".containerignore and .dockerignore differ"
else
  fail "no .containerignore or .dockerignore beside $dir"
fi

if ((failed)); then
  echo "packaging check failed" >&2
  exit 1
fi
((self_test)) || { echo "packaging check passed"; exit 0; }

# Broken copies: each must fail, and fail for its own reason.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
# broken NAME FILE SED-SCRIPT EXPECTED: a copy with FILE edited fails with EXPECTED in its
# report. Prints its verdict; a line starting with FAIL is a failure.
broken() {
  local name="$1" file="$2" script="$3" expected="$4" copy="$scratch/$1/packaging"
  mkdir -p "$copy"
  cp -r "$dir/kubernetes" "$dir/systemd" "$dir/container" "$copy/"
  cp "$top/.containerignore" "$top/.dockerignore" "$scratch/$1/"
  sed -i "$script" "$copy/$file"
  if cmp -s "$dir/$file" "$copy/$file"; then
    echo "FAIL broken copy $name: the edit did not apply to $file"
    return
  fi
  local out
  if out="$("$here/check.sh" "$copy" 2>&1)"; then
    echo "FAIL broken copy $name passed the check"
  elif ! grep -qF -- "$expected" <<<"$out"; then
    echo "FAIL broken copy $name failed, but not with \"$expected\": $out"
  else
    echo "broken copy $name: fails as it should"
  fi
}
# Two at a time, each into a file of its own.
breaks() {
  while (($(jobs -rp | wc -l) >= 2)); do wait -n || true; done
  broken "$@" >"$scratch/$1.verdict" 2>&1 &
}
breaks unknown-field kubernetes/base/pod/pod.yaml 's/readinessProbe:/readinesProbe:/' "unknown field /spec/template/spec/containers/0/readinesProbe"
breaks bad-type kubernetes/overlays/stateless/deployment.yaml 's/replicas: 2/replicas: two/' "/spec/replicas: must be integer"
breaks relay-option kubernetes/base/pod/pod.yaml 's/--drain=30s/--drainage=30s/' "the relay has no option --drainage"
breaks tcp-probe kubernetes/base/pod/pod.yaml '0,/httpGet:/s//tcpSocket:/' "is a TCP probe"
breaks grace kubernetes/base/pod/pod.yaml 's/terminationGracePeriodSeconds: 45/terminationGracePeriodSeconds: 20/' "is not shorter than terminationGracePeriodSeconds"
breaks patch-target kubernetes/base/pod/kustomization.yaml 's/name: brimlet/name: brimlett/' "matches no object"
breaks yaml kubernetes/base/service.yaml 's/^  type: LoadBalancer/  type:  LoadBalancer/' "yamllint"
breaks unit-option systemd/brimlet.default 's/--mime/--mine/' "the relay has no option --mine"
if command -v systemd-analyze >/dev/null; then
  breaks unit-key systemd/brimlet.service 's/^ProtectSystem=strict/ProtectSytem=strict/' "Unknown key"
  breaks exposure systemd/brimlet.service 's/^PrivateDevices=yes/PrivateDevices=no/' "above $max_exposure"
fi
breaks image-option container/Containerfile 's/"--drain", "8s"/"--drain", "8"/' "the relay refuses"
breaks healthcheck container/Containerfile 's/"healthcheck"/"healthchek"/' "which brimlet --help does not list"
wait
cat "$scratch"/*.verdict
if grep -q '^FAIL' "$scratch"/*.verdict; then
  echo "packaging check failed" >&2
  exit 1
fi
echo "packaging check passed"
