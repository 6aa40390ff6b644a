"""What the label benches share: the model they restore and the memory read.

`MAKE` is a script: argv[1] a path prefix, argv[2] a label count N. It fits
a poisson model of 3 trees on one `cat_x` column of N distinct labels ("L0",
"L1", ...) and one numeric column, and writes it to PREFIX.bin (`to_bytes`)
and PREFIX.json (`to_json`). `STATUS` defines status(key), a field of
/proc/self/status in bytes, for the scripts that the benches run."""

MAKE = r"""
import sys
import numpy as np
from tal_quorn import _tal_quorn as m

n = int(sys.argv[2])
rng = np.random.default_rng(0)
labels = [f"L{i}" for i in range(n)]
x = rng.standard_normal((n, 1)).astype(np.float32)
rate = np.exp(0.5 * x[:, 0] + 0.3 * (np.arange(n) % 7 - 3))
y = rng.poisson(rate).astype(np.float32)
model = m._Booster(n_trees=3, objective="poisson").fit(x, y, cat_x=[labels])
with open(sys.argv[1] + ".bin", "wb") as f:
    f.write(model.to_bytes())
with open(sys.argv[1] + ".json", "w") as f:
    f.write(model.to_json())
"""

STATUS = r"""
def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
"""
