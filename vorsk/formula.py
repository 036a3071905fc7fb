"""The formula language of ``vorsk.gam``: ``"y ~ s(age, k=12) + te(lat, lon) + plan"``.

Each term of a formula is a description handed to the core's basis builders (a spline,
a tensor product, a random effect, ...), not an expression to be evaluated into columns
of a model matrix, which is what the general-purpose formula libraries do. So the
right-hand side is parsed as a Python expression with :mod:`ast` and walked: the grammar
is exactly the small set of calls below, and every error can point at the term it is in.

Grammar::

    formula  := response "~" term ("+" term)* ["-" 1 | "+" 0]
    response := name | fn(name)                      fn in log, exp, sqrt, log1p
    term     := name                                 linear if numeric, factor if categorical
              | s(name, k=10, bs="cr" | "cr_stable" | "ps", by=name, id=None)
              | s(name, name, k=10, bs="fs")                 a curve per level of a factor
              | s(name, name[, name], k=10)                  thin-plate spline, also bs="tp"
              | cc(name, k=10, start=None, period=None, by=name, id=None)
              | te(name, name, k=(5, 5) or int, by=name, id=None)
              | ti(name, name, k=(5, 5) or int)
              | re(name)
              | C(name) | factor(name)               a factor, also of a numeric column
              | offset(name | fn(name))             several offsets are added
              | a:b | a*b                         interactions of columns; a*b is a + b + a:b

``-1`` (or ``+0``, ``0 +``, ``-1 +``) drops the intercept; a factor of the formula then
takes its place with a coefficient for each of its levels; ``+1`` keeps it, as without.
"""

from __future__ import annotations

import ast
from dataclasses import dataclass, field
from typing import Any, Callable, Iterator, Optional, Union

import numpy as np

__all__ = ["FormulaError", "ParsedFormula", "TermSpec", "VariableExpr", "parse_formula", "TRANSFORMS"]

#: The functions a response or an offset may apply to its column.
TRANSFORMS: dict[str, Callable[[np.ndarray], np.ndarray]] = {
    "log": np.log,
    "exp": np.exp,
    "sqrt": np.sqrt,
    "log1p": np.log1p,
}

# Keyword arguments of each term function with their defaults.
_ARGUMENTS: dict[str, dict[str, Any]] = {
    "s": {"k": 10, "bs": "cr", "by": None, "id": None},
    "cc": {"k": 10, "start": None, "period": None, "by": None, "id": None},
    "te": {"k": (5, 5), "by": None, "id": None},
    "ti": {"k": (5, 5)},
    "re": {},
    "C": {},
    "factor": {},
    "offset": {},
}
_N_VARIABLES = {"s": 1, "cc": 1, "te": 2, "ti": 2, "re": 1, "C": 1, "factor": 1, "offset": 1}


class FormulaError(ValueError):
    """A formula that cannot be read, or a term that does not fit the data.

    The message names the offending term and draws a caret line under it in the formula.

    Parameters
    ----------
    message : str
        What is wrong.
    formula : str
        The formula.
    term : str or None
        The text of the offending term as written, or None when the whole formula is at
        fault (for example a missing ``~``).
    position : int
        Offset of the offending text in the formula (0-based).
    length : int
        Length of the offending text (the carets drawn).
    """

    def __init__(self, message: str, formula: str, term: Optional[str] = None, position: int = 0, length: int = 1) -> None:
        self.reason = message
        self.formula = formula
        self.term = term
        self.position = max(0, min(position, len(formula)))
        self.length = max(1, length)
        head = f"in term '{term}': {message}" if term is not None else message
        caret = " " * self.position + "^" * self.length
        super().__init__(f"{head}\n  {formula}\n  {caret}")


