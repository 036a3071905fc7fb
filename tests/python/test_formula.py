"""The formula grammar of vorsk.gam and the tail probabilities of its summary table."""

import math

import pytest

from vorsk._summary import incomplete_beta, normal_two_sided, t_two_sided
from vorsk.formula import FormulaError, parse_formula

FULL = (
    "y ~ s(age, k=12) + s(dose, bs='cr_stable', by=plan, id='d') + te(lat, lon, k=(5, 5)) + cc(month, period=12) "
    "+ re(site) + plan + C(rooms) + offset(log(exposure))"
)


def test_a_full_formula_gives_every_term_with_its_options():
    parsed = parse_formula(FULL)
    got = [(t.label, t.function, t.variables, t.options) for t in parsed.terms]
    assert got == [
        ("s(age)", "s", ("age",), {"k": 12, "bs": "cr", "by": None, "id": None}),
        ("s(dose):plan", "s", ("dose",), {"k": 10, "bs": "cr_stable", "by": "plan", "id": "d"}),
        ("te(lat,lon)", "te", ("lat", "lon"), {"k": (5, 5), "by": None, "id": None}),
        ("cc(month)", "cc", ("month",), {"k": 10, "start": None, "period": 12, "by": None, "id": None}),
        ("re(site)", "re", ("site",), {}),
        ("plan", "", ("plan",), {}),
        ("C(rooms)", "C", ("rooms",), {}),
    ]
    assert (parsed.response.text, parsed.offset.text) == ("y", "log(exposure)")
    for term in parsed.terms:  # positions point at the text as written
        assert FULL[term.position : term.position + len(term.text)] == term.text


@pytest.mark.parametrize(
    "formula, intercept, dropped",
    [("y ~ f - 1", False, "1"), ("y ~ 0 + f + s(x)", False, "0"), ("y ~ -1 + f", False, "-1"),
     ("y ~ f + s(x) + 0", False, "0"), ("y ~ 1 + f", True, None), ("y ~ f", True, None)],
)
def test_the_intercept_is_dropped_by_minus_one_or_plus_zero(formula, intercept, dropped):
    parsed = parse_formula(formula)
    assert parsed.intercept == intercept and "1" not in [t.label for t in parsed.terms]
    assert (parsed.dropped.text if parsed.dropped else None) == dropped
    if dropped:
        assert formula[parsed.dropped.position :].startswith(dropped)


@pytest.mark.parametrize(
    "formula, response, labels, offset",
    [
        ("log(y)~x", "log(y)", ["x"], None),
        ("  y ~\n   s(x)\n + offset(w)", "y", ["s(x)"], "w"),
        ("y ~ te(a, b, k=4) + factor(g)", "y", ["te(a,b)", "factor(g)"], None),
        ("ä ~ s(größe) + offset(sqrt(t))", "ä", ["s(größe)"], "sqrt(t)"),
        ("y ~ offset(log(a)) + x + offset(b)", "y", ["x"], "log(a)+b"),
        ("y ~ a*b + s(x) + c:d:e", "y", ["a", "b", "a:b", "s(x)", "c:d:e"], None),
        ("y ~ a + a*b*c", "y", ["a", "b", "c", "a:b", "a:c", "b:c", "a:b:c"], None),
    ],
)
def test_spacing_newlines_unicode_and_transforms(formula, response, labels, offset):
    parsed = parse_formula(formula)
    assert parsed.response.text == response
    assert [t.label for t in parsed.terms] == labels
    assert ("+".join(o.text for o in parsed.offsets) or None) == offset
    assert parsed.offset == (parsed.offsets[0] if parsed.offsets else None)
    for term in parsed.terms:
        assert formula[term.position : term.position + len(term.text)] == term.text


