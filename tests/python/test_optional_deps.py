"""vorsk without its optional dependencies: the core imports and fits, and what needs
pandas, polars, matplotlib or scikit-learn fails with an ImportError naming the extra."""

import subprocess
import sys
import textwrap


# Run in a fresh interpreter whose import system refuses the optional packages (and
# scipy, which none of vorsk may need), as on a machine with NumPy alone.
SCRIPT = textwrap.dedent(
    """
    import sys

    BLOCKED = ("pandas", "polars", "matplotlib", "sklearn", "scipy")

    class Block:
        def find_spec(self, name, path=None, target=None):
            if name.split(".")[0] in BLOCKED:
                raise ModuleNotFoundError(f"No module named {name!r} (blocked)", name=name)
            return None

    sys.meta_path.insert(0, Block())

    import numpy as np
    import vorsk

    rng = np.random.default_rng(0)
    x = rng.uniform(size=(200, 2))
    y = np.sin(2 * np.pi * x[:, 0]) + x[:, 1] + rng.normal(0.0, 0.3, 200)
    single = vorsk.fit("gaussian", x[:, :1], y, k=8)
    general = vorsk.fit_model("gaussian", x, y, [(0, "cr", 8), (1, "linear")])
    assert np.isfinite(single.predict(x[:5, :1])).all()
    assert np.isfinite(general.predict_response(x[:5])).all()

    def needs_the_extra(action):
        try:
            action()
        except ImportError as exc:
            assert "vorsk[all]" in str(exc), str(exc)
            return
        raise AssertionError("no ImportError")

    needs_the_extra(lambda: __import__("vorsk.sklearn"))
    if hasattr(vorsk, "plot_effects") and hasattr(vorsk, "gam"):
        model = vorsk.gam("y ~ s(x, k=8)", {"x": x[:, 0], "y": y})
        needs_the_extra(lambda: vorsk.plot_effects(model))
        print("plot_effects checked")
    print("ok", sorted(m for m in sys.modules if m.split(".")[0] in BLOCKED))
    """
)


def test_core_works_and_extras_name_the_install_command(tmp_path):
    # Started outside the source tree, the child imports vorsk as this process does (the
    # installed package, or the tree on PYTHONPATH).
    run = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-1] == "ok []"