@dataclass(frozen=True)
class VariableExpr:
    """A column, possibly through one of :data:`TRANSFORMS`: ``exposure`` or ``log(exposure)``.

    Attributes
    ----------
    name : str
        The column.
    func : str or None
        The transform's name.
    """

    name: str
    func: Optional[str] = None

    @property
    def text(self) -> str:
        """The expression as text, e.g. ``"log(exposure)"``."""
        return self.name if self.func is None else f"{self.func}({self.name})"

    def evaluate(self, column: np.ndarray) -> np.ndarray:
        """Apply the transform to the column's values.

        Parameters
        ----------
        column : numpy.ndarray
            The column as float64.

        Returns
        -------
        numpy.ndarray
            The transformed values (NaN or inf where the transform is undefined).
        """
        if self.func is None:
            return column
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            return np.asarray(TRANSFORMS[self.func](column), dtype=np.float64)


@dataclass(frozen=True)
class TermSpec:
    """One right-hand-side term as written.

    Attributes
    ----------
    label : str
        Normalised name: ``"s(age)"``, ``"te(lat,lon)"``, ``"re(site)"``, ``"plan"``;
        ``"s(age):z"`` for a smooth by a variable.
    function : str
        ``"s"``, ``"cc"``, ``"te"``, ``"ti"``, ``"re"``, ``"C"``, ``"factor"`` or ``""`` for a bare name.
    variables : tuple of str
        The columns the term reads.
    options : dict
        Keyword arguments with their defaults filled in.
    text : str
        The term as written, for messages.
    position : int
        Offset of ``text`` in the formula.
    """

    label: str
    function: str
    variables: tuple[str, ...]
    options: dict[str, Any] = field(default_factory=dict, compare=False)
    text: str = ""
    position: int = 0


@dataclass(frozen=True)
class ParsedFormula:
    """A parsed formula: the response, the terms in order and the offsets.

    Attributes
    ----------
    formula : str
        The formula as given.
    response : VariableExpr
        The left-hand side.
    terms : tuple of TermSpec
        The right-hand-side terms in order, offsets excluded.
    offsets : tuple of VariableExpr
        The ``offset(...)`` expressions in order; the model's offset is their sum.
    intercept : bool
        False when the formula drops the intercept (``-1`` or ``+0``).
    dropped : TermSpec, optional
        The ``-1`` or ``0`` that dropped it, for messages.
    """

    formula: str
    response: VariableExpr
    terms: tuple[TermSpec, ...]
    offsets: tuple[VariableExpr, ...] = ()
    intercept: bool = True
    dropped: Optional[TermSpec] = None

    @property
    def offset(self) -> Optional[VariableExpr]:
        """The first ``offset(...)`` expression, or None without one."""
        return self.offsets[0] if self.offsets else None

    def error(self, term: TermSpec, message: str) -> FormulaError:
        """A :class:`FormulaError` pointing at ``term``.

        Parameters
        ----------
        term : TermSpec
            The offending term.
        message : str
            What is wrong with it.

        Returns
        -------
        FormulaError
        """
        return FormulaError(message, self.formula, term.text, term.position, len(term.text))


def _char_offset(line: str, byte_offset: int) -> int:
    # ast reports UTF-8 byte offsets; the caret needs character offsets.
    return len(line.encode("utf-8")[:byte_offset].decode("utf-8", errors="ignore"))


def _top_level(text: str) -> Iterator[tuple[int, str]]:
    """The characters outside brackets and strings, with their positions."""
    depth, quote = 0, ""
    for i, ch in enumerate(text):
        if quote:
            quote = "" if ch == quote else quote
        elif ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif depth == 0:
            yield i, ch


def _colons_as_operator(text: str) -> str:
    """``a:b`` as ``a%b``, which Python reads (one character for one, so positions hold);
    colons inside brackets or strings are left alone."""
    out = list(text)
    for i, ch in _top_level(text):
        if ch == ":":
            out[i] = "%"
    return "".join(out)


