#!/usr/bin/env bash
# Memory checks of the whole test suite, by hand or from CI:
#   tools/check-memory.sh valgrind      # memcheck: no error, no leak in this library
#   tools/check-memory.sh sanitizers    # AddressSanitizer + UndefinedBehaviorSanitizer build
# Run from the repository root. Each builds its own copy of the package in a
# temporary library; nothing installed is touched.
set -euo pipefail
mode=${1:?usage: tools/check-memory.sh valgrind|sanitizers}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lib" "$work/src"
# a copy without the object files of another build
cp -r "$root/DESCRIPTION" "$root/NAMESPACE" "$root/R" "$root/src" "$root/man" "$work/src/"
rm -f "$work/src/src/"*.o "$work/src/src/"*.so
cd "$root"

case "$mode" in
valgrind)
  R CMD INSTALL --no-test-load -l "$work/lib" "$work/src" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; exit 1; }
  # The fuzz child runs under valgrind too (trace-children), with fewer rounds;
  # gctorture under valgrind would take hours and checks nothing valgrind adds,
  # and valgrind cannot run inside an address-space limit.
  set +e
  BROLVANE_FUZZ_ROUNDS=400 BROLVANE_SKIP_GCTORTURE=1 BROLVANE_SKIP_ULIMIT=1 BROLVANE_SKIP_INTERRUPT=1 R_LIBS="$work/lib" \
    R -d "valgrind --tool=memcheck --leak-check=full --trace-children=yes --log-file=$work/vg.%p.log" \
      --vanilla --no-echo -f tools/run-tests.R
  status=$?
  set -e
  [ "$status" -eq 0 ] || { echo "the test suite failed under valgrind"; exit 1; }
  bad=0
  # Only R's own processes count: the shell tools that R starts are not ours.
  logs=$(grep -l -E '^==[0-9]+== Command: .*/exec/R' "$work"/vg.*.log 2>/dev/null || true)
  [ -n "$logs" ] || { echo "valgrind left no log of an R process to judge"; exit 1; }
  for log in $logs; do
    if ! grep -q -E 'ERROR SUMMARY: 0 errors' "$log"; then
      echo "valgrind found errors:"; cat "$log"; bad=1
    fi
    leaks=$(awk 'BEGIN { RS = "" } /lost in loss record/ && /Brolvane|qr_bias|dup_rows|init\.cpp/' "$log")
    if [ -n "$leaks" ]; then
      echo "valgrind found leaks in this library:"; echo "$leaks"; bad=1
    fi
    grep -h -E 'ERROR SUMMARY|definitely lost:' "$log"
  done
  exit "$bad"
  ;;
sanitizers)
  san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  cat >"$work/Makevars" <<MK
CXXFLAGS = -g -O1 $san
CXX11FLAGS = -g -O1 $san
CXX14FLAGS = -g -O1 $san
CXX17FLAGS = -g -O1 $san
LDFLAGS = $san
MK
  R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --no-test-load -l "$work/lib" "$work/src" \
    >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
  grep -q -- '-fsanitize=address' "$work/install.log" || { echo "not built with the sanitizers"; exit 1; }
  # R itself is not instrumented: preload the runtimes, and leave R's own
  # allocations out of leak detection.
  # the runtimes of the compiler that built the package
  cc=$(R CMD config CXX | awk '{print $1}')
  asan=$("$cc" -print-file-name=libasan.so)
  ubsan=$("$cc" -print-file-name=libubsan.so)
  [ -f "$asan" ] && [ -f "$ubsan" ] || { echo "no libasan/libubsan for $cc"; exit 1; }
  export LD_PRELOAD="$asan $ubsan"
  export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # ASan's shadow memory does not fit in an address-space limit
  export BROLVANE_SKIP_ULIMIT=1
  set +e
  R_LIBS="$work/lib" Rscript tools/run-tests.R 2>&1 | tee "$work/san.log"
  status=${PIPESTATUS[0]}
  set -e
  if grep -q -E 'ERROR: AddressSanitizer|runtime error:|UndefinedBehaviorSanitizer' "$work/san.log"; then
    echo "the sanitizers reported a fault"; exit 1
  fi
  [ "$status" -eq 0 ] || { echo "the test suite failed under the sanitizers"; exit 1; }
  ;;
*)
  echo "usage: tools/check-memory.sh valgrind|sanitizers" >&2; exit 2
  ;;
esac
