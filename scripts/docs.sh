#!/usr/bin/env bash
# Builds the documentation site into build/docs (warnings are errors) against the
# installed package, after running every example of the user guide.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
.venv/bin/python -m pip install -q --disable-pip-version-check "sphinx>=7" "numpydoc>=1.6" "pandas>=1.5" "scikit-learn>=1.2"

echo "== Examples of the user guide"
# The console script keeps the source tree off sys.path, so the installed package runs them.
.venv/bin/pytest tests/python/test_docs_examples.py -q -p no:cacheprovider

echo "== HTML"
.venv/bin/sphinx-build -W --keep-going -b html docs build/docs
echo "documentation written to $root/build/docs/index.html"