class _Side:
    """One side of the formula, parsed inside parentheses so that leading blanks are legal."""

    def __init__(self, formula: str, start: int, end: int) -> None:
        self.formula = formula
        self.start = start
        text = formula[start:end].replace("\n", " ").replace("\r", " ").replace("\t", " ")
        if "%" in text:
            raise FormulaError("'%' is not an operator of formulas", formula, None, start + text.index("%"))
        self.source = "(" + _colons_as_operator(text) + ")"
        try:
            self.tree = ast.parse(self.source, mode="eval").body
        except SyntaxError as exc:
            column = (exc.offset or 1) - 1
            raise FormulaError(f"cannot read the formula: {exc.msg}", formula, None, start + column - 1) from None

    def span(self, node: ast.AST) -> tuple[str, int]:
        first = _char_offset(self.source, getattr(node, "col_offset", 0))
        last = _char_offset(self.source, getattr(node, "end_col_offset", None) or len(self.source.encode()))
        return self.source[first:last].replace("%", ":"), self.start + first - 1

    def error(self, node: ast.AST, message: str, term: Optional[ast.AST] = None) -> FormulaError:
        # The message names the whole term; the caret marks the offending part of it.
        term_text, _ = self.span(term if term is not None else node)
        text, position = self.span(node)
        return FormulaError(message, self.formula, term_text, position, len(text))


def _variable_expr(side: _Side, node: ast.AST, term: ast.AST, what: str) -> VariableExpr:
    if isinstance(node, ast.Name):
        return VariableExpr(node.id)
    if (
        isinstance(node, ast.Call)
        and isinstance(node.func, ast.Name)
        and node.func.id in TRANSFORMS
        and len(node.args) == 1
        and not node.keywords
        and isinstance(node.args[0], ast.Name)
    ):
        return VariableExpr(node.args[0].id, node.func.id)
    raise side.error(node, f"{what} must be a column name or one of {', '.join(f'{f}(name)' for f in TRANSFORMS)}", term)


def _literal(side: _Side, node: ast.AST, term: ast.AST, name: str) -> Any:
    try:
        return ast.literal_eval(node)
    except (ValueError, SyntaxError):
        raise side.error(node, f"argument '{name}' must be a literal (a number, string or tuple)", term) from None


def _check_option(function: str, name: str, value: Any) -> Optional[str]:
    """Why an option's value is wrong, or None."""

    def is_int(v: Any) -> bool:
        return isinstance(v, int) and not isinstance(v, bool)

    if name == "k" and function in ("te", "ti"):
        if is_int(value) or (isinstance(value, tuple) and len(value) == 2 and all(is_int(v) for v in value)):
            return None
        return f"k of {function}() must be an int or a pair of ints; got {value!r}"
    if name == "k":
        return None if is_int(value) else f"k of {function}() must be an int; got {value!r}"
    if name == "bs":
        return None if value in ("cr", "cr_stable", "ps", "fs", "tp") else (
            f"bs of s() must be 'cr', 'cr_stable', 'ps', 'tp' or 'fs'; got {value!r}")
    if name == "id":
        ok = isinstance(value, str) or (isinstance(value, int) and not isinstance(value, bool))
        return None if ok else f"id of {function}() must be a string or an int; got {value!r}"
    if name in ("start", "period"):
        ok = value is None or (isinstance(value, (int, float)) and not isinstance(value, bool))
        return None if ok else f"{name} of cc() must be a number; got {value!r}"
    return None


def _interaction_names(side: _Side, node: ast.AST, term: ast.AST) -> list[str]:
    """The column names that ``a:b:c`` joins."""
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Mod):
        return _interaction_names(side, node.left, term) + _interaction_names(side, node.right, term)
    if isinstance(node, ast.Name):
        return [node.id]
    raise side.error(
        node, "':' and '*' join column names (parametric terms); a smooth varies with another variable through "
        "te() or ti()", term)


def _interaction(side: _Side, names: list[str], node: ast.AST) -> TermSpec:
    text, position = side.span(node)
    if len(set(names)) != len(names):
        raise side.error(node, "an interaction names a column twice")
    return TermSpec(":".join(names), ":", tuple(names), {}, text, position)


