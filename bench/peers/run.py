"""veltrane next to DuckDB and Polars on the same generated events.

Prints, per system: load seconds, bytes of memory per event and the ratios
to DuckDB; the query seconds on one thread and on all threads (best of
--repeat runs), veltrane's ratio to each peer and each system's speed-up; the
load average (the machine may be shared: read the figures beside it); then the
number of values per feature on which each system disagrees with DuckDB.

How each figure is taken:
- load: veltrane reads JSON texts through `new_json_event`, one at a time
  (also printed as events per second beside the bytes of text per event);
  DuckDB copies the Arrow table into a table of its own; Polars takes the
  Arrow table over (and rechunks it). The peers thus skip all text parsing.
  Beside veltrane's ingest, DuckDB also reads the same JSON texts, written
  once as an NDJSON file (not timed), with `read_json` into a table, on one
  thread and on all: the text load to compare veltrane's with; veltrane
  reads the same file with `load_json_events` on as many threads, each run
  in a process of its own (the pool's size is fixed per process), which
  also reports its resident bytes per event.
- memory: veltrane, the growth of the process's resident memory while the
  events go in; DuckDB, what its buffer manager reports; Polars, the frames'
  estimated size.
- query: veltrane up to its rows as Python lists, and ("vt arrow") through
  `query_arrow` up to a pyarrow table; DuckDB up to an Arrow table
  (`fetch_arrow_table()`); Polars up to a collected frame. Turning the peers'
  results into Python values for the comparison is not timed.
- the two orders: the same events written grouped by entity (as generated)
  and in time order (as a log is written), each loaded by `read_json` and by
  `load_json_events`, then queried through `query_arrow` in the loading
  process; the time order's figures also as a ratio to the entity order's.
  `--orders-only` stops after them.
- DuckDB twice: as `duck.QUERY` (window starts computed per joined row,
  grouped by entity text and date-time) and "at its best" (`duck.QUERY_BEST`:
  window starts as columns of the observation table, integer ids, grouped by
  the observation id); both share the load and memory figures.
- one thread: veltrane with `parallel` false; DuckDB with `SET threads = 1`;
  Polars in a child process started with POLARS_MAX_THREADS=1.

veltrane is left out when the module does not import; the peers are needed.

--profile=deep: few entities with long histories (50 by default, 55,000-65,000
events and 100 observation dates each; the same fixed seed). veltrane and
DuckDB then each run in a process of their own, on one thread and on eight,
and each reports its peak resident memory (the whole process: the generated
data included). Polars is left out: its join of every date with every earlier
event does not fit in memory at this size.

--features=fallback: instead of the nine features, the second set of
features.py (FALLBACK: nth, mode, argmin, any, a `where` with `in`,
sum(if(...)), a variable holding an aggregation read by `date_diff`, hour(...)
of a result, a `group by`), forms that veltrane's compiled plan does not cover,
in DuckDB's two queries (duck.QUERY_FALLBACK, duck.QUERY_FALLBACK_BEST) and in
Polars (pl_side.py), with the same edges, empty windows and comparison rules.
"""

from __future__ import annotations

import argparse
import json
import os
import pickle
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import pyarrow as pa  # noqa: E402

import arrow_tables  # noqa: E402
import duck  # noqa: E402
import features  # noqa: E402
import gen  # noqa: E402
import pl_side  # noqa: E402


def best(fn, repeat):
    """The result of the fastest of `repeat` calls of fn() -> (result, seconds)."""
    result, seconds = fn()
    for _ in range(repeat - 1):
        result2, seconds2 = fn()
        if seconds2 < seconds:
            result, seconds = result2, seconds2
    return result, seconds


def polars_one_thread(events: pa.Table, obs: pa.Table, repeat: int, which: str = "nine") -> float:
    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for name, table in (("events", events), ("obs", obs)):
            path = os.path.join(tmp, name + ".arrow")
            with pa.OSFile(path, "wb") as sink, pa.ipc.new_file(sink, table.schema) as writer:
                writer.write_table(table)
            paths.append(path)
        env = dict(os.environ, POLARS_MAX_THREADS="1")
        out = subprocess.run(
            [sys.executable, os.path.join(HERE, "pl_side.py"), *paths, str(repeat), which],
            env=env, check=True, capture_output=True, text=True,
        )
        return float(out.stdout.split()[-1])


