"""Each feature form's query time beside its compiled reference.

Every form runs alone in its own query, and beside it, in the same process,
the reference over the same rows and window:
`sum(amount) over WINDOW from purchase` for a form over purchase events,
`count(*) over WINDOW` for a form over all events, WINDOW being the form's.
The two alternate for --rounds rounds and the fastest run of each counts;
the table gives both and their ratio (form / reference).

Data: the peers' profile (bench/peers/gen.py: 30,000 entities by default,
1-99 events each, 4 observation dates each, as `EntitySpecific` dates),
written once as NDJSON and loaded once with `load_json_events`.

Timed: `query_arrow` up to a pyarrow table, one feature and no key columns,
with Python's garbage collector off; on one thread (`parallel` false), or
with --threads N on a pool of N threads (`parallel` true). Under
`RelatedEntitiesEvents` the windows are those of each row's entity; the
`"AllEvents"` rows read every entity's events in their windows, so they use
a window of one hour, whose events are about as many as an entity's month,
and observe each entity at its first observation date only: with several
dates per entity, the evaluator's `count`, `sum`, `avg`, `var`, `stdev`,
`min` and `max` there read every event of the store between the entity's
first and last window, and a form left to it would time that. (There a
`from` clause does not narrow the events read: the AllEvents rows are all
over all events.)
A form marked "output" is bound by the size of its answers (`values` makes
a list per row as long as its window), not by its reading of the events.

Every form is run once before the timing; one that fails stops the script.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import sys
import tempfile
import time
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "peers"))

import gen  # noqa: E402

RELATED = json.dumps({"RelatedEntitiesEvents": ["user"]})
ALL_EVENTS = json.dumps("AllEvents")

M = "last 30 days"  # the common window
H = "last 1 hours"  # the window of the AllEvents rows


@dataclass
class Form:
    items: list[str]  # the query: variable definitions, then the one feature
    window: str
    purchases: bool  # over purchase events (else over all events)
    scope: str = RELATED
    note: str = ""

    @property
    def text(self) -> str:
        return "; ".join(self.items)

    @property
    def reference(self) -> str:
        if self.purchases:
            return f"sum(amount) over {self.window} from purchase"
        return f"count(*) over {self.window}"

    @property
    def reference_label(self) -> str:
        scope = "AllEvents " if self.scope == ALL_EVENTS else ""
        return f"{scope}{'sum' if self.purchases else 'count'}, {self.window}"


def p(feature: str, window: str = M, **kw) -> Form:
    """A form over purchase events."""
    return Form([feature], window, True, **kw)


def a(feature: str, window: str = M, **kw) -> Form:
    """A form over all events."""
    return Form([feature], window, False, **kw)


def v(items: list[str], window: str, purchases: bool) -> Form:
    """A query of variable definitions and one feature that reads them."""
    return Form(items, window, purchases)


FP = f"over {M} from purchase"
FA = f"over {M}"

FORMS = [
    # The references themselves: the noise of a ratio of 1.
    p(f"sum(amount) {FP}"),
    a(f"count(*) {FA}"),
    # Compiled forms that read an attribute: `count(*)` reads only the
    # events' times, so these are the floor of the forms below over all
    # events that read one.
    a(f"count(channel) {FA}"),
    a(f"count(*) {FA} where channel = 'web'"),
    p(f"sum(amount) {FP} where channel = 'web'"),
    # Every aggregation kind.
    p(f"count(amount) {FP}"),
    p(f"min(amount) {FP}"),
    p(f"max(amount) {FP}"),
    p(f"avg(amount) {FP}"),
    p(f"median(amount) {FP}"),
    p(f"var(amount) {FP}"),
    p(f"stdev(amount) {FP}"),
    p(f"first(amount) {FP}"),
    p(f"last(amount) {FP}"),
    p(f"nth(amount, 1) {FP}"),
    p(f"nth(amount, -2) {FP}"),
    p(f"time_of_first(amount > 100) {FP}"),
    p(f"time_of_last(amount > 100) {FP}"),
    p("time_of_next(amount > 100) over next 30 days from purchase", "next 30 days"),
    p(f"avg_time_between(amount > 50) {FP}"),
    p(f"values(amount) {FP}", note="output"),
    p(f"argmax(amount) {FP}"),
    p(f"argmin(amount) {FP}"),
    p(f"mode(category) {FP}"),
    p(f"any(amount > 300) {FP}"),
    p(f"all(amount > 2) {FP}"),
    p(f"max_consecutive_true(amount > 50) {FP}"),
    # Kinds over all events, of fields and of conditions.
    a(f"last(event_type) {FA}"),
    a(f"nth(channel, -1) {FA}"),
    a(f"mode(channel) {FA}"),
    a(f"time_of_last(event_type = 'login') {FA}"),
    a(f"any(event_type = 'refund') {FA}"),
    a(f"max_consecutive_true(event_type = 'view') {FA}"),
    # where with functions.
    a(f"count(*) {FA} where lower(channel) = 'web'"),
    p(f"sum(amount) {FP} where lower(channel) = 'web'"),
    a(f"count(*) {FA} where starts_with(category, 'cat0')"),
    a(f"count(*) {FA} where regex_match(category, '^cat0[0-4]$')"),
    p(f"sum(amount) {FP} where regex_match(category, '1$')"),
    a(f"count(*) {FA} where hour(event_time) < 12"),
    p(f"sum(amount) {FP} where hour(event_time) < 12"),
    # in, not in, event_type.
    a(f"count(*) {FA} where channel in ('web', 'app')"),
    a(f"count(*) {FA} where category not in ('cat00', 'cat01')"),
    p(f"sum(amount) {FP} where channel in ('web', 'store')"),
    a(f"count(*) {FA} where event_type = 'login'"),
    a(f"count(*) {FA} where event_type != 'view'"),
    a(f"count(*) {FA} where event_type in ('purchase', 'refund')"),
    p(f"sum(amount) {FA} where event_type = 'purchase' and channel = 'web'"),
    # Arithmetic and functions inside the aggregated expression.
    p(f"sum(amount * 2) {FP}"),
    p(f"sum(amount * 1.5 + 2.0) {FP}"),
    p(f"sum(if(channel = 'web', amount, 0)) {FP}"),
    a(f"sum(coalesce(amount, 0)) {FA}"),
    p(f"avg(round(amount)) {FP}"),
    p(f"max(abs(amount - 100.0)) {FP}"),
    a(f"sum(len(category)) {FA}"),
    p(f"min(lower(category)) {FP}"),
    # group by and having.
    a(f"count(*) {FA} group by channel"),
    a(f"count(*) {FA} group by event_type"),
    p(f"sum(amount) {FP} group by channel"),
    p(f"sum(amount) {FP} group by category"),
    p(f"avg(amount) {FP} group by lower(channel)"),
    p(f"last(category) {FP} having max amount"),
    p(f"sum(amount) {FP} having min amount"),
    a(f"count(*) {FA} having max coalesce(amount, 0)"),
    # Variables holding aggregations.
    v(["@t := last(event_time) over past", "date_diff(obs_dt, @t)"], "past", False),
    v([f"@s := sum(amount) {FP}", "@s / 30"], M, True),
    v([f"@n := count(*) {FA}", "if(@n > 5, 1, 0)"], M, False),
    v([f"@m := max(amount) {FP}", "coalesce(@m, 0) * 2"], M, True),
    # Calendar and text functions of results and of obs_dt.
    a("date_diff(obs_dt, last(event_time) over past)", "past"),
    a("hour(coalesce(last(event_time) over past, obs_dt))", "past"),
    a(f"weekday(date(coalesce(last(event_time) {FA}, obs_dt)))"),
    p(f"month(date(coalesce(time_of_first(amount > 100) {FP}, obs_dt)))"),
    p(f"date_diff(obs_dt, argmax(amount) {FP})"),
    a(f"(count(*) {FA}) + day(date(obs_dt))"),
    a(f"if(is_weekend(date(obs_dt)), count(*) {FA}, 0)"),
    a(f"upper(coalesce(last(channel) {FA}, 'none'))"),
    p(f"concat(coalesce(mode(category) {FP}, ''), '!')"),
    p(f"len(coalesce(last(category) {FP}, ''))"),
    a(f"concat(format_date('%Y-%m', date(obs_dt)), coalesce(last(channel) {FA}, ''))"),
    # Other windows.
    p("last(amount) over past from purchase", "past"),
    p("median(amount) over last 90 days from purchase", "last 90 days"),
    p("argmax(amount) over lastmonth from purchase", "lastmonth"),
    a("mode(channel) over ytd", "ytd"),
    # The AllEvents scope: every entity's events in the window. There a
    # `from` clause does not narrow what is read: every form is over all
    # events.
    a(f"count(*) over {H}", H, scope=ALL_EVENTS),
    a(f"sum(amount) over {H}", H, scope=ALL_EVENTS),
    a(f"avg(amount) over {H}", H, scope=ALL_EVENTS),
    a(f"last(amount) over {H}", H, scope=ALL_EVENTS),
    a(f"mode(category) over {H}", H, scope=ALL_EVENTS),
    a(f"count(*) over {H} where channel = 'web'", H, scope=ALL_EVENTS),
    a(f"count(*) over {H} where lower(channel) = 'web'", H, scope=ALL_EVENTS),
    a(f"count(*) over {H} group by channel", H, scope=ALL_EVENTS),
]


def first_dates(data) -> str:
    """Each entity's first observation date, for the AllEvents rows."""
    import vt

    dates = {}
    for entity, obs in zip(data.obs_entity, data.obs_ts):
        dates.setdefault(vt.entity_key_text(entity), [{"datetime": gen.iso_time(obs)}])
    return json.dumps({"EntitySpecific": {"dates": dates}})