def _term(side: _Side, node: ast.AST) -> tuple[Optional[TermSpec], Optional[VariableExpr]]:
    """A term, or the offset's expression when the node is ``offset(...)``."""
    text, position = side.span(node)
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Mod):
        return _interaction(side, _interaction_names(side, node, node), node), None
    if isinstance(node, ast.Name):
        return TermSpec(node.id, "", (node.id,), {}, text, position), None
    if not (isinstance(node, ast.Call) and isinstance(node.func, ast.Name)):
        raise side.error(
            node, "a term must be a column name, an interaction a:b or a*b, or a call of s, cc, te, ti, re, C, factor "
            "or offset")
    function = node.func.id
    if function not in _ARGUMENTS:
        raise side.error(node, f"unknown function {function}(); functions: {', '.join(_ARGUMENTS)}")
    wanted = _N_VARIABLES[function]
    if function == "s" and len(node.args) in (2, 3):
        wanted = len(node.args)  # a tp surface, or s(x, g, bs="fs"): checked with the options below
    if len(node.args) != wanted or any(isinstance(a, ast.Starred) for a in node.args):
        noun = "column" if wanted == 1 else "columns"
        raise side.error(node, f"{function}() takes {wanted} {noun} as positional arguments; got {len(node.args)}")
    if function == "offset":
        if node.keywords:
            raise side.error(node, "offset() takes no keyword arguments")
        return None, _variable_expr(side, node.args[0], node, "the argument of offset()")
    variables = []
    for arg in node.args:
        if not isinstance(arg, ast.Name):
            raise side.error(arg, f"the arguments of {function}() must be column names", node)
        variables.append(arg.id)
    allowed = _ARGUMENTS[function]
    options = dict(allowed)
    for keyword in node.keywords:
        if keyword.arg is None or keyword.arg not in allowed:
            listed = ", ".join(allowed) if allowed else "none"
            name = "**" if keyword.arg is None else keyword.arg
            raise side.error(keyword, f"unknown argument '{name}' of {function}(); arguments: {listed}", node)
        if keyword.arg == "by":
            # A column, not a literal: its values multiply the smooth.
            if not isinstance(keyword.value, ast.Name):
                raise side.error(keyword, f"by of {function}() must be a column name", node)
            options["by"] = keyword.value.id
            continue
        value = _literal(side, keyword.value, node, keyword.arg)
        problem = _check_option(function, keyword.arg, value)
        if problem is not None:
            raise side.error(keyword, problem, node)
        options[keyword.arg] = value
    if function == "s" and options["bs"] == "fs" and len(variables) != 2:
        raise side.error(node, "s(x, g, bs='fs') takes a column and a factor")
    if function == "s" and len(variables) > 1 and options["bs"] not in ("cr", "tp", "fs"):
        raise side.error(node, f"bs='{options['bs']}' is a spline of one column; s() of several columns is a "
                         "thin-plate spline (bs='tp')")
    if options.get("bs") == "fs" and options.get("by") is not None:
        raise side.error(node, "an fs smooth takes no by-variable: its factor is its second column")
    label = f"{function}({','.join(variables)})"
    if options.get("by") is not None:
        label += f":{options['by']}"
    return TermSpec(label, function, tuple(variables), options, text, position), None


@dataclass(frozen=True)
class _Intercept:
    """A ``1`` (keep the intercept), or a ``-1`` or ``0`` (drop it), as written."""

    keep: bool
    spec: TermSpec


def _is_literal(node: ast.AST, value: int) -> bool:
    return isinstance(node, ast.Constant) and type(node.value) is int and node.value == value


def _intercept(side: _Side, node: ast.AST, keep: bool) -> _Intercept:
    text, position = side.span(node)
    return _Intercept(keep, TermSpec("1" if keep else "-1", "", (), {}, text, position))


def _summands(side: _Side, node: ast.AST) -> list[Union[ast.AST, TermSpec, _Intercept]]:
    """The terms of a sum, ``a*b`` expanded to ``a + b + a:b``; ``1``, ``0`` and ``-1`` as
    what they say of the intercept."""
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Add):
        return _summands(side, node.left) + _summands(side, node.right)
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Sub):
        if not _is_literal(node.right, 1):
            raise side.error(node.right, "'-' removes only the intercept ('-1'); leave the term out instead", node)
        return _summands(side, node.left) + [_intercept(side, node.right, False)]
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.USub) and _is_literal(node.operand, 1):
        return [_intercept(side, node, False)]
    if _is_literal(node, 0) or _is_literal(node, 1):
        return [_intercept(side, node, node.value == 1)]  # type: ignore[attr-defined]
    if isinstance(node, ast.Constant) and not isinstance(node.value, str):
        raise side.error(node, "a number in a formula is 1 (the intercept), 0 or -1 (no intercept)")
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Mult):
        factors: list[list[str]] = []
        for part in _products(node):
            factors.append(_interaction_names(side, part, node))
        out: list[Union[ast.AST, TermSpec, _Intercept]] = []
        # Every non-empty subset of the factors, lower orders first (a, b, a:b, ...).
        subsets = [[i for i in range(len(factors)) if mask >> i & 1] for mask in range(1, 1 << len(factors))]
        for subset in sorted(subsets, key=len):
            names = [name for i in subset for name in factors[i]]
            if len(set(names)) == len(names):
                out.append(_interaction(side, names, node) if len(names) > 1 else _bare(side, names[0], node))
        return out
    return [node]


