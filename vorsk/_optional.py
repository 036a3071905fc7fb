"""Lazy imports of the optional dependencies (pandas, polars, matplotlib, scikit-learn)."""

from __future__ import annotations

import importlib
from types import ModuleType


def import_optional(module_name: str, purpose: str, extra: str = "all") -> ModuleType:
    """Import an optional dependency, or fail with the install command.

    Parameters
    ----------
    module_name : str
        The module to import, e.g. ``"matplotlib.pyplot"``.
    purpose : str
        What needs it, for the message (e.g. ``"plotting"``).
    extra : str
        The extra of vorsk that installs it.

    Returns
    -------
    types.ModuleType
        The imported module.

    Raises
    ------
    ImportError
        If the module cannot be imported; the message names ``pip install 'vorsk[EXTRA]'``.
    """
    try:
        return importlib.import_module(module_name)
    except ImportError as exc:
        top = module_name.split(".")[0]
        raise ImportError(
            f"{purpose} needs the optional dependency {top!r}, which could not be imported; "
            f"install it with: pip install 'vorsk[{extra}]'"
        ) from exc
