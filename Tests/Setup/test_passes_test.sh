#!/usr/bin/env bash
# Runs scripts/test over a scratch checkout whose cmake, ctest, clang-format and sanitizer test programs are stubs,
# and checks that a failing pass neither stops the passes after it nor goes unnamed: every pass runs, the summary
# names each one that failed, the exit status is 1 then and 0 when all passed, and ctest's closing line stays in the
# output.
# Needs no network and no root.
set -uo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

mkdir -p "$work/scripts" "$work/stub"
cp "$script" "$work/scripts/test"
# The plain build: the stub cmake alone.
printf '#!/bin/sh\nexec cmake --build build\n' > "$work/scripts/build"
# A stub fails where FAIL names its folder (ctest) or its name (a test program).
cat > "$work/stub/cmake" <<'STUB'
#!/bin/sh
exit 0
STUB
cat > "$work/stub/ctest" <<'STUB'
#!/bin/sh
folder=$(basename "$PWD")
echo "ran ctest in $folder"
echo "Total Test time (real) =   1.00 sec"
case " $FAIL " in *" $folder "*) exit 8 ;; esac
exit 0
STUB
# The format check: a tree of two files, and a clang-format that finds fault with the files FAIL names. The scratch
# tree is no git checkout, so the check reads the folders themselves.
mkdir -p "$work/Sources" "$work/Tests" "$work/Tools"
touch "$work/Sources/kept.cpp" "$work/Tests/odd.hpp"
cat > "$work/stub/clang-format" <<'STUB'
#!/bin/sh
for file; do
  case "$file" in -*) continue ;; esac
  case " $FAIL " in *" $file "*) echo "$file:1:1: warning: code should be clang-formatted [-Wclang-format-violations]" >&2 ;; esac
done
exit 0
STUB
chmod +x "$work/stub/clang-format"
# The fuzz pass runs where clang++ is found.
cp "$work/stub/cmake" "$work/stub/clang++"
chmod +x "$work/scripts/test" "$work/scripts/build" "$work/stub/cmake" "$work/stub/ctest" "$work/stub/clang++"
for tree in build-fuzz build-asan build-tsan build; do
  mkdir -p "$work/$tree"
  touch "$work/$tree/build.ninja"
done
for program in Platform/platform_runtime_tests GuardDomain/guard_stream_tests \
  Integration/integration_core_host_session_tests NativeCore/nativecore_engine_tests \
  NativeCore/nativecore_recovery_tests Integration/integration_engine_tests; do
  mkdir -p "$work/build-tsan/Tests/$(dirname "$program")"
  name=$(basename "$program")
  printf '#!/bin/sh\necho "ran %s"\ncase " $FAIL " in *" %s "*) exit 66 ;; esac\n' "$name" "$name" \
    > "$work/build-tsan/Tests/$program"
  chmod +x "$work/build-tsan/Tests/$program"
done

# name | what fails | the exit status | lines the output must hold
cases=(
  "all pass||0|ran ctest in build-fuzz;ran ctest in build-asan;ran guard_stream_tests;ran integration_engine_tests;ran ctest in build;test: every pass passed"
  "ASan and plain fail|build-asan build|1|ran integration_core_host_session_tests;ran ctest in build;Total Test time (real) =   1.00 sec;test: failed passes: ASan plain"
  "the first TSan program fails|platform_runtime_tests|1|ran guard_stream_tests;ran integration_core_host_session_tests;ran ctest in build;test: failed passes: TSan"
  "fuzz fails|build-fuzz|1|ran ctest in build-asan;ran ctest in build;test: failed passes: fuzz"
  "a file out of format|Tests/odd.hpp|1|  Tests/odd.hpp;ran ctest in build-fuzz;ran ctest in build;test: failed passes: format"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name fail expected lines <<<"$row"
  output=$(cd "$work" && PATH="$work/stub:$PATH" TOVEK_SKIP_INSTALL=1 CCACHE_DIR="$work/ccache" FAIL="$fail" \
    scripts/test 2>&1)
  status=$?
  problem=""
  [ "$status" = "$expected" ] || problem="exit status $status, not $expected"
  IFS=';' read -r -a wanted <<<"$lines"
  for line in "${wanted[@]}"; do
    grep -qxF -- "$line" <<<"$output" || problem="${problem:+$problem; }no line \"$line\""
  done
  if [ -n "$problem" ]; then
    echo "FAIL $name: $problem"
    printf '%s\n' "$output" | sed 's/^/    /'
    failed=$((failed + 1))
  else
    echo "ok   $name"
  fi
done
[ $failed -eq 0 ]
