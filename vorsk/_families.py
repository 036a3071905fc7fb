"""The families as the compiled core describes them.

Every part of the package that needs to know something about a family (its names, its
response range, whether it estimates a scale, how its shape parameters are reported)
reads it here, from the one table the core generates from its family list.
"""

from __future__ import annotations

from dataclasses import dataclass
from functools import lru_cache
from typing import Any, Optional

import numpy as np

from . import _engine

__all__ = ["FamilyInfo", "all_families", "family_info", "family_route", "shape_values"]


@dataclass(frozen=True)
class FamilyInfo:
    """One family of the core.

    Attributes
    ----------
    names : tuple of str
        The primary name, then the aliases.
    route : str
        How it is fitted: "standard", "shape", "ordinal" or "quantile".
    link : str
        "identity", "log" or "logit".
    response : str
        The range of y it accepts: "any", "non-negative", "positive", "unit interval",
        "categories" or "finite".
    scale_estimated : bool
        Whether the fit estimates a dispersion reported as the scale.
    shape_names : tuple of str
        The reported names of its shape parameters.
    overdispersed : tuple of str
        For a family whose dispersion is fixed at 1, the families to suggest when the data
        vary more than it allows.
    """

    names: tuple[str, ...]
    route: str
    link: str
    response: str
    scale_estimated: bool
    shape_names: tuple[str, ...]
    overdispersed: tuple[str, ...]

    @property
    def name(self) -> str:
        """The primary name."""
        return self.names[0]


@lru_cache(maxsize=1)
def all_families() -> tuple[FamilyInfo, ...]:
    """Every family, in the order of the core's listings."""
    return tuple(
        FamilyInfo(
            names=tuple(d["names"]),
            route=str(d["route"]),
            link=str(d["link"]),
            response=str(d["response"]),
            scale_estimated=bool(d["scale_estimated"]),
            shape_names=tuple(d["shape_names"]),
            overdispersed=tuple(d["overdispersed"]),
        )
        for d in _engine.family_table()
    )


def family_info(name: Any) -> Optional[FamilyInfo]:
    """The family that `name` spells (any of its names), or None."""
    for info in all_families():
        if name in info.names:
            return info
    return None


def family_route(name: Any) -> Optional[str]:
    """The route of the family that `name` spells ("standard", "shape", "ordinal" or
    "quantile"), or None for a name of no family."""
    info = family_info(name)
    return info.route if info is not None else None


def shape_values(family: str, shape_params: Any) -> dict[str, Any]:
    """The reported values of a family's fitted shape parameters, by name."""
    coords = np.ascontiguousarray(shape_params, dtype=np.float64).reshape(-1)
    return dict(_engine.family_shape_values(family, coords))
