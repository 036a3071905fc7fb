"""Lazy imports of the optional dependencies, with one message when one is missing."""

from __future__ import annotations

import importlib
from types import ModuleType


def import_optional(module_name: str, purpose: str) -> ModuleType:
    """Import an optional dependency, or explain how to install it.

    Parameters
    ----------
    module_name : str
        The module to import, e.g. ``"pandas"``.
    purpose : str
        What needs it, for the message (e.g. ``"GamSummary.terms_frame"``).

    Returns
    -------
    types.ModuleType
        The imported module.

    Raises
    ------
    ImportError
        If the module is not installed; the message names it, the purpose and the extra
        that brings it.

    Examples
    --------
    >>> np = import_optional("numpy", "arrays")
    >>> np.__name__
    'numpy'
    """
    try:
        return importlib.import_module(module_name)
    except ModuleNotFoundError as exc:
        top = module_name.split(".")[0]
        if exc.name is not None and exc.name.split(".")[0] != top:
            raise  # a broken install of the module itself, not a missing one
        raise ImportError(
            f"{purpose} needs {top}, which is not installed; install it with `pip install {top}` "
            f"or all of vorsk's optional dependencies with `pip install 'vorsk[all]'`"
        ) from exc
