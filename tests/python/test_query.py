"""Queries end to end: the quick-start's table, every kind of observation
dates, sequential and parallel runs, and the failures of a query."""

import gc
import json
import math
import os
import pathlib
import runpy
import subprocess
import sys

import pytest

import veltrane
from helpers import event_json

USER_SCOPE = json.dumps({"RelatedEntitiesEvents": ["user"]})
SEQUENTIAL = "{}"
PARALLEL = json.dumps({"parallel": True})
COUNT = ["count(*) over past as n"]


def fixed(*dates, types=("user",)):
    return json.dumps({"Fixed": {"entity_types": list(types), "dates": list(dates)}})


def test_quickstart_prints_its_table(capsys):
    runpy.run_path(str(pathlib.Path(__file__).parents[2] / "examples" / "quickstart.py"))
    assert capsys.readouterr().out == (
        "user | date | purchases_7d | books_total | last_amount\n"
        "u1 | 2024-03-08 | 2 | 12.5 | 30.0\n"
        "u1 | 2024-03-15 | 1 | 32.5 | 20.0\n"
        "u2 | 2024-03-08 | 1 | 7.25 | 7.25\n"
        "u2 | 2024-03-15 | 1 | 7.25 | 55.0\n")


# Purchases of two users, and one visit of u1 in a shop.
BASE = [
    event_json("purchase", "2024-01-01T10:00:00", {"user": "u1"}, "e1", amount=10.0),
    event_json("purchase", "2024-01-03T10:00:00", {"user": "u1"}, "e2", amount=5.0),
    event_json("purchase", "2024-01-02T10:00:00", {"user": "u2"}, "e3", amount=7.0),
]
VISIT = event_json("visit", "2024-01-02T12:00:00", {"user": "u1", "shop": "s1"}, "e4")

# (id, events, observation dates, counts of past events per row, any order)
KINDS = [
    ("fixed", BASE + [VISIT], fixed("2024-01-02T11:00:00", "2024-01-04T00:00:00"),
     [1, 3, 1, 1]),
    # u1: its first event less 1 ms, daily steps, its last event plus 1 ms.
    ("interval", BASE, json.dumps({"Interval": {"entity_types": ["user"], "date_part": "Day",
                                                "nth": 1}}),
     [0, 1, 1, 2, 0, 1]),
    ("all-events", BASE + [VISIT], '"AllEvents"', [0, 2, 0, 1]),
    ("all-events-by-entity", BASE + [VISIT], json.dumps({"AllEventsByEntity": ["user"]}),
     [0, 2, 0]),
    ("all-events-by-entity-pair", BASE + [VISIT],
     json.dumps({"AllEventsByEntity": ["user", "shop"]}), [1]),
    ("conditional-events", BASE + [VISIT],
     json.dumps({"ConditionalEvents": {"entity_types": ["user"],
                                        "condition": "event_id == 'e2'"}}),
     [2]),
    ("entity-specific", BASE, json.dumps({"EntitySpecific": {"dates": {}}}), []),
    ("entities-event-specific", BASE, json.dumps({"EntitiesEventSpecific": {"dates": {}}}), []),
]


@pytest.mark.parametrize("events, obs_dates, counts", [row[1:] for row in KINDS],
                         ids=[row[0] for row in KINDS])
def test_each_kind_of_observation_dates(ctx, events, obs_dates, counts):
    for text in events:
        ctx.new_json_event(text)
    columns, rows = ctx.query(obs_dates, USER_SCOPE, COUNT, SEQUENTIAL)
    assert columns == ["n"]
    assert sorted(row[0] for row in rows) == sorted(counts)
    assert all(len(row) == 1 for row in rows)


def many_users(ctx, n=40):
    for u in range(n):
        for k in range(u % 5 + 1):
            ctx.new_json_event(event_json(
                "purchase", f"2024-01-{1 + (u + 3 * k) % 28:02d}T{k:02d}:30:00", {"user": f"u{u}"},
                f"e{u}-{k}", amount=float(u + k) / 4, kind="a" if k % 2 else "b"))


FEATURES = [
    "count(*) over last 7 days as recent",
    "sum(amount) over past where kind = 'a' as total_a",
    "last(amount) over past as last_amount",
    "avg(amount) over past as mean",
]


