#!/usr/bin/env bash
# Builds the documentation site into build/docs against the installed package; warnings
# are errors. The pictures of the plotting guide are drawn during the build; every
# example of the user guide also runs in the test suite (tests/python/test_docs_examples.py).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# The test command has installed everything already.
[ -n "${VORSK_SETUP_DONE:-}" ] || bash scripts/setup.sh
# The console script keeps the source tree off sys.path, so the installed package is documented.
MPLBACKEND=Agg .venv/bin/sphinx-build -W --keep-going -q -b html docs build/docs
echo "documentation written to $root/build/docs/index.html"
