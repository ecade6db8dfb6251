"""Events in and out of the store: schema, events, flushes."""

import json

import pytest

import veltrane
from helpers import event_json


def test_empty_store(ctx):
    assert ctx.schema() == "{}"
    assert ctx.events() == []


def test_schema_is_indented_json(ctx):
    ctx.new_json_event(event_json("purchase", amount=1.0))
    assert ctx.schema() == '{\n  "purchase": {\n    "amount": "Num"\n  }\n}'


def test_schema_of_several_types_and_kinds(ctx):
    ctx.new_json_event(event_json("purchase", amount=1.0, shop="s1", tags=["a"]))
    ctx.new_json_event(event_json("visit", time="2024-01-02T00:00:00", page={"x": 1, "y": 2}))
    ctx.new_json_event(event_json("empty"))
    text = ctx.schema()
    assert json.loads(text) == {
        "purchase": {"amount": "Num", "shop": "Str", "tags": "VecCat"},
        "visit": {"page": "MapNum", "page.x": "Num", "page.y": "Num"},
        "empty": {},
    }
    # Two spaces per level, one entry per line.
    assert '\n  "visit": {\n' in text and '\n    "page.x": "Num"' in text


# Events of every shape the store keeps, each written back as compact JSON.
EVENTS = [
    ("plain", '{"event_type":"a","event_time":"2024-01-01T00:00:00","entities":{"user":"u1"},'
              '"event_id":"e1","experiment_id":null,"attrs":{"x":0.5}}'),
    ("no-id-no-attrs", '{"event_type":"a","event_time":"2024-01-01T08:00:00","entities":{"user":"u1"},'
                       '"event_id":null,"experiment_id":null,"attrs":null}'),
    ("experiment", '{"event_type":"b","event_time":"2024-01-02T00:00:00.250","entities":'
                   '{"shop":"s1","user":"u2"},"event_id":"e2","experiment_id":"x1","attrs":{"n":3.0}}'),
    ("no-entities", '{"event_type":"c","event_time":"2024-01-03T00:00:00","entities":{},'
                    '"event_id":"e3","experiment_id":null,"attrs":{"s":"t"}}'),
    ("nested", '{"event_type":"d","event_time":"2024-01-04T00:00:00.000001","entities":{"user":"u1"},'
               '"event_id":"e4","experiment_id":null,"attrs":{"m":{"k":{"z":true}},"v":[1.0,2.5],'
               '"b":[true,false],"w":["p","q"],"ms":{"a":"b"}}}'),
]


@pytest.mark.parametrize("text", [t for _, t in EVENTS], ids=[i for i, _ in EVENTS])
def test_event_comes_back_as_compact_json(ctx, text):
    ctx.new_json_event(text)
    [back] = ctx.events()
    assert json.loads(back) == json.loads(text)


def test_event_array_form_comes_back_as_object(ctx):
    ctx.new_json_event('["a", "2024-01-01T00:00:00", {"user": "u1"}, "e1", null, {"x": 1.5}]')
    assert ctx.events() == [
        '{"event_type":"a","event_time":"2024-01-01T00:00:00","entities":{"user":"u1"},'
        '"event_id":"e1","experiment_id":null,"attrs":{"x":1.5}}']


def test_events_round_trip(ctx):
    for _, text in EVENTS:
        ctx.new_json_event(text)
    listed = ctx.events()
    assert len(listed) == len(EVENTS)
    again = veltrane.EventContext()
    for text in listed:
        again.new_json_event(text)
    # Same events in the same order; the keys of attribute maps follow hash
    # order, which differs from store to store.
    assert [json.loads(e) for e in again.events()] == [json.loads(e) for e in listed]
    assert json.loads(again.schema()) == json.loads(ctx.schema())


# Values whose written form used to read back as another value or kind: an
# aliased value (written as an object, read back as a map) and a map with a
# repeated name (whose dropped value decided the map's kind).
DUMPED = [
    {"best": ["score", 3], "text": ["t", "x"], "plain": [None, "y"], "deep": ["a", ["b", {"k": 1}]],
     "m": {"a": "x", "a2": 1}},
    {"best": ["score", 4], "text": ["u", "z"], "plain": [None, "w"], "deep": ["c", ["d", {"k": 2}]],
     "m": {"a2": 2}},
]


