#!/usr/bin/env bash
# Runs scripts/peer-services over scratch system folders (unit files, and the links that enable them) and checks
# that it disables exactly the units it is given, wherever their files lie, leaves every other unit as it was,
# and may run again; and that the policy it prints refuses to start those units alone. Needs no network and no
# root (systemctl works offline on a folder given by --root).
set -uo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
command -v systemctl >/dev/null || { echo "skipped: no systemctl"; exit 77; }
failed=0
fail() {
  echo "FAIL $1"
  failed=$((failed + 1))
}

# A unit file under ROOT/FOLDER, enabled for multi-user.target when the last argument says so.
unit() {
  local root=$1 folder=$2 name=$3 enabled=$4
  mkdir -p "$root/$folder" "$root/etc/systemd/system/multi-user.target.wants"
  printf '[Unit]\nDescription=%s\n[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target\n' \
    "$name" > "$root/$folder/$name"
  if [ "$enabled" = enabled ]; then
    ln -s "/$folder/$name" "$root/etc/systemd/system/multi-user.target.wants/$name"
  fi
}
enabled() { [ -L "$1/etc/systemd/system/multi-user.target.wants/$2" ]; }

# name | units: folder:unit:state,... | the units given | enabled afterwards | disabled afterwards
cases=(
  "the peers beside another unit|lib/systemd/system:v2ray.service:enabled,lib/systemd/system:dnsdist.service:enabled,lib/systemd/system:ngtcp2d.service:enabled,lib/systemd/system:postgresql.service:enabled|v2ray.service dnsdist.service ngtcp2d.service iperf3.service|postgresql.service|v2ray.service dnsdist.service ngtcp2d.service"
  "a peer the machine had stays|lib/systemd/system:v2ray.service:enabled,lib/systemd/system:dnsdist.service:enabled|v2ray.service|dnsdist.service|v2ray.service"
  "a unit under /usr/lib|usr/lib/systemd/system:ngtcp2d.service:enabled|ngtcp2d.service||ngtcp2d.service"
  "nothing to disable|lib/systemd/system:v2ray.service:disabled,lib/systemd/system:postgresql.service:enabled|v2ray.service dnsdist.service|postgresql.service|v2ray.service"
)
index=0
for row in "${cases[@]}"; do
  IFS='|' read -r name units given on off <<<"$row"
  root="$work/root$((index += 1))"
  IFS=',' read -r -a made <<<"$units"
  for entry in "${made[@]}"; do
    IFS=':' read -r folder file state <<<"$entry"
    unit "$root" "$folder" "$file" "$state"
  done
  read -r -a named <<<"$given"
  for run in first second; do
    if ! output=$("$script" disable "$root" "${named[@]}" 2>&1); then
      fail "$name ($run run): $output"
      continue 2
    fi
  done
  problem=""
  for file in $on; do enabled "$root" "$file" || problem+=" $file was disabled;"; done
  for file in $off; do
    enabled "$root" "$file" && problem+=" $file is still enabled;"
    [ -f "$root/lib/systemd/system/$file" ] || [ -f "$root/usr/lib/systemd/system/$file" ] ||
      problem+=" $file is gone;"
  done
  if [ -n "$problem" ]; then fail "$name:$problem"; else echo "ok   $name"; fi
done

# The policy: 101 (do not start) for the units given and their init scripts, 0 for the rest.
policy="$work/policy-rc.d"
"$script" policy v2ray.service dnsdist.service > "$policy"
chmod +x "$policy"
for row in "v2ray.service:101" "v2ray:101" "dnsdist:101" "dnsdist.service:101" "postgresql:0" "dbus.service:0" \
  "v2ray-extra:0"; do
  name=${row%%:*}
  "$policy" "$name" start
  status=$?
  if [ "$status" = "${row#*:}" ]; then echo "ok   policy for $name"; else fail "policy for $name: $status"; fi
done
[ $failed -eq 0 ]
