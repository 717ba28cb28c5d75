#!/usr/bin/env bash
# Runs scripts/folder-graph over scratch trees: a clean one passes, and each planted fault (two folders of one
# library including each other through a third, a lower library including a higher one, two libraries of one
# layer including each other) makes it exit 1 and name the folders or the file at fault.
set -uo pipefail
checker=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# include <tree> <file below Sources/> <included path>...: a source file with those includes.
include() {
  local tree=$1 file=$2
  shift 2
  mkdir -p "$(dirname "$tree/Sources/$file")"
  : > "$tree/Sources/$file"
  for target in "$@"; do printf '#include "%s"\n' "$target" >> "$tree/Sources/$file"; done
}

# expect <name> <tree> <status> <text in the output>...
expect() {
  local name=$1 tree=$2 status=$3 output code
  shift 3
  output=$(python3 "$checker" --root "$tree" 2>&1)
  code=$?
  if [ "$code" != "$status" ]; then
    echo "FAIL $name: exit $code, wanted $status"$'\n'"$output"
    failed=1
  fi
  for text in "$@"; do
    if ! grep -qF -- "$text" <<<"$output"; then
      echo "FAIL $name: no \"$text\" in"$'\n'"$output"
      failed=1
    fi
  done
}

# A clean tree: folders in a chain, a top-level file, a file beside its header, a system header, a lower layer.
clean=$work/clean
include "$clean" Platform/Runtime/Task.hpp "Platform/Bytes.hpp"
include "$clean" Platform/Bytes.hpp
include "$clean" GuardDomain/DNS/DNSWire.cpp "GuardDomain/DNS/DNSWire.hpp" "Platform/Runtime/Task.hpp" "gtest/gtest.h"
include "$clean" GuardDomain/Probes/Probe.cpp "GuardDomain/DNS/DNSWire.hpp" "Probe.hpp"
include "$clean" NativeCore/Host/CoreHost.cpp "NativeCore/Engine/Engine.hpp" "MacSupport/IPC/FrameCodec.hpp"
include "$clean" NativeCore/Engine/Engine.hpp "GuardDomain/Probes/Probe.hpp"
expect clean "$clean" 0 "no circle and no include up a layer"

# A circle through three folders of one library.
circle=$work/circle
cp -r "$clean" "$circle"
include "$circle" GuardDomain/Gateway/Gateway.cpp "GuardDomain/Probes/Probe.hpp"
include "$circle" GuardDomain/DNS/Resolvers.cpp "GuardDomain/Gateway/Gateway.hpp"
expect circle "$circle" 1 "circle: GuardDomain/DNS, GuardDomain/Gateway, GuardDomain/Probes" \
  "GuardDomain/DNS -> GuardDomain/Gateway: GuardDomain/DNS/Resolvers.cpp includes GuardDomain/Gateway/Gateway.hpp"

# A folder of a library's top level in a circle with one of its folders.
top=$work/top
cp -r "$clean" "$top"
include "$top" MacSupport/Client.hpp "MacSupport/Launch/Launcher.hpp"
include "$top" MacSupport/Launch/Launcher.cpp "MacSupport/Client.hpp"
expect top "$top" 1 "circle: MacSupport, MacSupport/Launch"

# A lower library including a higher one.
upward=$work/upward
cp -r "$clean" "$upward"
include "$upward" Platform/Net/Socket.cpp "GuardDomain/DNS/DNSWire.hpp"
expect upward "$upward" 1 \
  "layer: Platform/Net/Socket.cpp includes GuardDomain/DNS/DNSWire.hpp (GuardDomain is not below Platform)"

# Two libraries of the top layer: neither may include the other.
sideways=$work/sideways
cp -r "$clean" "$sideways"
include "$sideways" MacApp/Store/Store.cpp "NativeCore/Host/CoreHost.hpp"
expect sideways "$sideways" 1 "layer: MacApp/Store/Store.cpp includes NativeCore/Host/CoreHost.hpp"

exit $failed