@pytest.mark.parametrize(
    "formula, term, message, marked",
    [
        ("y ~ s(age, kk=3) + x", "s(age, kk=3)", "unknown argument 'kk' of s(); arguments: k, bs", "kk=3"),
        ("y ~ g(x)", "g(x)", "unknown function g()", "g(x)"),
        ("y ~ s(x) + s(x, k=4)", "s(x, k=4)", "duplicate term s(x)", "s(x, k=4)"),
        ("y ~ s(x, k='a')", "s(x, k='a')", "k of s() must be an int", "k='a'"),
        ("y ~ s(x, bs='gp')", "s(x, bs='gp')", "bs of s() must be 'cr', 'cr_stable', 'ps', 'tp' or 'fs'", "bs='gp'"),
        ("y ~ te(a, k=(5, 5))", "te(a, k=(5, 5))", "te() takes 2 columns", "te(a, k=(5, 5))"),
        ("y ~ s(a) + ti(a)", "ti(a)", "ti() takes 2 columns", "ti(a)"),
        ("y ~ s(x):f", "s(x):f", "':' and '*' join column names", "s(x)"),
        ("y ~ s(x) * f", "s(x) * f", "':' and '*' join column names", "s(x)"),
        ("y ~ a:b:a", "a:b:a", "names a column twice", "a:b:a"),
        ("y ~ x - z", "x - z", "'-' removes only the intercept", "z"),
        ("y ~ x + 2", "2", "a number in a formula is 1 (the intercept), 0 or -1", "2"),
        ("y ~ 1 + x - 1", "1", "both keeps (+1) and drops (-1 or +0) the intercept", "1"),
        ("y ~ s(a + b)", "s(a + b)", "must be column names", "a + b"),
        ("y ~ x / z", "x / z", "a term must be a column name, an interaction", "x / z"),
        ("y ~ s(x, k=n)", "s(x, k=n)", "must be a literal", "n"),
        ("y ~ offset(a * 2) + x", "offset(a * 2)", "argument of offset() must be a column name", "a * 2"),
        ("y ~ re(g, k=3)", "re(g, k=3)", "arguments: none", "k=3"),
    ],
)
def test_errors_name_the_term_and_mark_it(formula, term, message, marked):
    with pytest.raises(FormulaError) as info:
        parse_formula(formula)
    error = info.value
    assert error.term == term and message in str(error)
    assert formula[error.position : error.position + error.length] == marked
    caret_line = str(error).splitlines()[-1]
    assert caret_line == "  " + " " * error.position + "^" * len(marked)


@pytest.mark.parametrize(
    "formula, message",
    [
        ("y s(x)", "no '~'"),
        (" ~ s(x)", "needs a response"),
        ("y ~ ", "at least one term"),
        ("y ~ offset(w)", "besides the offset"),
        ("y ~ s(x", "cannot read the formula"),
        ("y + z ~ x", "the response must be a column name"),
    ],
)
def test_errors_of_the_whole_formula(formula, message):
    with pytest.raises(FormulaError) as info:
        parse_formula(formula)
    assert message in str(info.value)
    assert isinstance(info.value, ValueError)


# Two-sided t tail probabilities from printed tables (critical values at 5 %, 1 %) and
# closed forms: df = 1 is the Cauchy, P(|T| > t) = 1 - 2·atan(t)/π; df = 2 gives
# 1 - t/√(2 + t²).
@pytest.mark.parametrize(
    "t, df, expected",
    [
        (2.228138851986273, 10, 0.05),
        (2.845339709777, 20, 0.01),
        (12.706204736174694, 1, 0.05),
        (3.0, 1, 1 - 2 * math.atan(3.0) / math.pi),
        (0.5, 2, 1 - 0.5 / math.sqrt(2.25)),
        (40.0, 2, 1 - 40.0 / math.sqrt(1602.0)),
        (0.0, 7.5, 1.0),
        (1.959963984540054, 1000, 0.05),
    ],
)
def test_t_tail_probabilities(t, df, expected):
    assert t_two_sided(t, df) == pytest.approx(expected, rel=1e-9)
    assert t_two_sided(-t, df) == t_two_sided(t, df)


def test_incomplete_beta_against_closed_forms_and_the_normal_tail():
    # I_x(a, 1) = x^a and I_x(1, b) = 1 - (1 - x)^b; far in the tail the small value keeps
    # its relative accuracy.
    for x in (1e-8, 0.1, 0.5, 0.93):
        assert incomplete_beta(2.5, 1.0, x) == pytest.approx(x**2.5, rel=1e-12)
        assert incomplete_beta(1.0, 3.5, x) == pytest.approx(1 - (1 - x) ** 3.5, rel=1e-12)
    assert normal_two_sided(1.959963984540054) == pytest.approx(0.05, rel=1e-12)
    assert normal_two_sided(10.0) == pytest.approx(1.523970604832105e-23, rel=1e-9)
