import subprocess

import numpy as np
import pytest

from tal_quorn import _tal_quorn as m


def make_regression(n_rows=600, n_features=4, seed=0):
    """Rows with an interaction, a step and some missing values."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n_rows, n_features)).astype(np.float32)
    x[rng.random(n_rows) < 0.1, 0] = np.nan
    base = np.nan_to_num(x[:, 0], nan=2.0)
    y = base + x[:, 1] * x[:, 2] + (x[:, 3] > 0.5) + 0.1 * rng.standard_normal(n_rows)
    return x, y.astype(np.float32)


@pytest.fixture(scope="session")
def regression():
    """The data maker, for tests that need their own size."""
    return make_regression


@pytest.fixture(scope="session")
def reg_data():
    return make_regression()


@pytest.fixture(scope="session")
def reg_model(reg_data):
    x, y = reg_data
    return m._Booster(n_trees=40, learning_rate=0.2).fit(x, y)


@pytest.fixture(scope="session")
def logit_model(reg_data):
    x, y = reg_data
    return m._Booster(n_trees=40, learning_rate=0.2, objective="logistic").fit(x, (y > 0.5).astype(np.float32))


@pytest.fixture(scope="session")
def poisson_model(reg_data):
    x, y = reg_data
    return m._Booster(n_trees=10, objective="poisson").fit(x, np.round(np.exp(y / 2)).astype(np.float32))


def preload_library(tmp_path, name, source, what):
    """The C `source` built into tmp_path/<name>.so, a library to preload;
    the test is skipped without a C compiler (`what` names the library)."""
    library = tmp_path / f"{name}.so"
    c_file = tmp_path / f"{name}.c"
    c_file.write_text(source)
    built = subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", str(library), str(c_file), "-ldl"],
                           capture_output=True, text=True)
    if built.returncode != 0:
        pytest.skip(f"no C compiler for {what}: {built.stderr}")
    return library
