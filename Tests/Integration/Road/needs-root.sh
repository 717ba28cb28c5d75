# The road's expectation scripts need root; without it they skip (77), except in CI, where that is a failure.
# Sourced by them.
if [ "$(id -u)" -ne 0 ]; then
  if [ "${CI:-}" = true ] || [ "${CI:-}" = 1 ]; then
    echo "the road needs root, and CI=true forbids skipping it" >&2
    exit 1
  fi
  echo "the road needs root: skipped" >&2
  exit 77
fi