@pytest.mark.parametrize("config, chunk_size", [
    (PARALLEL, None),
    (PARALLEL, 1),
    (PARALLEL, 3),
    (PARALLEL, 1000),
    (SEQUENTIAL, 0),
], ids=["parallel", "chunks-of-1", "chunks-of-3", "one-chunk", "sequential-chunk-0"])
def test_parallel_rows_equal_sequential_rows(ctx, config, chunk_size):
    many_users(ctx)
    obs = fixed("2024-01-05T00:00:00", "2024-01-15T00:00:00", "2024-02-01T00:00:00")
    expected = ctx.query(obs, USER_SCOPE, FEATURES, SEQUENTIAL)
    assert len(expected[1]) == 40 * 3
    assert ctx.query(obs, USER_SCOPE, FEATURES, config, chunk_size=chunk_size) == expected


@pytest.mark.parametrize("config", [SEQUENTIAL, PARALLEL], ids=["sequential", "parallel"])
def test_many_rows_are_whole_in_order_and_tracked(ctx, config):
    # More rows than are made into Python rows at once, and not a multiple
    # of that: the last ones come once the query ended. The result is an
    # ordinary list of ordinary lists, which the collector tracks.
    many_users(ctx, 347)
    obs = fixed("2024-01-05T00:00:00", "2024-01-15T00:00:00", "2024-02-01T00:00:00")
    columns, rows = ctx.query(obs, USER_SCOPE, ["@entities.user as user", "obs_dt as t"] + FEATURES, config)
    assert len(rows) == 347 * 3
    assert [row[:2] for row in rows[:4]] == [["u0", "2024-01-05 00:00:00"], ["u0", "2024-01-15 00:00:00"],
                                            ["u0", "2024-02-01 00:00:00"], ["u1", "2024-01-05 00:00:00"]]
    assert gc.is_tracked(rows)
    assert all(type(row) is list and len(row) == len(columns) and gc.is_tracked(row) for row in rows)


def test_absent_options_equal_none(ctx):
    many_users(ctx, 5)
    obs = fixed("2024-01-15T00:00:00")
    expected = ctx.query(obs, USER_SCOPE, FEATURES, PARALLEL)
    assert ctx.query(obs, USER_SCOPE, FEATURES, PARALLEL, experiment_id=None,
                     chunk_size=None) == expected
    assert ctx.query(obs, USER_SCOPE, FEATURES, PARALLEL, None, None) == expected


def test_empty_store_gives_columns_and_no_rows(ctx):
    assert ctx.query(fixed("2024-01-01T00:00:00"), USER_SCOPE, COUNT + ["1 as one"],
                     SEQUENTIAL) == (["n", "one"], [])


def test_no_features_give_no_columns_and_no_rows(ctx):
    ctx.new_json_event(BASE[0])
    assert ctx.query(fixed("2024-01-02T00:00:00"), USER_SCOPE, [], SEQUENTIAL) == ([], [])


def test_select_query_text(ctx):
    for text in BASE:
        ctx.new_json_event(text)
    columns, rows = ctx.query(fixed("2024-01-04T00:00:00"), USER_SCOPE,
                              "select count(*) over past as n for @entities := user", SEQUENTIAL)
    assert columns == ["n"]
    assert sorted(row[0] for row in rows) == [1, 2]


def test_chunk_size_zero_in_parallel_is_an_internal_failure(ctx):
    ctx.new_json_event(BASE[0])
    before = ctx.events()
    with pytest.raises(veltrane.InternalFailure, match="chunk_size must not be zero"):
        ctx.query(fixed("2024-01-02T00:00:00"), USER_SCOPE, COUNT, PARALLEL, chunk_size=0)
    # The borrow was given back and the store is as it was.
    assert ctx.events() == before
    ctx.new_json_event(BASE[1])


@pytest.mark.parametrize("config", [SEQUENTIAL, PARALLEL], ids=["sequential", "parallel"])
def test_internal_failure_while_evaluating_stops_the_call_only(ctx, config):
    many_users(ctx, 12)
    before = ctx.events()
    # A clamp whose lower bound exceeds its upper one cannot be evaluated;
    # in parallel it fails on the pool's workers.
    with pytest.raises(veltrane.InternalFailure, match="clamp"):
        ctx.query(fixed("2024-01-15T00:00:00"), USER_SCOPE, ["clamp(1, 5, 1)"], config)
    assert ctx.events() == before
    assert len(ctx.query(fixed("2024-01-15T00:00:00"), USER_SCOPE, FEATURES, config)[1]) == 12


