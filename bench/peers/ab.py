"""A/B of two builds of veltrane on the peers' profile, side by side.

    python ab.py PYTHON_A PYTHON_B [--entities N] [--rounds R] [--threads T ...]
                 [--features peers|expressions|shared|fallback]

Each PYTHON is the interpreter of a virtual environment with its own build
installed. The runs alternate between the two (the machine is shared and
its load moves): every round runs A, then B, each in a fresh process that
loads the same NDJSON file and times `query_arrow` over the nine features
(or over the per-date expressions of features.py, with --features expressions;
with --features shared, the nine and seven running kinds of one attribute over
one window, which read the same rows; with --features fallback, the second
set of features.py, forms the compiled plan does not cover).
Prints the best time of each, B / A, and whether their tables agree.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def child(path: str, parallel: bool, repeat: int, which: str) -> None:
    """In a fresh process: load `path`, time the query `repeat` times."""
    sys.path.insert(0, HERE)
    import pyarrow as pa
    import veltrane

    import features
    import vt

    with open(path + ".obs.json") as f:
        obs_json = f.read()
    ctx = veltrane.EventContext()
    ctx.load_json_events(path)
    chosen = {"expressions": features.EXPRESSIONS, "shared": features.FEATURES + features.SHARED}.get(which)
    texts = [text for _, text in chosen] if chosen else features.query_texts("fallback" if which == "fallback" else "nine")
    query = vt.KEY_COLUMNS + texts
    config = json.dumps({"parallel": parallel})
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        table = pa.table(ctx.query_arrow(obs_json, vt.SCOPE, query, config))
        best = min(best, time.perf_counter() - start)
    digest = hashlib.sha256(repr(table.to_pydict()).encode()).hexdigest()
    print(json.dumps({"seconds": best, "digest": digest}))


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("python_a")
    parser.add_argument("python_b")
    parser.add_argument("--entities", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--features", choices=["peers", "expressions", "shared", "fallback"], default="peers")
    args = parser.parse_args()

    sys.path.insert(0, HERE)
    from gen import generate
    from run import write_ndjson

    import vt

    path = f"/tmp/veltrane-ab-{args.entities}.ndjson"
    if not (os.path.exists(path) and os.path.exists(path + ".obs.json")):
        data = generate(args.entities)
        write_ndjson(data, path)
        with open(path + ".obs.json", "w") as f:
            f.write(vt.obs_config(data))
    for threads in args.threads:
        env = dict(os.environ, VELTRANE_NUM_THREADS=str(threads))
        best = {"A": float("inf"), "B": float("inf")}
        digests = set()
        for _ in range(args.rounds):
            for name, python in (("A", args.python_a), ("B", args.python_b)):
                out = subprocess.run(
                    [python, os.path.abspath(__file__), "--child", path, str(threads > 1), str(args.repeat),
                     args.features],
                    env=env, check=True, capture_output=True, text=True)
                result = json.loads(out.stdout.strip().splitlines()[-1])
                best[name] = min(best[name], result["seconds"])
                digests.add(result["digest"])
        print(f"{threads} thread(s): A {best['A']:.3f} s, B {best['B']:.3f} s, B/A {best['B'] / best['A']:.3f}, "
              f"tables {'agree' if len(digests) == 1 else 'DIFFER'}; load {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3] == "True", int(sys.argv[4]), sys.argv[5])
        sys.exit(0)
    sys.exit(main())
