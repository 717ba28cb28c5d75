#!/usr/bin/env bash
# Runs scripts/test-labels --check over copies of the README, each with one fault planted in its table of test
# labels: every fault makes it exit 1 and name the label, and the README itself passes.
set -uo pipefail
checker=$1 readme=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# expect <name> <status> <sed script for the copy> <text in the output>
expect() {
  local name=$1 status=$2 edit=$3 text=$4 output code
  sed -e "$edit" "$readme" > "$work/README.md"
  output=$(python3 "$checker" --check "$work/README.md" 2>&1)
  code=$?
  if [ "$code" != "$status" ]; then
    echo "FAIL $name: exit $code, wanted $status"$'\n'"$output"
    failed=1
  fi
  if [ -n "$text" ] && ! grep -qF -- "$text" <<<"$output"; then
    echo "FAIL $name: no \"$text\" in"$'\n'"$output"
    failed=1
  fi
}

expect "the README as it is" 0 '' ''
expect "a label the tests carry, missing" 1 '/^| `lease` |/d' 'misses label `lease`'
expect "a label no test carries" 1 's/^| `crypto` |/| `no-such-area` | none | no |\n&/' 'names label `no-such-area`'
expect "a label named twice" 1 's/^| `crypto` |.*/&\n&/' 'names `crypto` twice'
expect "root denied to tests that need it" 1 's/^\(| `e2e` |.*| \)yes |$/\1no |/' 'says `e2e` needs root "no"'
expect "root denied to a label with integration tests" 1 's/^\(| `tcp` |.*| \)with `integration` |$/\1no |/' \
  'says `tcp` needs root "no"'
expect "no table" 1 's/^## Test labels$/## Labels/' 'has no'
exit $failed
