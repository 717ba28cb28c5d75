#!/bin/sh
# The road's comparison itself: the driver run with a stray route added in "mac" after its first stop must fail,
# and the failed comparison's diff must name that route as added. Usage: expect-named-stray-route.sh DRIVER ROUTE
# [driver arguments]. Without root it skips (77), except in CI, where that is a failure.
driver=$1
route=$2
shift 2
. "$(dirname "$0")/needs-root.sh"
out=$("$driver" --ci --stray-route "$route" "$@")
status=$?
printf '%s\n' "$out"
if [ "$status" -ne 1 ]; then
  echo "expected the run to fail with status 1, it ended with $status" >&2
  exit 1
fi
if ! printf '%s\n' "$out" | grep -q "^  failed: .*: mac as in its snapshot"; then
  echo "no comparison of mac failed" >&2
  exit 1
fi
if ! printf '%s\n' "$out" | grep -qF "+ {\"dst\":\"$route\""; then
  echo "no diff names the added route $route" >&2
  exit 1
fi