def write_ndjson(data, path: str, batch: int = 200_000) -> None:
    """The events as veltrane reads them, one JSON text a line."""
    with open(path, "w") as f:
        for start in range(0, data.n_events, batch):
            texts = gen.event_json_texts(data, start, min(start + batch, data.n_events))
            f.write("\n".join(texts))
            f.write("\n")


def ndjson_lines(data, vt_load_s: float | None, cores: int, vt=None) -> str:
    """The text loads side by side, in events per second: DuckDB's
    `read_json` of the NDJSON file on one thread and on all, veltrane's
    `load_json_events` of the same file with the same threads (each in a
    process of its own, for its pool's size) and `new_json_event` one by one;
    and veltrane's resident bytes per event after `load_json_events`."""
    n = data.n_events
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "events.ndjson")
        write_ndjson(data, path)
        text_bytes = os.path.getsize(path) - n  # the texts without their line ends
        one = duck.ndjson_load(path, 1)
        every = duck.ndjson_load(path, None)
        loads = {t: vt.load_file_in_child(path, t) for t in (1, cores)} if vt is not None else {}
    lines = [f"text load of the same {n:,} events as NDJSON ({text_bytes / n:.1f} bytes a line), events/s:",
             f"{'':<38} {'1 thread':>12} {f'{cores} threads':>12}",
             f"{'duckdb read_json':<38} {n / one:12,.0f} {n / every:12,.0f}"]
    if loads:
        if any(loads[t]["events"] != n for t in loads):
            lines.append(f"veltrane load_json_events stored {[loads[t]['events'] for t in loads]} events, not {n}")
        lines.append(f"{'veltrane load_json_events':<38} {n / loads[1]['seconds']:12,.0f} "
                     f"{n / loads[cores]['seconds']:12,.0f}")
        lines.append(f"{'  as a ratio to duckdb':<38} {one / loads[1]['seconds']:12.2f} "
                     f"{every / loads[cores]['seconds']:12.2f}")
    if vt_load_s:
        lines.append(f"{'veltrane new_json_event one by one':<38} {n / vt_load_s:12,.0f} {'':>12}  "
                     f"({one / vt_load_s:.2f}x duckdb's one thread)")
    if loads:
        mem = loads[cores]["memory"]
        lines.append(f"veltrane resident bytes per event after load_json_events: {mem / n:.1f} "
                     f"({mem / text_bytes:.2f}x the text; {loads[1]['memory'] / n:.1f} with one thread)")
    return "\n".join(lines)


def arrow_lines(data, events: pa.Table, ctx, cores: int, vt, repeat: int) -> str:
    """The Arrow loads side by side, in events per second: veltrane's
    `load_arrow_events` of the events as a table (each run in a process of
    its own, the pool's size being fixed per process) and DuckDB making a
    table of its own from the peers' Arrow table ordered by entity and time,
    on one thread and on `cores`; the faster of `repeat` runs, in turns.
    Then whether the table gives the store the JSON texts gave (`ctx`)."""
    import veltrane

    n = data.n_events
    table = arrow_tables.veltrane_events_table(data)
    same = veltrane.EventContext()
    same.load_arrow_events(table)
    equal = same.events() == ctx.events()
    del same
    seconds = {}
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "events.arrow")
        with pa.OSFile(path, "wb") as f, pa.ipc.new_file(f, table.schema) as writer:
            writer.write_table(table)
        del table
        for _ in range(repeat):
            for t in (1, cores):
                load = vt.load_arrow_in_child(path, t)
                if load["events"] != n:
                    return f"veltrane load_arrow_events stored {load['events']} events, not {n}"
                seconds[("vt", t)] = min(seconds.get(("vt", t), float("inf")), load["seconds"])
                duck_s = duck.ordered_load(events, t)
                seconds[("duck", t)] = min(seconds.get(("duck", t), float("inf")), duck_s)
    lines = [f"Arrow load of the same {n:,} events, events/s:",
             f"{'':<38} {'1 thread':>12} {f'{cores} threads':>12}",
             f"{'duckdb CREATE TABLE ... ORDER BY':<38} {n / seconds[('duck', 1)]:12,.0f} "
             f"{n / seconds[('duck', cores)]:12,.0f}",
             f"{'veltrane load_arrow_events':<38} {n / seconds[('vt', 1)]:12,.0f} {n / seconds[('vt', cores)]:12,.0f}",
             f"{'  speed as a ratio to duckdb':<38} {seconds[('duck', 1)] / seconds[('vt', 1)]:12.2f} "
             f"{seconds[('duck', cores)] / seconds[('vt', cores)]:12.2f}",
             f"load_arrow_events stores the events the JSON texts give: {equal}"]
    return "\n".join(lines)


