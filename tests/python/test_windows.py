"""Windows seen through a query: whole days under both edge rules, calendar
keywords at month and leap-day edges, and the same value whichever path
computes an aggregation (a bare aggregation slides over the entity's dates,
the same one inside coalesce(...) is computed date by date)."""

import json

import pytest

import veltrane
from helpers import event_json

SCOPE = json.dumps({"RelatedEntitiesEvents": ["user"]})
HALF_OPEN = "{}"          # [start, end)
END_INCLUDED = json.dumps({"include_events_on_obs_date": True})  # (start, end]

EVENTS = [
    event_json("p", "2023-02-28T12:00:00", {"user": "u1"}, "d", y=2.0),
    event_json("p", "2024-02-28T23:59:59.500", {"user": "u1"}, "a", x=1.0, s="k"),
    event_json("p", "2024-02-29T10:00:00", {"user": "u1"}, "b", s="m"),
    event_json("p", "2024-03-01T00:00:00", {"user": "u1"}, "c", x=4.0),
    # Without entities: in every entity's windows.
    event_json("p", "2024-03-01T00:00:00", {}, "g", y=3.0),
]

# (id, feature, observation date, query configuration, value)
ROWS = [
    # The whole day ends at the next midnight: 23:59:59.5 is still yesterday.
    ("yesterday-late-event", "count(*) over yesterday", "2024-02-29T00:00:00", HALF_OPEN, 1),
    ("yesterday-end-included", "count(*) over yesterday", "2024-03-01T00:00:00", END_INCLUDED, 3),
    ("yesterday-half-open", "count(*) over yesterday", "2024-03-01T00:00:00", HALF_OPEN, 1),
    ("last-month-leap-february", "count(*) over lastmonth", "2024-03-01T00:00:00", HALF_OPEN, 2),
    ("last-month-end-included", "count(*) over lastmonth", "2024-03-01T00:00:00", END_INCLUDED, 4),
    # 29 February a year back is 28 February.
    ("same-day-last-year-from-leap-day", "count(*) over samedaylastyear", "2024-02-29T00:00:00",
     HALF_OPEN, 1),
    ("same-day-last-year-to-leap-year", "count(*) over samedaylastyear", "2025-02-28T12:00:00",
     HALF_OPEN, 1),
    ("past-end-excluded", "count(*) over past", "2024-03-01T00:00:00", HALF_OPEN, 3),
    ("past-end-included", "count(*) over past", "2024-03-01T00:00:00", END_INCLUDED, 5),
    ("future-start-included", "count(*) over future", "2024-03-01T00:00:00", HALF_OPEN, 2),
    ("future-start-excluded", "count(*) over future", "2024-03-01T00:00:00", END_INCLUDED, 0),
    # None is dropped by the nine sliding kinds; empty windows give their empty value.
    ("count-present-values", "count(x) over past", "2025-01-01T00:00:00", HALF_OPEN, 2),
    ("avg-present-values", "avg(x) over past", "2025-01-01T00:00:00", HALF_OPEN, 2.5),
    ("median-drops-none", "median(x) over past", "2025-01-01T00:00:00", HALF_OPEN, 2.5),
    ("values-drop-none", "values(x) over past", "2025-01-01T00:00:00", HALF_OPEN, [1.0, 4.0]),
    ("empty-count", "count(x) over past", "2020-01-01T00:00:00", HALF_OPEN, 0),
    ("empty-sum", "sum(x) over past", "2020-01-01T00:00:00", HALF_OPEN, 0.0),
    ("empty-avg", "avg(x) over past", "2020-01-01T00:00:00", HALF_OPEN, None),
    ("text-extreme", "max(s) over past", "2025-01-01T00:00:00", HALF_OPEN, "m"),
    # Missing data in a where condition: not a member, and no entity of the type.
    ("none-not-in", "count(*) over past where s not in ('k')", "2025-01-01T00:00:00", HALF_OPEN, 4),
    ("none-in", "count(*) over past where x in (1.0)", "2025-01-01T00:00:00", HALF_OPEN, 1),
    ("missing-entity-type", "count(*) over past where entities.shop = 's1'",
     "2025-01-01T00:00:00", HALF_OPEN, 0),
]


@pytest.fixture(scope="module")
def store():
    ctx = veltrane.EventContext()
    for text in EVENTS:
        ctx.new_json_event(text)
    return ctx


def value_at(ctx, feature, date, config):
    obs = json.dumps({"Fixed": {"entity_types": ["user"], "dates": [date]}})
    columns, rows = ctx.query(obs, SCOPE, [feature], config)
    assert columns == [feature] and len(rows) == 1
    return rows[0][0]


@pytest.mark.parametrize("feature, date, config, expected", [r[1:] for r in ROWS],
                         ids=[r[0] for r in ROWS])
def test_window_value(store, feature, date, config, expected):
    assert value_at(store, feature, date, config) == expected
    # The same aggregation computed date by date.
    wrapped = value_at(store, f"coalesce({feature}, null)", date, config)
    assert wrapped == expected


@pytest.mark.parametrize("feature, empty", [
    ("any(f) over last 1 days", None), ("all(f) over last 1 days", None),
    ("max_consecutive_true(f) over last 1 days", None), ("count(*) over last 1 days group by f", None),
    ("count(*) over last 1 days", 0)])
def test_all_events_empty_window_does_not_see_the_next_event(feature, empty):
    """Under "AllEvents" an empty window is absent, and an event just after
    the observation (outside the window) must not change that."""
    ctx = veltrane.EventContext()
    ctx.new_json_event(event_json("p", "2024-01-01T00:00:00", {"user": "u1"}, "a", f=False))
    obs = json.dumps({"Fixed": {"entity_types": ["user"], "dates": ["2024-01-10T00:00:00"]}})

    def u1_value():
        rows = dict((r[0], r[1]) for r in ctx.query(obs, '"AllEvents"', ["@entities.user", feature], "{}")[1])
        return rows["u1"]

    assert u1_value() == empty
    ctx.new_json_event(event_json("p", "2024-01-10T00:00:00.500", {"user": "u2"}, "b", f=True))
    assert u1_value() == empty
