"""Python forms of query results, read back through attributes of the
observation's event. Every kind, Wildcard and NotCalculatedYet included, is
also checked directly in tests/python_lib/conversion_test.cpp."""

import json
import math

import pytest

from helpers import event_json

# (id, attribute value in the event's JSON, its Python form in the result)
ROWS = [
    ("num", 1.5, 1.5),
    ("num-widened", 0.1, 0.10000000149011612),
    ("bool", True, True),
    ("str", "h\u00e9llo", "h\u00e9llo"),
    ("map-num", {"a": 0.1}, {"a": 0.10000000149011612}),
    ("map-str", {"k": "v"}, {"k": "v"}),
    ("map-nested", {"outer": {"inner": {"x": 1.5}}}, {"outer": {"inner": {"x": 1.5}}}),
    ("vec-num", [0.5, 0.1], [0.5, 0.10000000149011612]),
    ("vec-str", ["a", "b"], ["a", "b"]),
    ("vec-bool", [True, False], [True, False]),
]


@pytest.mark.parametrize("given, expected", [row[1:] for row in ROWS],
                         ids=[row[0] for row in ROWS])
def test_attribute_value_forms(ctx, given, expected):
    ctx.new_json_event(event_json(event_id="e1", time="2024-01-01T00:00:00", v=given))
    # Observed at its own time, an event without the attribute reads None.
    ctx.new_json_event(event_json(event_id="e2", time="2024-01-02T00:00:00", w=1.0))
    columns, rows = ctx.query('"AllEvents"', '"AllEvents"', ["v"], "{}")
    assert columns == ["v"]
    assert rows == [[expected], [None]]
    assert type(rows[0][0]) is type(expected)


def test_infinite_sum(ctx):
    # 3e38 twice overflows the 32-bit float.
    ctx.new_json_event(event_json(event_id="e1", time="2024-01-01T00:00:00", v=3e38))
    ctx.new_json_event(event_json(event_id="e2", time="2024-01-02T00:00:00", v=3e38))
    obs = json.dumps({"Fixed": {"entity_types": ["user"], "dates": ["2024-01-03T00:00:00"]}})
    _, [[total]] = ctx.query(obs, '"AllEvents"', ["sum(v) over past"], "{}")
    assert math.isinf(total) and total > 0
