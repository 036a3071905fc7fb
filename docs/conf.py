"""Sphinx configuration of vorsk's documentation site."""

from __future__ import annotations

import vorsk

project = "vorsk"
author = "the vorsk developers"
copyright = "the vorsk developers"
release = vorsk.__version__
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.mathjax",
    "numpydoc",
    "matplotlib.sphinxext.plot_directive",
]

exclude_patterns = ["_build"]
html_theme = "alabaster"
html_static_path: list[str] = []

# The class pages list their members through autodoc; numpydoc's member tables would
# need autosummary stubs.
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
autodoc_member_order = "bysource"
autodoc_typehints = "none"  # the numpydoc sections carry the types

# Pictures of the plotting guide are drawn when the site is built, from the same files
# that tests/python/test_docs_examples.py runs.
plot_include_source = True
plot_html_show_source_link = False
plot_html_show_formats = False
plot_formats = [("png", 90)]
plot_rcparams = {"figure.max_open_warning": 0}


def _native_docstrings(app: object, what: str, name: str, obj: object, options: object, lines: list[str]) -> None:
    """Show the plain-text docstrings of the compiled functions as they are written.

    ``vorsk.fit`` and ``vorsk.fit_additive`` come from the C++ extension with aligned
    plain-text tables, which reStructuredText would misread; a literal block keeps them.
    """
    if what == "function" and name in ("vorsk.fit", "vorsk.fit_additive") and lines:
        lines[:] = ["::", ""] + ["    " + line for line in lines]


def setup(app: object) -> None:
    app.connect("autodoc-process-docstring", _native_docstrings)  # type: ignore[attr-defined]

# Every documented public object has a docstring whose parameters match its signature.
numpydoc_validation_checks = {"GL08", "PR01", "PR02"}
# The compiled methods have no signature that inspect can read, so their documented
# parameters look unknown; pybind11 opens their docstrings with the signature instead.
numpydoc_validation_overrides = {"PR02": [r"\(self: vorsk\._engine\.FittedModel"]}
# The compiled vorsk.fit, vorsk.fit_additive and vorsk.FittedGam keep their own
# plain-text docstrings (shown as literal blocks above).
numpydoc_validation_exclude = {r"\._", r"^vorsk\._", r"^vorsk\.FittedGam\b", r"^vorsk\.fit$", r"^vorsk\.fit_additive$"}