def order_lines(data, cores: int, vt, repeat: int) -> str:
    """The same events written as a log grouped by entity and as one in time
    order, side by side: DuckDB's `read_json` and veltrane's
    `load_json_events` of each file on one thread and on all (events/s), and
    veltrane's `query_arrow` of the nine features over the store so loaded
    (seconds, best of `repeat`, in the loading process), with the time
    order's figures as a ratio to the entity order's."""
    figures = {}
    with tempfile.TemporaryDirectory() as tmp:
        obs_path = os.path.join(tmp, "obs.json")
        with open(obs_path, "w") as f:
            f.write(vt.obs_config(data))
        for order, events in (("entity", data), ("time", gen.in_time_order(data))):
            path = os.path.join(tmp, order + ".ndjson")
            write_ndjson(events, path)
            del events
            duck_s = {t: duck.ndjson_load(path, None if t == cores else t) for t in (1, cores)}
            figures[order] = (duck_s, {t: vt.load_file_in_child(path, t, obs_path, repeat) for t in (1, cores)})
            os.remove(path)
    n = data.n_events
    lines = [f"events grouped by entity and in time order, {n:,} events:",
             f"{'':<34} {'1 thread':>10} {f'{cores} threads':>10}"]
    for order, (duck_s, loads) in figures.items():
        lines.append(f"{order + ' order: duckdb read_json ev/s':<34} {n / duck_s[1]:10,.0f} {n / duck_s[cores]:10,.0f}")
        lines.append(f"{'  veltrane load_json_events ev/s':<34} {n / loads[1]['seconds']:10,.0f} "
                     f"{n / loads[cores]['seconds']:10,.0f}")
        lines.append(f"{'  load as a ratio to duckdb':<34} {duck_s[1] / loads[1]['seconds']:10.2f} "
                     f"{duck_s[cores] / loads[cores]['seconds']:10.2f}")
        lines.append(f"{'  veltrane query_arrow s':<34} {loads[1]['query']:10.3f} {loads[cores]['query']:10.3f}")
    entity, time_order = figures["entity"][1], figures["time"][1]
    lines.append(f"{'time order / entity order: load s':<34} "
                 + " ".join(f"{time_order[t]['seconds'] / entity[t]['seconds']:10.2f}" for t in (1, cores)))
    lines.append(f"{'time order / entity order: query s':<34} "
                 + " ".join(f"{time_order[t]['query'] / entity[t]['query']:10.2f}" for t in (1, cores)))
    return "\n".join(lines)


def load_average() -> str:
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def query_table(figures: dict, cores: int) -> str:
    """Query seconds on one thread and on all, veltrane's ratios to each
    peer, and each system's speed-up from one thread to all.

    figures: system -> (load s, query 1 thread s, query all s, bytes); a
    query figure may be None (the query failed).
    """
    def fig(x, width, fmt=".3f"):
        return format(x, f"{width}{fmt}") if x is not None else "-".rjust(width)

    def ratio(a, b):
        return a / b if a is not None and b else None

    lines = [f"{'query seconds':<20} {'1 thread':>9} {f'{cores} threads':>11} {'speed-up':>9}"]
    for system, (_, q1, qn, _) in figures.items():
        lines.append(f"{system:<20} {fig(q1, 9)} {fig(qn, 11)} {fig(ratio(q1, qn), 8, '.2f')}x")
    vt = figures.get("veltrane")
    if vt is not None:
        for peer in (p for p in figures if p != "veltrane"):
            r1 = ratio(vt[1], figures[peer][1])
            rn = ratio(vt[2], figures[peer][2])
            lines.append(f"{'veltrane/' + peer:<20} {fig(r1, 8, '.2f')}x {fig(rn, 10, '.2f')}x")
    return "\n".join(lines)


DEEP_THREADS = 8


