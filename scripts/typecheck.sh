#!/usr/bin/env bash
# Static type check of the package (settings in pyproject.toml, [tool.mypy]).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
.venv/bin/mypy vorsk
