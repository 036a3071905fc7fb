"""Penalised generalised additive models with automatic smoothing selection."""

try:
    from ._vorsk_native import FittedGam, fit, fit_additive
except ModuleNotFoundError as exc:  # pragma: no cover - only without a build
    raise ImportError(
        "vorsk's compiled core (vorsk._vorsk_native) could not be imported; "
        "build and install the package with `pip install .` (see README.md)"
    ) from exc

from ._progress import FitProgress  # noqa: E402
from .model import FittedModel, fit_model  # noqa: E402
from .ordinal import ocat_cutpoints, ocat_probabilities  # noqa: E402
from .gam import GamModel, gam, load  # noqa: E402
from .plotting import plot_diagnostics, plot_effects  # noqa: E402
from ._compare import Comparison, compare  # noqa: E402

__all__ = ["FittedGam", "FittedModel", "fit", "fit_additive", "fit_model", "ocat_cutpoints", "ocat_probabilities"]
__all__ += ["plot_diagnostics", "plot_effects"]
__all__ += ["GamModel", "gam", "load", "FitProgress", "Comparison", "compare"]
__version__ = "0.1.0"