def test_dump_reads_back_into_an_equal_store(ctx):
    repeated = '{"a": "x", "a": 1}'
    texts = [event_json(event_id=f"e{i}", time=f"2024-01-0{i + 1}T00:00:00", **attrs)
             for i, attrs in enumerate(DUMPED)]
    texts[0] = texts[0].replace('"m": {"a": "x", "a2": 1}', '"m": ' + repeated)
    texts[1] = texts[1].replace('"m": {"a2": 2}', '"m": {"a": 2}')
    for text in texts:
        ctx.new_json_event(text)
    dump = ctx.events()
    copy = veltrane.EventContext()
    for text in dump:
        copy.new_json_event(text)
    assert [json.loads(e) for e in copy.events()] == [json.loads(e) for e in dump]
    assert json.loads(copy.schema()) == json.loads(ctx.schema())
    assert json.loads(ctx.schema())["purchase"]["best"] == "Num"
    assert json.loads(ctx.schema())["purchase"]["m"] == "MapNum"
    features = ["best", "text", "plain", "deep", "m.a"]
    assert copy.query('"AllEvents"', '"AllEvents"', features, "{}") == \
        ctx.query('"AllEvents"', '"AllEvents"', features, "{}")
    # What the original takes next, the copy takes too.
    later = event_json(event_id="later", time="2024-01-09T00:00:00", best=5.0, m={"a": 7})
    for store in (ctx, copy):
        store.new_json_event(later)
    assert json.loads(copy.schema()) == json.loads(ctx.schema())


@pytest.mark.parametrize("attrs, column", [
    ('{"x": 3.5e38}', 64),
    ('{"x": [1, -3.4028236e38]}', 68),
    ('{"x": {"y": {"z": 1e39}}}', 76),
])
def test_numbers_beyond_a_float_are_refused_where_they_stand(ctx, attrs, column):
    ctx.new_json_event(event_json(event_id="e1", x=1.0))
    before = (ctx.events(), ctx.schema())
    text = '{"event_type": "e", "event_time": "2024-01-01", "attrs": ' + attrs + "}"
    with pytest.raises(ValueError) as raised:
        ctx.new_json_event(text)
    assert str(raised.value) == f"number out of range at line 1 column {column}"
    assert (ctx.events(), ctx.schema()) == before


def fill(ctx):
    ctx.new_json_event(event_json(event_id="plain", x=1.0))
    ctx.new_json_event(event_json(event_id="x1-a", experiment_id="x1", x=2.0))
    ctx.new_json_event(event_json(event_id="x1-b", experiment_id="x1", x=3.0))
    ctx.new_json_event(event_json(event_id="x2-a", experiment_id="x2", x=4.0))


def ids(ctx):
    return sorted(json.loads(e)["event_id"] for e in ctx.events())


@pytest.mark.parametrize("flush, left", [
    (lambda c: c.flush(), []),
    (lambda c: c.flush_experiments(), ["plain"]),
    (lambda c: c.flush_experiment("x1"), ["plain", "x2-a"]),
    (lambda c: c.flush_experiment(experiment_id="x2"), ["plain", "x1-a", "x1-b"]),
    (lambda c: c.flush_experiment("none-such"), ["plain", "x1-a", "x1-b", "x2-a"]),
], ids=["flush", "flush_experiments", "flush_experiment", "flush_experiment-keyword",
        "flush_experiment-unknown"])
def test_flushes(ctx, flush, left):
    fill(ctx)
    assert flush(ctx) is None
    assert ids(ctx) == left


def test_events_keep_insertion_order_when_flushed_slots_are_taken_again(ctx):
    fill(ctx)
    ctx.flush_experiment("x1")
    ctx.new_json_event(event_json(event_id="then-1"))
    ctx.new_json_events([event_json(event_id="then-2", time="2023-01-01T00:00:00"),
                         event_json(event_id="then-3")])
    dump = ctx.events()
    assert [json.loads(e)["event_id"] for e in dump] == ["plain", "x2-a", "then-1", "then-2", "then-3"]
    copy = veltrane.EventContext()
    copy.new_json_events(dump)
    assert copy.events() == dump


def test_flush_empties_the_schema_and_frees_ids(ctx):
    fill(ctx)
    ctx.flush()
    assert ctx.schema() == "{}"
    # A flushed id can be stored again, with another kind for x.
    ctx.new_json_event(event_json(event_id="plain", x="text"))
    assert ids(ctx) == ["plain"]