def load(entities: int):
    """A context holding the peers' events, the observation dates of each
    event scope, and the generated data."""
    import veltrane
    import vt

    data = gen.generate(entities)
    ctx = veltrane.EventContext()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "events.ndjson")
        with open(path, "w") as f:
            for start in range(0, data.n_events, 200_000):
                f.write("\n".join(gen.event_json_texts(data, start, min(start + 200_000, data.n_events))))
                f.write("\n")
        ctx.load_json_events(path)
    return ctx, {RELATED: vt.obs_config(data), ALL_EVENTS: first_dates(data)}, data


def timed(ctx, obs_json: str, scope: str, items: list[str], config: str) -> float:
    import pyarrow as pa

    start = time.perf_counter()
    pa.table(ctx.query_arrow(obs_json, scope, items, config))
    return time.perf_counter() - start


def failures(ctx, obs_of: dict, config: str, forms: list[Form]) -> list[str]:
    """Each form run once: what fails (a fault of the form's text here)."""
    out = []
    for form in forms:
        try:
            timed(ctx, obs_of[form.scope], form.scope, form.items, config)
        except Exception as e:  # noqa: BLE001 - any failure is reported with its form
            out.append(f"the form {form.text!r} fails: {e}")
    return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--entities", type=int, default=30_000)
    ap.add_argument("--rounds", type=int, default=5, help="form/reference pairs per form; the fastest of each counts")
    ap.add_argument("--threads", type=int, default=1, help="1: parallel false; N > 1: a pool of N threads")
    ap.add_argument("--only", help="only the forms whose text holds this")
    ap.add_argument("--markdown", action="store_true", help="print the table as markdown")
    args = ap.parse_args()
    if args.threads > 1:
        # The pool's size is read once per process, at its first use.
        os.environ["VELTRANE_NUM_THREADS"] = str(args.threads)
    config = json.dumps({"parallel": args.threads > 1})
    forms = [f for f in FORMS if args.only is None or args.only in f.text]

    t0 = time.perf_counter()
    ctx, obs_of, data = load(args.entities)
    print(f"{args.entities:,} entities, {data.n_events:,} events, {len(data.obs_ts):,} observation dates "
          f"(seed {gen.SEED}; ready in {time.perf_counter() - t0:.1f} s); {args.threads} thread(s), "
          f"{args.rounds} rounds; load average {os.getloadavg()[0]:.1f}", flush=True)

    failed = failures(ctx, obs_of, config, forms)
    if failed:
        print("\n".join(failed))
        return 1

    if not args.markdown:
        print(f"{'form':<78} {'seconds':>8} {'its ref':>8} {'ratio':>6}  reference")
    rows = []
    gc.disable()
    try:
        for form in forms:
            best, ref = float("inf"), float("inf")
            for _ in range(args.rounds):
                obs = obs_of[form.scope]
                best = min(best, timed(ctx, obs, form.scope, form.items, config))
                ref = min(ref, timed(ctx, obs, form.scope, [form.reference], config))
            rows.append((form, best, ref))
            if not args.markdown:
                print(f"{form.text:<78} {best:8.4f} {ref:8.4f} {best / ref:6.2f}  {form.reference_label}"
                      f"{'  (output)' if form.note else ''}", flush=True)
    finally:
        gc.enable()

    if args.markdown:
        print()
        print("| form | seconds | reference | its seconds | ratio |")
        print("|---|---:|---|---:|---:|")
        for form, best, ref in rows:
            note = " (bound by its output)" if form.note else ""
            text = form.text.replace("|", "\\|")
            print(f"| `{text}`{note} | {best:.4f} | {form.reference_label} | {ref:.4f} | {best / ref:.2f} |")
    over = [f"{form.text}" for form, best, ref in rows if best / ref > 1.5 and not form.note]
    print(f"\n{len(rows)} forms; {len(over)} above 1.5x their reference; "
          f"load average at the end {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