def interval(date_part, nth):
    return json.dumps({"Interval": {"entity_types": ["user"], "date_part": date_part, "nth": nth}})


# Dates and windows beyond the calendar's range stop the call with an
# internal failure that names what is out of range.
BEYOND_THE_CALENDAR = [
    ("interval-step", interval("Day", 10**15), "count(*) over past",
     "Duration out of range: 1000000000000000 Days"),
    ("interval-dates", interval("Millisecond", 10**18), "count(*) over past",
     "`DateTime + TimeDelta` overflowed: date-time out of range"),
    ("window-back", fixed("2024-01-15T00:00:00"), "count(*) over last 2000000 weeks",
     "The window leaves the range of dates"),
    ("window-ahead", fixed("2024-01-15T00:00:00"), "count(*) over next 2147483647 weeks",
     "The window leaves the range of dates"),
]


@pytest.mark.parametrize("obs_dates, feature, message", [row[1:] for row in BEYOND_THE_CALENDAR],
                         ids=[row[0] for row in BEYOND_THE_CALENDAR])
def test_dates_beyond_the_calendar_are_an_internal_failure(ctx, obs_dates, feature, message):
    many_users(ctx, 2)
    before = ctx.events()
    with pytest.raises(veltrane.InternalFailure) as raised:
        ctx.query(obs_dates, USER_SCOPE, [feature], SEQUENTIAL)
    assert str(raised.value) == message
    assert ctx.events() == before


def test_a_tree_too_deep_reports_that_cause(ctx):
    many_users(ctx, 1)
    chain = "+".join(["1"] * 5000)
    for feature in (chain, f"sum({chain}) over past", f"floor({chain}) as f"):
        with pytest.raises(ValueError) as raised:
            ctx.query(fixed("2024-01-15T00:00:00"), USER_SCOPE, [feature], SEQUENTIAL)
        assert "Expression is nested too deeply" in str(raised.value)
        assert "Cannot apply function" not in str(raised.value)
        assert len(str(raised.value)) < 200


@pytest.mark.parametrize("config", [SEQUENTIAL, PARALLEL], ids=["sequential", "parallel"])
def test_engine_error_is_a_value_error_and_keeps_the_store(ctx, config):
    many_users(ctx, 5)
    before = ctx.events()
    with pytest.raises(ValueError) as raised:
        ctx.query(fixed("2024-01-15T00:00:00"), USER_SCOPE, ["nosuchfunction(amount)"], config)
    assert "nosuchfunction" in str(raised.value)
    assert ctx.events() == before


def test_query_experiment_id_selects_its_events(ctx):
    ctx.new_json_event(BASE[0])
    ctx.new_json_event(event_json("purchase", "2024-01-01T11:00:00", {"user": "u1"}, "x1",
                                  experiment_id="x", amount=1.0))
    obs = fixed("2024-01-02T00:00:00")
    assert ctx.query(obs, USER_SCOPE, COUNT, SEQUENTIAL) == (["n"], [[1]])
    assert ctx.query(obs, USER_SCOPE, COUNT, SEQUENTIAL, experiment_id="x") == (["n"], [[2]])


@pytest.mark.parametrize("enabled", [True, False], ids=["collector-on", "collector-off"])
@pytest.mark.parametrize("config", [SEQUENTIAL, PARALLEL], ids=["sequential", "parallel"])
@pytest.mark.parametrize("features, raises", [
    (FEATURES, None),
    (["nosuchfunction(amount)"], ValueError),
    (["clamp(1, 5, 1)"], veltrane.InternalFailure),
], ids=["rows", "value-error", "internal-failure"])
def test_query_leaves_the_cyclic_collector_as_it_found_it(ctx, enabled, config, features, raises):
    # The collector is paused while the rows are built, and must come back
    # on every path.
    many_users(ctx, 12)
    was = gc.isenabled()
    try:
        (gc.enable if enabled else gc.disable)()
        if raises is None:
            assert len(ctx.query(fixed("2024-01-15T00:00:00"), USER_SCOPE, features, config)[1]) == 12
        else:
            with pytest.raises(raises):
                ctx.query(fixed("2024-01-15T00:00:00"), USER_SCOPE, features, config)
        assert gc.isenabled() == enabled
    finally:
        (gc.enable if was else gc.disable)()


