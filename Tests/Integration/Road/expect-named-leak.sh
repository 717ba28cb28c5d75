#!/bin/sh
# The road's leak checks themselves: the driver run with the foreign name also asked of resolver A from eth0 of
# "mac", beside the line, must fail, and the checks of the uplink's capture must name those packets. Usage:
# expect-named-leak.sh DRIVER RESOLVER NAME [driver arguments]. Without root it skips (77), except in CI.
driver=$1
resolver=$2
name=$3
shift 3
. "$(dirname "$0")/needs-root.sh"
out=$("$driver" --ci --leak-foreign-names "$@")
status=$?
printf '%s\n' "$out"
if [ "$status" -ne 1 ]; then
  echo "expected the run to fail with status 1, it ended with $status" >&2
  exit 1
fi
for check in "(d) nothing leaked beside the line" "(d) no packet beside the line names $name"; do
  if ! printf '%s\n' "$out" | grep "^  failed: " | grep -qF "$check"; then
    echo "the check \"$check\" did not fail" >&2
    exit 1
  fi
done
# The packets the checks list, indented under them: the query to the resolver's port 53 and its answer.
if ! printf '%s\n' "$out" | grep -qE "^      IP [0-9.]+ > $(printf '%s' "$resolver" | sed 's/\./\\./g')\.53: .*$name"; then
  echo "no listed packet is a query for $name to $resolver" >&2
  exit 1
fi
