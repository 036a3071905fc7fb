#!/usr/bin/env bash
# Builds the extension and the C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer
# (build/sanitize), installs the extension into its own virtual environment
# (.venv-sanitize) and runs the Python cases that read the caller's
# arrays in every stride layout against it. Any sanitizer report fails the run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

venv=.venv-sanitize
python="${PYTHON:-python3}"
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check "numpy>=1.22" "pytest>=7"
# The build also holds the instrumented GoogleTest executables (ctest --test-dir build/sanitize).
"$venv/bin/python" -m pip install -q --disable-pip-version-check . \
  -C build-dir=build/sanitize -C cmake.build-type=Debug -C "cmake.define.CMAKE_CXX_FLAGS_DEBUG=-g1 -O1" \
  -C cmake.define.VORSK_SANITIZE=ON -C cmake.define.VORSK_BUILD_TESTS=ON

# The interpreter is not instrumented, so the runtime must be loaded first; the
# interpreter's own allocations are never freed at exit, so leaks are not checked.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_string_checks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
"$venv/bin/pytest" tests/python/test_hostile.py tests/python/test_interrupts.py -q -p no:cacheprovider \
  -k "strides or ctrl_c"