def test_repeated_dates_and_keys_are_equal_values(ctx):
    for text in BASE:
        ctx.new_json_event(text)
    # One str object may serve every row with the same date or key; the
    # values read the same as ever.
    obs = fixed("2024-01-04T00:00:00", "2024-01-05T00:00:00.250")
    columns, rows = ctx.query(obs, USER_SCOPE, ["@entities.user as user", "obs_dt as t", "date(obs_dt) as d"],
                              PARALLEL)
    assert columns == ["user", "t", "d"]
    assert sorted(rows) == [
        ["u1", "2024-01-04 00:00:00", "2024-01-04"],
        ["u1", "2024-01-05 00:00:00.250", "2024-01-05"],
        ["u2", "2024-01-04 00:00:00", "2024-01-04"],
        ["u2", "2024-01-05 00:00:00.250", "2024-01-05"],
    ]


# "\C" matches one byte: its matches could cut "é" in two and give back a
# text that is not UTF-8. The pattern is refused instead.
@pytest.mark.parametrize("feature", [r"regex_extract(last(s) over past, '\C')",
                                     r"regex_replace(last(s) over past, '^\C', '')"],
                         ids=["extract", "replace"])
def test_byte_level_pattern_is_refused(ctx, feature):
    ctx.new_json_event(event_json(s="é"))
    with pytest.raises(ValueError) as raised:
        ctx.query(fixed("2024-01-02T00:00:00"), USER_SCOPE, [feature], SEQUENTIAL)
    assert "Invalid regex pattern. Full traceback:\n\ninvalid escape sequence: \\C" in str(raised.value)


MODE_TIES = """
import json, sys
import veltrane
ctx = veltrane.EventContext()
letters = "abbaccabcbacabbc" * 4
for i, s in enumerate(letters):
    ctx.new_json_event(json.dumps({"event_type": "p", "event_time": f"2024-01-01T{i // 4:02d}:{i % 4 * 15:02d}:00",
                                   "entities": {"user": "u1"}, "event_id": str(i), "attrs": {"s": s}}))
dates = json.dumps({"Interval": {"entity_types": ["user"], "date_part": "Minute", "nth": 10,
                                 "start": "2024-01-01T00:00:00", "end": "2024-01-01T16:00:00"}})
features = ["mode(s) over last 40 minutes", "mode(s) over last 2 hours", "mode(s) over past"]
scope = json.dumps({"RelatedEntitiesEvents": ["user"]})
runs = [ctx.query(dates, scope, features, "{}"), ctx.query(dates, scope, features, '{"parallel": true}'),
        ctx.query(dates, scope, features, '{"parallel": true}', chunk_size=2)]
print(all(r == runs[0] for r in runs), len(runs[0][1]), sorted({repr(v) for row in runs[0][1] for v in row}))
"""


def test_mode_ties_are_the_same_sequential_parallel_chunked_and_split():
    """One entity and eight threads: the parallel run cuts its dates into
    ranges, and every tie must still go to the same value."""
    out = subprocess.run([sys.executable, "-c", MODE_TIES], capture_output=True, text=True, timeout=120,
                         env={**os.environ, "VELTRANE_NUM_THREADS": "8"})
    assert out.returncode == 0, out.stderr
    assert out.stdout.split()[0] == "True", out.stdout


# Two zeros of opposite signs a day apart, for three users: their own
# events, or events without entities (then in every user's windows).
ZERO_DATES = ["2024-01-06T12:00:00", "2024-01-07T12:00:00", "2024-01-08T12:00:00", "2024-01-09T12:00:00"]
ZERO_TIMES = ["2024-01-07T00:00:00", "2024-01-08T00:00:00"]
# Whether a window at date d holds an event at t.
ZERO_WINDOWS = {
    "past": lambda t, d: t < d,
    "future": lambda t, d: t >= d,
    "last 2 days": lambda t, d: f"{d[:8]}{int(d[8:10]) - 2:02d}{d[10:]}" <= t < d,
}


def signed(row):
    """A row whose floats compare with the signs of their zeros."""
    return [(v, math.copysign(1.0, v)) if isinstance(v, float) else v for v in row]