def _products(node: ast.AST) -> list[ast.AST]:
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Mult):
        return _products(node.left) + _products(node.right)
    return [node]


def _bare(side: _Side, name: str, node: ast.AST) -> TermSpec:
    text, position = side.span(node)
    return TermSpec(name, "", (name,), {}, text, position)


def _tilde(formula: str) -> int:
    """Position of the ``~`` outside brackets and strings, or -1."""
    return next((i for i, ch in _top_level(formula) if ch == "~"), -1)


def parse_formula(formula: str) -> ParsedFormula:
    """Parse a formula into its response, terms and offset.

    Parameters
    ----------
    formula : str
        ``"response ~ term + term + ..."`` (see the module docstring for the terms).

    Returns
    -------
    ParsedFormula

    Raises
    ------
    FormulaError
        For a missing ``~``, a syntax error, an unknown function or argument, a bad
        argument value or a duplicate term; the message points at it.

    Examples
    --------
    >>> parsed = parse_formula("y ~ s(age, k=12) + te(lat, lon) + plan + offset(log(exposure))")
    >>> [t.label for t in parsed.terms], parsed.offset.text
    (['s(age)', 'te(lat,lon)', 'plan'], 'log(exposure)')
    """
    if not isinstance(formula, str):
        raise TypeError(f"formula must be a str; got {type(formula).__name__}")
    tilde = _tilde(formula)
    if tilde < 0:
        raise FormulaError("the formula has no '~' between the response and the terms", formula, None, len(formula))
    if not formula[:tilde].strip():
        raise FormulaError("the formula needs a response left of '~'", formula, None, tilde)
    if not formula[tilde + 1 :].strip():
        raise FormulaError("the formula needs at least one term right of '~'", formula, None, tilde + 1)
    left = _Side(formula, 0, tilde)
    response = _variable_expr(left, left.tree, left.tree, "the response")
    right = _Side(formula, tilde + 1, len(formula))
    terms: list[TermSpec] = []
    offsets: list[VariableExpr] = []
    seen: dict[str, TermSpec] = {}
    said: Optional[_Intercept] = None
    for node in _summands(right, right.tree):
        if isinstance(node, _Intercept):
            if said is not None and said.keep != node.keep:
                raise FormulaError("the formula both keeps (+1) and drops (-1 or +0) the intercept", formula,
                                   node.spec.text, node.spec.position, len(node.spec.text))
            said = node if said is None or not node.keep else said
            continue
        expanded = isinstance(node, TermSpec)
        term: Optional[TermSpec]
        off: Optional[VariableExpr]
        if isinstance(node, TermSpec):
            term, off = node, None
        else:
            term, off = _term(right, node)
        if off is not None:
            offsets.append(off)  # several are added together
            continue
        assert term is not None
        if term.label in seen:
            if expanded:
                continue  # a*b next to a: the expansion's a is the same term
            raise FormulaError(
                f"duplicate term {term.label} (first as '{seen[term.label].text}')", formula, term.text, term.position,
                len(term.text),
            )
        seen[term.label] = term
        terms.append(term)
    if not terms:
        raise FormulaError("the formula needs at least one term besides the offset", formula, None, tilde + 1)
    dropped = said.spec if said is not None and not said.keep else None
    return ParsedFormula(formula, response, tuple(terms), tuple(offsets), dropped is None, dropped)
