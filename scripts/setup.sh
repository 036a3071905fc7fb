#!/usr/bin/env bash
# Installs the system packages, creates .venv and builds and installs vorsk into it with
# every optional dependency (the "all" extra) and the test, docs and type-check tools.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

packages=(g++ cmake ninja-build python3-venv libopenblas-dev libopenblas-serial-dev
          liblapacke-dev libeigen3-dev nlohmann-json3-dev libgtest-dev)
# shellcheck source=scripts/ensure_packages.sh
source "$root/scripts/ensure_packages.sh"
ensure_packages "${packages[@]}"

python="${PYTHON:-python3}"
if [ ! -x .venv/bin/python ]; then
  "$python" -m venv .venv
fi
# The install is skipped when the sources it is built from and the interpreter are
# those of the last install (the demo and the test command both call this script).
stamp=.venv/.vorsk-installed
sources="$( { "$python" --version 2>&1; git ls-files -s -- src bindings vorsk CMakeLists.txt pyproject.toml 2>/dev/null;
             git diff HEAD -- src bindings vorsk CMakeLists.txt pyproject.toml 2>/dev/null;
             git ls-files -o --exclude-standard -z -- src bindings vorsk 2>/dev/null | xargs -0 -r sha256sum; } | sha256sum | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$sources" ] && git rev-parse --git-dir >/dev/null 2>&1; then
  echo "vorsk is installed from these sources already (.venv)"
else
  rm -f "$stamp"
  .venv/bin/python -m pip install -q --disable-pip-version-check "numpy>=1.22" "pytest>=7"
  .venv/bin/python -m pip install -q --disable-pip-version-check ".[all,test,docs,typecheck]"
  echo "$sources" > "$stamp"
fi
