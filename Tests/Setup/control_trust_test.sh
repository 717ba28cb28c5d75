#!/bin/bash
# The control API's built-in trust at configure time: a test build makes its key pair into the build tree and
# derives the key id and the seed hosts from it; a release needs the three settings and refuses the generated key.
#   control_trust_test.sh SOURCE_DIR
set -u
source_dir=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# configure NAME TREE ARGS...: the configure's output in $scratch/NAME.out, its status returned.
configure() {
  local name=$1 tree=$2
  shift 2
  cmake -S "$source_dir/Tests/Setup/control-trust" -B "$tree" -DTOVEK_SOURCE_DIR="$source_dir" "$@" \
    >"$scratch/$name.out" 2>&1
}
value() { sed -n "s/^-- trust $2=//p" "$scratch/$1.out"; }
# The base64url text of a PEM key's raw public half, computed apart from the configure's own encoder.
public_of() { openssl pkey -in "$1" -pubout -outform DER | tail -c 32 | base64 -w0 | tr '+/' '-_' | tr -d '='; }

tree="$scratch/test-build"
configure first "$tree" || fail "a test configure failed: $(cat "$scratch/first.out")"
pem=$(value first pem)
key=$(value first key)
id=$(value first id)
seeds=$(value first seeds)
[ "$pem" = "$tree/control/test-control-key.pem" ] || fail "the private half is not in the build tree: '$pem'"
[ -f "$pem" ] && [ "$(stat -c %a "$pem")" = 600 ] || fail "the private half is not a 0600 file"
[ "$key" = "$(public_of "$pem")" ] || fail "the compiled key '$key' is not the pair's public half"
[[ "$id" =~ ^tovek-test-control-[0-9a-f]{20}$ ]] || fail "key id '$id' is not 39 characters of the test form"
[[ "$seeds" =~ ^[0-9a-f]{20}\.com\;[0-9a-f]{20}\.xyz$ ]] || fail "seeds '$seeds' are not of the contract form"

configure again "$tree" || fail "a second test configure failed"
[ "$(value again key)" = "$key" ] && [ "$(value again id)" = "$id" ] && [ "$(value again seeds)" = "$seeds" ] ||
  fail "a second configure changed the trust"

openssl genpkey -algorithm ed25519 -out "$scratch/release.pem" 2>/dev/null
release_key=$(public_of "$scratch/release.pem")
release_id="tovek-control-ed25519-2027-01-release01"
release_seeds="0123456789abcdef0123.com;fedcba9876543210fedc.xyz"

# name | tree | expected status | text the output must hold | settings
cases=(
  "no settings|$tree|1|needs TOVEK_CONTROL_PUBLIC_KEY|"
  "the generated trust|$tree|1|refuses the generated test control key id|-DTOVEK_CONTROL_PUBLIC_KEY=$key -DTOVEK_CONTROL_KEY_ID=$id -DTOVEK_CONTROL_SEEDS=$seeds"
  "the generated key under another id|$tree|1|refuses the generated test control key|-DTOVEK_CONTROL_PUBLIC_KEY=$key -DTOVEK_CONTROL_KEY_ID=$release_id -DTOVEK_CONTROL_SEEDS=$release_seeds"
  "a seed not of the contract form|$scratch/release-a|1|is not of the contract host form|-DTOVEK_CONTROL_PUBLIC_KEY=$release_key -DTOVEK_CONTROL_KEY_ID=$release_id -DTOVEK_CONTROL_SEEDS=tovek.test;fedcba9876543210fedc.xyz"
  "the release's own trust|$scratch/release-b|0|trust key=$release_key|-DTOVEK_CONTROL_PUBLIC_KEY=$release_key -DTOVEK_CONTROL_KEY_ID=$release_id -DTOVEK_CONTROL_SEEDS=$release_seeds"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name where expected text settings <<<"$row"
  # shellcheck disable=SC2086
  configure release "$where" -DTOVEK_RELEASE=ON $settings
  status=$?
  [ "$status" -eq 0 ] && got=0 || got=1
  [ "$got" = "$expected" ] || fail "$name: configure status $status, expected $expected"
  grep -qF -- "$text" "$scratch/release.out" || fail "$name: the output does not say '$text': $(tail -5 "$scratch/release.out")"
done
[ "$(value release pem)" = "" ] || fail "a release names a test control key"
[ ! -e "$scratch/release-b/control" ] || fail "a release made a test key pair"

[ "$failures" -eq 0 ] && echo "all configure paths as expected"
exit $((failures > 0))
