"""What a fit shows while it runs: a tqdm bar, a plain line, nothing, or the caller's callable."""

from __future__ import annotations

import importlib
import math
import sys
import time
from typing import Any, Callable, NamedTuple, Optional, Union


class FitProgress(NamedTuple):
    """The figures of one step of a fit, as a progress callable receives them.

    Parameters
    ----------
    stage : str
        ``"outer step"`` (the exact method's smoothing-parameter search), ``"pass"`` (a
        pass over the rows of the fast method) or ``"set-up pass"`` (one of the two reads
        of data in chunks that set the basis up, before the passes).
    step : int
        The number of the step, from 1.
    deviance : float
        The deviance at the step (NaN where the family's search does not note it).
    edf : float
        The total effective degrees of freedom at the step (NaN where not noted).
    elapsed : float
        Seconds since the fit started.
    """

    stage: str
    step: int
    deviance: float
    edf: float
    elapsed: float


ProgressArg = Union[None, bool, Callable[[FitProgress], Any]]

# A fit shorter than this shows nothing by default.
_DELAY_S = 1.0


def _figure(value: float, digits: int) -> str:
    return "-" if math.isnan(value) else f"{value:.{digits}g}"


class _Display:
    """Shows the steps of a fit once it has run for ``delay`` seconds: through tqdm when it
    is installed, as one plain line per step on stderr otherwise."""

    def __init__(self, delay: float) -> None:
        self._start = time.monotonic()
        self._delay = delay
        self._bar: Any = None
        self._shown = False
        self._tqdm: Any = None
        self._stage = ""

    def __call__(self, stage: str, step: int, deviance: float, edf: float) -> None:
        elapsed = time.monotonic() - self._start
        if not self._shown and elapsed < self._delay:
            return
        if not self._shown:
            # Imported only by a fit that shows itself, so that short fits never pay for it.
            try:
                self._tqdm = importlib.import_module("tqdm.auto").tqdm
            except ImportError:
                self._tqdm = None
        self._shown = True
        if self._tqdm is not None:
            if self._bar is not None and stage != self._stage:
                self._bar.close()  # a new stage counts its own steps
                self._bar = None
            self._stage = stage
            if self._bar is None:
                self._bar = self._tqdm(desc="vorsk fit", unit=" " + stage, initial=step - 1, leave=False)
            self._bar.update(1)
            self._bar.set_postfix(deviance=_figure(deviance, 8), edf=_figure(edf, 4), refresh=True)
            return
        print(
            f"vorsk: {stage} {step}   deviance {_figure(deviance, 8)}   edf {_figure(edf, 4)}   {elapsed:.1f} s",
            file=sys.stderr,
            flush=True,
        )

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()


class _Forward:
    """Hands each step to the caller's callable as a :class:`FitProgress`."""

    def __init__(self, target: Callable[[FitProgress], Any]) -> None:
        self._start = time.monotonic()
        self._target = target

    def __call__(self, stage: str, step: int, deviance: float, edf: float) -> None:
        self._target(FitProgress(stage, int(step), float(deviance), float(edf), time.monotonic() - self._start))

    def close(self) -> None:
        pass


def progress_reporter(progress: ProgressArg) -> Optional[Union[_Display, _Forward]]:
    """The reporter of a fit for its ``progress`` argument (None when silenced).

    ``None`` shows fits that run longer than about a second, ``True`` shows every fit,
    ``False`` none, and a callable receives a :class:`FitProgress` at every step.
    """
    if progress is False:
        return None
    if progress is None or progress is True:
        return _Display(0.0 if progress is True else _DELAY_S)
    if callable(progress):
        return _Forward(progress)
    raise TypeError(f"progress must be None, True, False or a callable; got {type(progress).__name__}")