@pytest.mark.parametrize("negative_first", [True, False], ids=["minus-first", "plus-first"])
@pytest.mark.parametrize("bare", [False, True], ids=["own", "without-entities"])
def test_signed_zeros_are_the_windows_own_on_every_path(ctx, negative_first, bare):
    """max and min order -0.0 below 0.0, and mode gives the sign of the
    window's last zero: never the sign of a zero that has left the window."""
    zeros = [-0.0, 0.0] if negative_first else [0.0, -0.0]
    users = ["u0", "u1", "u2"]
    for u in users:
        ctx.new_json_event(event_json("visit", "2024-01-01T00:00:00", {"user": u}, f"v{u}"))
    for who in [None] if bare else users:
        for t, x in zip(ZERO_TIMES, zeros):
            ctx.new_json_event(event_json("p", t, {} if who is None else {"user": who}, f"{who}{t}", amount=x))
    features = []
    for window in ZERO_WINDOWS:
        over = f"(amount) over {window} from p"
        features += [f"max{over}", f"min{over}", f"mode{over}", f"1 / coalesce(max{over}, 0.5)"]
    expected = []
    for d in ZERO_DATES:
        row = []
        for holds in ZERO_WINDOWS.values():
            inside = [x for t, x in zip(ZERO_TIMES, zeros) if holds(t, d)]
            if not inside:
                row += [None, None, None, 2.0]
                continue
            negative = [math.copysign(1.0, x) < 0 for x in inside]
            top = -0.0 if all(negative) else 0.0
            low = -0.0 if any(negative) else 0.0
            row += [top, low, inside[-1], math.copysign(math.inf, top)]
        expected.append(signed(row))
    obs = fixed(*ZERO_DATES)
    for config, chunk_size in [(SEQUENTIAL, None), (PARALLEL, None), (PARALLEL, 1), (PARALLEL, 2)]:
        _, rows = ctx.query(obs, USER_SCOPE, features, config, chunk_size=chunk_size)
        assert [signed(row) for row in rows] == expected * len(users), (config, chunk_size)


# Channels met in another order each day; a group-by map lists its groups in
# the order of their first events in the window.
CHANNELS = ["web", "app", "mob", "tab", "kio", "tv", "car", "pos"]


def channel_events(ctx, label=False):
    events = []
    for u in ["u1", "u2"]:
        for day in range(1, 7):
            order = CHANNELS[day * 3 % 8:] + CHANNELS[:day * 3 % 8]
            for k, ch in enumerate(order[:5]):
                t = f"2024-01-{day:02d}T{k:02d}:00:00"
                events.append((u, t, ch))
                attrs = {"ch": ch, "n": day + k}
                if label:
                    attrs["label"] = f"{ch}{day}"
                ctx.new_json_event(event_json("p", t, {"user": u}, f"{u}{t}", **attrs))
    return events


def test_group_by_maps_list_groups_in_window_order_on_every_path(ctx):
    events = channel_events(ctx)
    dates = [f"2024-01-{d:02d}T12:00:00" for d in range(2, 9)]
    features = ["sum(n) over last 2 days group by ch", "count(*) over past group by ch",
                "coalesce(count(*) over last 3 days group by ch, 0)"]
    expected = []
    for u in ["u1", "u2"]:
        for d in dates:
            row = []
            for back in [2, None, 3]:
                start = None if back is None else f"2024-01-{int(d[8:10]) - back:02d}T12:00:00"
                seen = [ch for who, t, ch in events if who == u and t < d and (start is None or t >= start)]
                row.append(list(dict.fromkeys(seen)))
            expected.append(row)
    obs = fixed(*dates)
    for config, chunk_size in [(SEQUENTIAL, None), (PARALLEL, None), (PARALLEL, 1)]:
        _, rows = ctx.query(obs, USER_SCOPE, features, config, chunk_size=chunk_size)
        assert [[list(m) for m in row] for row in rows] == expected, (config, chunk_size)


def test_group_by_reports_the_first_failing_group(ctx):
    """Every group fails (a sum of texts): the error is the first group's,
    that of the window's first event."""
    events = channel_events(ctx, label=True)
    date = "2024-01-03T12:00:00"
    labels = [f"{ch}{t[8:10].lstrip('0')}" for u, t, ch in events if u == "u1" and "2024-01-01T12" <= t < date]
    for config in [SEQUENTIAL, PARALLEL]:
        with pytest.raises(ValueError) as raised:
            ctx.query(fixed(date), USER_SCOPE, ["sum(label) over last 2 days group by ch"], config)
        message = str(raised.value)
        assert f'"{labels[0]}"' in message, message
        assert not any(f'"{label}"' in message for label in labels[1:]), message
