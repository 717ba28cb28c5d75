#!/usr/bin/env bash
# Runs the backports lookup over apt folders of every layout a Debian 12 machine may have, and checks the
# source it would write; then writes it into a copy of the folder and checks that a second run adds nothing.
# Needs no network and no root.
set -uo pipefail
lookup=$1
layouts=$2
failed=0
passed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for dir in "$layouts"/*/; do
  name=$(basename "$dir")
  got=$("$lookup" "$dir/etc/apt" 2>"$work/stderr")
  status=$?
  expected=$(cat "$dir/expected")
  if [ $status -ne 0 ]; then
    echo "FAIL $name: exit status $status: $(cat "$work/stderr")"
    failed=$((failed + 1)); continue
  fi
  if [ "$got" != "$expected" ]; then
    echo "FAIL $name: the lookup printed"
    printf '%s\n' "$got" | sed 's/^/    /'
    echo "  expected"
    printf '%s\n' "$expected" | sed 's/^/    /'
    failed=$((failed + 1)); continue
  fi
  if [ -n "$got" ]; then
    copy="$work/$name"
    cp -r "$dir/etc/apt" "$copy"
    mkdir -p "$copy/sources.list.d"
    printf '%s\n' "$got" > "$copy/sources.list.d/bookworm-backports.sources"
    again=$("$lookup" "$copy")
    if [ -n "$again" ]; then
      echo "FAIL $name: after writing the source, a second run still wants to write one"
      failed=$((failed + 1)); continue
    fi
  fi
  echo "ok   $name"
  passed=$((passed + 1))
done

echo "layouts: $passed right, $failed wrong"
[ $failed -eq 0 ]