def deep_side(args) -> int:
    """One system of the deep profile, in this process: its figures as one
    JSON line on stdout, its values pickled into args.out."""
    t0 = time.perf_counter()
    data = gen.generate_deep(args.entities, args.seed)
    gen_s = time.perf_counter() - t0
    if args.side == "veltrane":
        import vt

        ctx, load_s, _ = vt.ingest(data)
        obs_json = vt.obs_config(data)
        _, q1 = best(lambda: vt.run(ctx, obs_json, parallel=False, which=args.features), args.repeat)
        res, qn = best(lambda: vt.run(ctx, obs_json, parallel=True, which=args.features), args.repeat)
    else:
        events = arrow_tables.events_table(data)
        obs = arrow_tables.obs_table(data)
        con, load_s = duck.connect(events, obs)
        del events, obs
        _, q1 = best(lambda: duck.run(con, 1, args.features), args.repeat)
        res, qn = best(lambda: duck.run(con, DEEP_THREADS, args.features), args.repeat)
    with open(args.out, "wb") as f:
        pickle.dump(res, f)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"events": data.n_events, "obs": len(data.obs_ts), "gen": gen_s, "load": load_s,
                      "q1": q1, "qn": qn, "peak": peak}))
    return 0


def deep_main(args) -> int:
    figures = {}
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        for side in ("veltrane", "duckdb"):
            out = os.path.join(tmp, side + ".pickle")
            cmd = [sys.executable, os.path.abspath(__file__), "--profile=deep", f"--side={side}",
                   f"--entities={args.entities}", f"--seed={args.seed}", f"--repeat={args.repeat}", f"--out={out}",
                   f"--features={args.features}"]
            proc = subprocess.run(cmd, capture_output=True, text=True)
            if proc.returncode != 0:
                print(f"{side}: failed\n{proc.stderr}")
                return 1
            figures[side] = json.loads(proc.stdout.strip().splitlines()[-1])
            with open(out, "rb") as f:
                results[side] = pickle.load(f)
    first = figures["veltrane"]
    print(f"deep profile: {args.entities} entities, {first['events']} events, {first['obs']} observations "
          f"(seed {args.seed}); {os.cpu_count()} cores; {DEEP_THREADS} threads for the parallel runs")
    base = figures["duckdb"]
    print(f"{'system':<10} {'load s':>8} {'query 1t s':>11} {'query 8t s':>11} {'1t/duck':>8} {'8t/duck':>8} "
          f"{'peak MB':>8}")
    for side, f in figures.items():
        print(f"{side:<10} {f['load']:8.2f} {f['q1']:11.3f} {f['qn']:11.3f} {f['q1'] / base['q1']:8.2f} "
              f"{f['qn'] / base['qn']:8.2f} {f['peak'] / 2**20:8.0f}")
    counts, examples = features.mismatches(results["veltrane"], results["duckdb"], args.features)
    for ex in examples[:5]:
        print(f"  veltrane example: {ex}")
    print(f"mismatches against duckdb ({len(results['duckdb'])} rows): "
          + ", ".join(f"{name} {counts[name]}" for name in features.names(args.features)))
    return 1 if sum(counts.values()) else 0


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--entities", type=int, default=None, help="100,000 by default; 50 in the deep profile")
    ap.add_argument("--seed", type=int, default=gen.SEED)
    ap.add_argument("--repeat", type=int, default=2, help="query runs per setting; the fastest counts")
    ap.add_argument("--profile", choices=("wide", "deep"), default="wide")
    ap.add_argument("--features", choices=tuple(features.SETS), default="nine",
                    help="the nine features, or the second set (features.FALLBACK)")
    ap.add_argument("--orders-only", action="store_true",
                    help="stop after the loads and queries of the events grouped by entity and in time order")
    ap.add_argument("--side", choices=("veltrane", "duckdb"), help=argparse.SUPPRESS)
    ap.add_argument("--out", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.profile == "deep":
        if args.entities is None:
            args.entities = 50
        return deep_side(args) if args.side else deep_main(args)
    if args.entities is None:
        args.entities = 100_000

    t0 = time.perf_counter()
    data = gen.generate(args.entities, args.seed)
    events = arrow_tables.events_table(data)
    obs = arrow_tables.obs_table(data)
    n = data.n_events
    print(f"{args.entities} entities, {n} events, {len(data.obs_ts)} observations "
          f"(seed {args.seed}; generated in {time.perf_counter() - t0:.1f} s); {os.cpu_count()} cores; "
          f"load average {load_average()}")

    figures = {}  # system -> (load s, query 1 thread s, query all s, bytes)
    results = {}

    try:
        import vt
    except ImportError as e:
        print(f"veltrane: left out ({e})")
        vt = None
    if args.orders_only:
        if vt is None:
            return 1
        print(order_lines(data, os.cpu_count(), vt, args.repeat))
        return 0
    if vt is None:
        print(ndjson_lines(data, None, os.cpu_count()))
    else:
        text_bytes = []
        ctx, load_s, mem = vt.ingest(data, text_bytes=text_bytes)
        print(f"veltrane ingest: {n / load_s:,.0f} events/s through new_json_event on one thread, "
              f"{mem / n:.1f} resident bytes per event, {text_bytes[0] / n:.1f} bytes of JSON text per event "
              f"(memory {mem / text_bytes[0]:.2f}x the text)")
        print(ndjson_lines(data, load_s, os.cpu_count(), vt))
        print(arrow_lines(data, events, ctx, os.cpu_count(), vt, args.repeat))
        print(order_lines(data, os.cpu_count(), vt, args.repeat))
        obs_json = vt.obs_config(data)
        try:
            which = args.features
            _, q1 = best(lambda: vt.run(ctx, obs_json, parallel=False, which=which), args.repeat)
            res, qn = best(lambda: vt.run(ctx, obs_json, parallel=True, which=which), args.repeat)
            results["veltrane"] = res
            _, a1 = best(lambda: vt.run_arrow(ctx, obs_json, parallel=False, which=which), args.repeat)
            res, an = best(lambda: vt.run_arrow(ctx, obs_json, parallel=True, which=which), args.repeat)
            results["vt arrow"] = res
        except ValueError as e:
            print(f"veltrane: the query fails ({e}); load figures only")
            q1 = qn = a1 = an = None
        figures["veltrane"] = (load_s, q1, qn, mem)
        # The same load: only its query figures are shown.
        figures["vt arrow"] = (None, a1, an, None)
        del ctx

    con, load_s = duck.connect(events, obs)
    mem = duck.memory_bytes(con)
    _, q1 = best(lambda: duck.run(con, 1, args.features), args.repeat)
    res, qn = best(lambda: duck.run(con, None, args.features), args.repeat)
    figures["duckdb"] = (load_s, q1, qn, mem)
    results["duckdb"] = res
    keys = duck.prepare_best(con, args.features)
    _, q1 = best(lambda: duck.run_best(con, keys, 1, args.features), args.repeat)
    res, qn = best(lambda: duck.run_best(con, keys, None, args.features), args.repeat)
    figures["duckdb-best"] = (load_s, q1, qn, mem)
    results["duckdb-best"] = res
    con.close()

    ev, ob, load_s = pl_side.load(events, obs)
    mem = pl_side.memory_bytes(ev, ob)
    res, qn = best(lambda: pl_side.run(ev, ob, args.features), args.repeat)
    q1 = polars_one_thread(events, obs, args.repeat, args.features)
    figures["polars"] = (load_s, q1, qn, mem)
    results["polars"] = res

    base = figures["duckdb"]
    print()
    print(f"{'system':<12} {'load s':>8} {'events/s':>11} {'bytes/event':>12} {'load/duck':>10} {'mem/duck':>9}")
    for system, (load_s, _, _, mem) in figures.items():
        if load_s is None:
            continue
        print(f"{system:<12} {load_s:8.2f} {n / load_s:11,.0f} {mem / n:12.1f} "
              f"{load_s / base[0]:10.2f} {mem / base[3]:9.2f}")
    print()
    print(query_table(figures, os.cpu_count()))
    print(f"load average at the end (1, 5, 15 min): {load_average()}")

    print()
    print(f"mismatches against duckdb, per feature ({len(results['duckdb'])} rows):")
    print(f"{'feature':<26}" + "".join(f"{s:>12}" for s in results if s != "duckdb"))
    counts = {}
    for system, res in results.items():
        if system != "duckdb":
            counts[system], examples = features.mismatches(res, results["duckdb"], args.features)
            for ex in examples[:5]:
                print(f"  {system} example: {ex}")
    total = 0
    for name in features.names(args.features):
        print(f"{name:<26}" + "".join(f"{counts[s][name]:>12}" for s in counts))
        total += sum(counts[s][name] for s in counts)
    return 1 if total else 0


if __name__ == "__main__":
    sys.exit(main())
