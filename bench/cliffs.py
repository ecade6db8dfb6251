"""How each feature form's query time grows with the size of the history.

For every form, the same query runs on a store of n events and on one of 2n
(and more with --doublings), and the script prints the times and their growth
per doubling. A form whose cost is linear in events and dates (up to a log
factor) grows about 2x per doubling; one that re-reads every window at every
date grows about 4x. A form is flagged when it grows more than --limit
times per doubling, except where its condition reads `obs_dt`: that one must
be evaluated at each date, so it is quadratic by nature and printed for the
record.

Two shapes of store:
- deep: one user with n events (one every hour, amounts and channels drawn
  with a fixed seed), observed at every event (`AllEventsByEntity`);
- bare: n users with one event each, and n/2 events without entities
  (`tick`s), each user observed at its event: every user's window holds the
  ticks before it.

Best of --repeat runs, parallel false, each size in a fresh EventContext.
Timed: `query` only (the events go in untimed), with Python's garbage
collector off. Each time is also printed as a multiple of the reference
form's at the same size, which was run beside it: on a busy machine that
ratio staying flat says more than the raw growth.
"""

from __future__ import annotations

import argparse
import gc
import json
import random
import time

import veltrane

DEEP_DATES = json.dumps({"AllEventsByEntity": ["user"]})
RELATED = json.dumps({"RelatedEntitiesEvents": ["user"]})
ALL_EVENTS = json.dumps("AllEvents")
SEQUENTIAL = json.dumps({"parallel": False})

# (label, store shape, event scope, features); the count(*) form is the
# reference every other form is read against.
FORMS = [
    ("count(*) over past", "deep", RELATED, ["count(*) over past"]),
    ("argmax(amount) over past", "deep", RELATED, ["argmax(amount) over past"]),
    ("argmin(amount) over past", "deep", RELATED, ["argmin(amount) over past"]),
    ("max_consecutive_true(amount > 50) over past", "deep", RELATED, ["max_consecutive_true(amount > 50) over past"]),
    ("avg_time_between(event_time) over past", "deep", RELATED, ["avg_time_between(event_time) over past"]),
    ("median(amount) over past, AllEvents", "deep", ALL_EVENTS, ["median(amount) over past"]),
    ("mode(channel) over past, AllEvents", "deep", ALL_EVENTS, ["mode(channel) over past"]),
    ("nth(amount, 1) over past, AllEvents", "deep", ALL_EVENTS, ["nth(amount, 1) over past"]),
    ("sum(amount) over past group by channel", "deep", RELATED, ["sum(amount) over past group by channel"]),
    ("@limit := 20; count(*) over past where amount > @limit", "deep", RELATED,
     ["@limit := 20", "count(*) over past where amount > @limit"]),
    ("count(*) over past where amount > 0 * date_diff(obs_dt, event_time)", "deep", RELATED,
     ["count(*) over past where amount > 0 * date_diff(obs_dt, event_time)"]),
    ("bare: count(*) over past where event_type = 'tick'", "bare", RELATED,
     ["count(*) over past where event_type = 'tick'"]),
    ("bare: sum(factor) over past from tick", "bare", RELATED, ["sum(factor) over past from tick"]),
]

# Run beside every form, on the same store: its time is the unit of the
# last column.
REFERENCE = ["count(*) over past"]

HOUR = 3600
START = 1_704_067_200  # 2024-01-01T00:00:00


def stamp(seconds: int) -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds))


def deep_events(n: int) -> list[str]:
    rng = random.Random(n)
    return [
        json.dumps({"event_id": f"e{i}", "event_type": "purchase", "event_time": stamp(START + i * HOUR), "entities": {"user": "u1"},
                    "attrs": {"amount": float(rng.randint(1, 100)), "channel": rng.choice(("web", "app"))}})
        for i in range(n)
    ]


def bare_events(n: int) -> list[str]:
    # Users and ticks interleave in time, so every user sees a different
    # number of ticks before it.
    rng = random.Random(n)
    out = [
        json.dumps({"event_id": f"v{i}", "event_type": "visit", "event_time": stamp(START + 2 * i * HOUR), "entities": {"user": f"u{i}"},
                    "attrs": {"amount": float(rng.randint(1, 100))}})
        for i in range(n)
    ]
    out += [
        json.dumps({"event_type": "tick", "event_time": stamp(START + 4 * i * HOUR + HOUR), "entities": {},
                    "attrs": {"factor": round(rng.uniform(0.8, 1.2), 2)}})
        for i in range(n // 2)
    ]
    return out


def context(shape: str, n: int) -> veltrane.EventContext:
    # One by one, so that the script also times builds older than the bulk
    # loaders (a before-and-after comparison).
    ctx = veltrane.EventContext()
    for text in deep_events(n) if shape == "deep" else bare_events(n):
        ctx.new_json_event(text)
    return ctx


def timed(ctx: veltrane.EventContext, scope: str, features: list[str], repeat: int) -> float:
    # Python's collector is held off while the rows are made, as timeit
    # does: its full passes grow with every object alive and would blur
    # the engine's growth.
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        gc.disable()
        try:
            started = time.perf_counter()
            ctx.query(DEEP_DATES, scope, features, SEQUENTIAL)
            best = min(best, time.perf_counter() - started)
        finally:
            gc.enable()
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=4000, help="events of the smallest store (default 4000)")
    parser.add_argument("--doublings", type=int, default=1, help="how many times n is doubled (default 1)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per size; the best is printed (default 3)")
    parser.add_argument("--limit", type=float, default=2.3, help="growth per doubling flagged above (default 2.3)")
    parser.add_argument("--only", default="", help="run the forms whose label contains this text")
    args = parser.parse_args()

    sizes = [args.n << d for d in range(args.doublings + 1)]
    contexts: dict[tuple[str, int], veltrane.EventContext] = {}
    print(f"{'form':<72}" + "".join(f"{f'n={n}':>12}" for n in sizes) + f"{'growth':>10}  x reference")
    flagged = 0
    for label, shape, scope, features in FORMS:
        if args.only not in label:
            continue
        inherent = "obs_dt" in label
        times = []
        ratios = []
        # The per-date form runs at the two smallest sizes only: enough to
        # show its growth, where the larger ones would take minutes.
        for n in sizes[:2] if inherent else sizes:
            if (shape, n) not in contexts:
                contexts[(shape, n)] = context(shape, n)
            ctx = contexts[(shape, n)]
            reference = timed(ctx, RELATED, REFERENCE, args.repeat)
            times.append(timed(ctx, scope, features, args.repeat))
            ratios.append(times[-1] / reference)
        growth = max(b / a for a, b in zip(times, times[1:])) if len(times) > 1 and min(times) > 0 else 0.0
        mark = "" if growth <= args.limit else ("  (reads obs_dt: per date)" if inherent else "  FLAGGED")
        flagged += mark == "  FLAGGED"
        cells = [f"{t:>11.4f}s" for t in times] + [f"{'-':>12}"] * (len(sizes) - len(times))
        print(f"{label:<72}" + "".join(cells) + f"{growth:>9.2f}x  "
              + " ".join(f"{r:.1f}" for r in ratios) + mark)
    print(f"{flagged} form(s) grow more than {args.limit}x per doubling")


if __name__ == "__main__":
    main()
