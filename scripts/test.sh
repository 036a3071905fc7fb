#!/usr/bin/env bash
# The whole test suite: C++ tests (optimised, then under AddressSanitizer and
# UndefinedBehaviorSanitizer, with the Python cases of strided input and interruption
# against the same sanitizer build of the extension), a bounded fuzz run of the frame
# loaders, the Python tests against the installed package, the type check and the
# documentation build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
started=$SECONDS
last=$SECONDS
# Prints how long the step before took, then the next step's title.
step() {
  echo "   ($((SECONDS - last)) s)"
  last=$SECONDS
  echo "== $1"
}
echo "== Set-up"
bash scripts/setup.sh
export VORSK_SETUP_DONE=1

jobs="$(nproc 2>/dev/null || echo 2)"

step "C++ tests"
cmake -S . -B build/cpp -G Ninja -DVORSK_BUILD_PYTHON=OFF -DVORSK_BUILD_TESTS=ON \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/cpp -j "$jobs"
ctest --test-dir build/cpp --output-on-failure -j "$jobs"

step "C++ and Python tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# One instrumented build serves both: the extension for the Python cases and the
# GoogleTest executables (build/sanitize).
bash scripts/sanitized_python.sh
ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

step "Fuzzing the frame loaders"
bash scripts/fuzz.sh 60

step "Python tests"
# The console script keeps the source tree off sys.path, so the installed package is tested.
.venv/bin/pytest tests/python -q -p no:cacheprovider

step "Type check"
bash scripts/typecheck.sh

step "Documentation"
bash scripts/docs.sh
echo "   ($((SECONDS - last)) s)"
echo "== All tests passed in $((SECONDS - started)) s"
