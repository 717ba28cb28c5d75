#!/usr/bin/env bash
# Runs scripts/test over a scratch checkout whose cmake, ctest, clang-format and sanitizer test programs are stubs,
# and checks that a failing pass neither stops the passes after it nor goes unnamed: every pass runs, the summary
# names each one that failed with its failed tests, the exit status is 1 then and 0 when all passed, a test that
# passes when run again alone is named but fails nothing, and ctest's closing line stays in the output.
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
# A stub fails where FAIL names its folder (ctest), its name (a test program) or cmake:<folder> (the build).
cat > "$work/stub/cmake" <<'STUB'
#!/bin/sh
case " $FAIL " in *" cmake:$2 "*)
  echo "FAILED: Tests/big.o"
  echo "c++: fatal error: Killed signal terminated program cc1plus"
  exit 1 ;;
esac
exit 0
STUB
# Run again (--rerun-failed), it passes where ONCE names its folder.
cat > "$work/stub/ctest" <<'STUB'
#!/bin/sh
folder=$(basename "$PWD")
case " $* " in
  *" --rerun-failed "*)
    echo "ran again in $folder"
    case " $ONCE " in *" $folder "*) exit 0 ;; esac
    exit 8 ;;
esac
echo "ran ctest in $folder"
echo "Total Test time (real) =   1.00 sec"
case " $FAIL " in *" $folder "*)
  mkdir -p Testing/Temporary
  echo "12:Some.Test" > Testing/Temporary/LastTestsFailed.log
  exit 8 ;;
esac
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

# name | what fails | the exit status | lines the output must hold | the folders whose failures pass when run again
cases=(
  "all pass||0|ran ctest in build-fuzz;ran ctest in build-asan;ran guard_stream_tests;ran integration_engine_tests;ran ctest in build;test: every pass passed"
  "ASan and plain fail|build-asan build|1|ran integration_core_host_session_tests;ran ctest in build;Total Test time (real) =   1.00 sec;test: failed in the ASan pass: Some.Test;test: failed in the plain pass: Some.Test;test: failed passes: ASan plain"
  "the first TSan program fails|platform_runtime_tests|1|ran guard_stream_tests;ran integration_core_host_session_tests;ran ctest in build;test: failed passes: TSan"
  "fuzz fails|build-fuzz|1|ran ctest in build-asan;ran ctest in build;test: failed passes: fuzz"
  "a test fails once in ASan|build-asan|0|ran again in build-asan;test: failed once in the ASan pass, passed alone: Some.Test;test: every pass passed|build-asan"
  "a TSan program fails|integration_engine_tests|1|test: failed in the TSan pass: integration_engine_tests;test: failed passes: TSan"
  "the ASan build fails|cmake:build-asan|1|test: the ASan build failed:;    FAILED: Tests/big.o;    c++: fatal error: Killed signal terminated program cc1plus;ran guard_stream_tests;ran ctest in build;test: failed passes: ASan"
  "a file out of format|Tests/odd.hpp|1|  Tests/odd.hpp;ran ctest in build-fuzz;ran ctest in build;test: failed passes: format"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name fail expected lines once <<<"$row"
  output=$(cd "$work" && PATH="$work/stub:$PATH" TOVEK_SKIP_INSTALL=1 CCACHE_DIR="$work/ccache" FAIL="$fail" ONCE="$once" \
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
