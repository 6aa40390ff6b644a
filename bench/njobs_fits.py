#!/usr/bin/env python3
"""Times tiny fits (200 fits of 1,000 rows x 20 trees) with n_jobs=4, 1 and
without n_jobs, and one bigger fit (200k rows x 20 features, 100 trees) with
n_jobs=4 and 8 when any argument is given; prints one line of seconds.
Run it alternately with two builds to compare them."""
import sys, time, numpy as np
from tal_quorn import _tal_quorn as m
rng = np.random.default_rng(0)
xs = rng.standard_normal((1000, 20)).astype(np.float32)
ys = (xs[:, 0] + xs[:, 1] * xs[:, 2]).astype(np.float32)
def tiny(nj):
    b = m._Booster(n_trees=20, n_jobs=nj); b.fit(xs, ys)
    t = time.perf_counter()
    for _ in range(200): b.fit(xs, ys)
    return time.perf_counter() - t
out = [f"tiny4={tiny(4):.3f}", f"tinyNone={tiny(None):.3f}", f"tiny1={tiny(1):.3f}"]
if len(sys.argv) > 1:
    xb = rng.standard_normal((200000, 20)).astype(np.float32)
    yb = (xb[:, 0] + xb[:, 1] * xb[:, 2]).astype(np.float32)
    for nj in (4, 8):
        t = time.perf_counter(); m._Booster(n_trees=100, n_jobs=nj).fit(xb, yb)
        out.append(f"big{nj}={time.perf_counter() - t:.3f}")
print(" ".join(out), flush=True)
