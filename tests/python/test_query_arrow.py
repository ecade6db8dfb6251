"""EventContext.query_arrow: the Arrow form of query's result.

Every query the query tests make through the `ctx` fixture is also run
through query_arrow and compared cell by cell (arrow_check.py); this module
covers what those do not: the type of each kind of column, the readers
(pyarrow, Polars, DuckDB), the result object and its lifetime.
"""

import gc
import json

import duckdb
import polars as pl
import pyarrow as pa
import pytest

import veltrane
from helpers import event_json

OBS = json.dumps({"Fixed": {"entity_types": ["user"], "dates": ["2024-01-03T00:00:00"]}})
SCOPE = '"AllEvents"'
SEQUENTIAL = "{}"


@pytest.fixture
def filled(ctx):
    ctx.new_json_event(event_json(event_id="e1", time="2024-01-01T10:00:00.123456789",
                                  entities={"user": "u1"}, amount=1.5, cat="a", tags=["x", "y"],
                                  m={"k": 1.0}, flag=True))
    ctx.new_json_event(event_json(event_id="e2", time="2024-01-02T00:00:00",
                                  entities={"user": "u2"}, amount=2.0, cat="b"))
    return ctx


U1 = "@entities.user = 'u1'"
JSON = {b"veltrane.encoding": b"json"}

# (id, feature, Arrow type, field metadata)
TYPES = [
    ("int", "count(*) over past", pa.int32(), None),
    ("num", "sum(amount) over past", pa.float32(), None),
    ("bool", "any(flag) over past", pa.bool_(), None),
    ("str", "@entities.user", pa.string(), None),
    ("date", "date(obs_dt)", pa.date32(), None),
    ("datetime", "last(event_time) over past", pa.timestamp("us"), None),
    ("list-str", "last(tags) over past", pa.list_(pa.string()), None),
    ("map-num", "sum(amount) over past group by cat", pa.map_(pa.string(), pa.float32()), None),
    ("map-str", "last(cat) over past group by cat", pa.map_(pa.string(), pa.string()), None),
    ("attribute-map", "last(m) over past", pa.map_(pa.string(), pa.float32()), None),
    ("none", "coalesce(null, null)", pa.null(), None),
    ("int-and-num", f"if({U1}, 1, 1.5)", pa.float32(), None),
    ("int-and-none", f"if({U1}, 1, null)", pa.int32(), None),
    ("str-and-int", f"if({U1}, 'a', 1)", pa.string(), JSON),
    ("datetime-and-date", f"if({U1}, obs_dt, date(obs_dt))", pa.string(), JSON),
]


@pytest.mark.parametrize("feature, arrow_type, metadata", [row[1:] for row in TYPES],
                         ids=[row[0] for row in TYPES])
@pytest.mark.parametrize("config", ["{}", '{"parallel": true}'], ids=["sequential", "parallel"])
def test_column_types_follow_the_values(filled, feature, arrow_type, metadata, config):
    filled.query(OBS, SCOPE, [feature], config)  # the cells, checked against query
    field = pa.table(filled.query_arrow(OBS, SCOPE, [feature], config)).schema.field(0)
    assert field.name == feature
    assert field.type == arrow_type
    assert field.metadata == metadata


def test_mixtures_hold_the_json_forms(filled):
    table = pa.table(filled.query_arrow(OBS, SCOPE, [f"if({U1}, 'a', 1) as x",
                                                      f"if({U1}, 1, 1.5) as y"], SEQUENTIAL))
    assert table.to_pydict() == {"x": ['"a"', "1"], "y": [1.0, 1.5]}


# (feature giving u1's value, its JSON text): u2 gets the text "a", so that
# each column is a mixture.
JSON_TEXTS = [
    ("0 - 1.0/0.0", "-Infinity"),
    ("0.0/0.0", "NaN"),
    ("-0.0", "-0.0"),
    ("last(x) over past", "[null,2.5]"),
    ("last(y) over past", '["b",-0.0]'),
    ("last(w) over past", '{"alias":"b","value":"t","not_a_map":[null]}'),
    ("last(m) over past", '{"k":[null,1.5]}'),
    ("last(tags) over past", '["x","y"]'),
    ("obs_dt", '"2024-01-03T00:00:00"'),
    ("date(obs_dt)", '"2024-01-03"'),
]


def test_json_texts_keep_what_query_gives(ctx):
    # Attributes in the events dump's form of aliased values.
    ctx.new_json_event(event_json(event_id="e1", time="2024-01-01T10:00:00", entities={"user": "u1"},
                                  x=[None, 2.5], y=["b", -0.0], w={"alias": "b", "value": "t", "not_a_map": [None]},
                                  m={"k": [None, 1.5]}, tags=["x", "y"]))
    ctx.new_json_event(event_json(event_id="e2", time="2024-01-02T00:00:00", entities={"user": "u2"}))
    features = [f"if({U1}, {feature}, 'a')" for feature, _ in JSON_TEXTS]
    for config in ("{}", '{"parallel": true}'):
        _, rows = ctx.query(OBS, SCOPE, features, config)  # the cells, decoded and checked against query
        assert [type(v) for v in rows[0][3:6]] == [tuple] * 3
        table = pa.table(ctx.query_arrow(OBS, SCOPE, features, config))
        assert [table.column(i).to_pylist() for i in range(len(features))] == [[text, '"a"'] for _, text in JSON_TEXTS]
        assert all(table.schema.field(i).metadata == JSON for i in range(len(features)))


FEATURES = ["@entities.user as user", "count(*) over past as n", "sum(amount) over past as total",
            "last(event_time) over past as t", "date(obs_dt) as d", "last(tags) over past as tags"]


def test_pyarrow_polars_and_duckdb_read_the_same_table(filled):
    result = filled.query_arrow(OBS, SCOPE, FEATURES, SEQUENTIAL)
    table = pa.table(result)
    assert table.num_rows == 2 and table.column_names == [f.split(" as ")[1] for f in FEATURES]
    frame = pl.DataFrame(result)
    assert frame.schema["n"] == pl.Int32 and frame.schema["total"] == pl.Float32
    assert frame.schema["t"] == pl.Datetime("us") and frame.schema["d"] == pl.Date
    assert frame.to_arrow().cast(table.schema).equals(table)
    duck = duckdb.sql("select * from result").arrow()
    duck = duck.read_all() if isinstance(duck, pa.RecordBatchReader) else duck
    assert duck.cast(table.schema).equals(table)


def test_many_entities_on_the_pool_give_the_sequential_table(ctx):
    # Each thread writes its entities' rows in place; the kind of a column
    # is decided by whichever thread writes first, and a mixture may meet
    # in any order.
    for i in range(3000):
        ctx.new_json_event(event_json(event_id=f"e{i}", time=f"2024-01-0{1 + i % 3}T00:00:00",
                                      entities={"user": f"u{i}"}, amount=float(i % 13)))
    features = ["@entities.user as user", "sum(amount) over past as total",
                "if(@entities.user = 'u2999', 'a', 1) as mixed", "if(@entities.user = 'u5', 1.5, 1) as num",
                "if(@entities.user = 'u1500', null, obs_dt) as t"]
    sequential = pa.table(ctx.query_arrow(OBS, SCOPE, features, SEQUENTIAL))
    assert sequential.num_rows == 3000
    assert sequential.schema.field("mixed").metadata == JSON
    for chunk_size in (None, 7):
        parallel = pa.table(ctx.query_arrow(OBS, SCOPE, features, '{"parallel": true}', chunk_size=chunk_size))
        assert parallel.equals(sequential)
        assert parallel.schema.field("mixed").metadata == JSON


def test_empty_result_has_its_schema(ctx):
    result = ctx.query_arrow(OBS, SCOPE, ["count(*) over past as n", "1 as one"], SEQUENTIAL)
    table = pa.table(result)
    assert table.num_rows == 0
    assert table.schema == pa.schema([("n", pa.null()), ("one", pa.null())])
    assert pl.DataFrame(result).columns == ["n", "one"]
    assert pa.table(ctx.query_arrow(OBS, SCOPE, [], SEQUENTIAL)).num_columns == 0


def test_result_outlives_the_context_and_streams_again(filled):
    result = filled.query_arrow(OBS, SCOPE, FEATURES, '{"parallel": true}', chunk_size=1)
    first = pa.table(result)
    del filled
    gc.collect()
    assert pa.table(result).equals(first)
    assert pa.schema(result) == first.schema
    # Capsules a consumer never opens are freed with them.
    result.__arrow_c_stream__()
    result.__arrow_c_schema__()
    assert pa.RecordBatchReader._import_from_c_capsule(result.__arrow_c_stream__(None)).read_all().equals(first)


def test_result_object():
    assert veltrane.ArrowResult.__arrow_c_stream__.__text_signature__ == "($self, requested_schema=None)"
    assert veltrane.ArrowResult.__arrow_c_schema__.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        veltrane.ArrowResult()
    with pytest.raises(TypeError):
        type("Sub", (veltrane.ArrowResult,), {})
    with pytest.raises(TypeError):
        veltrane.ArrowResult.__arrow_c_schema__(1)
    ctx = veltrane.EventContext()
    result = ctx.query_arrow(OBS, SCOPE, ["1 as one"], SEQUENTIAL)
    with pytest.raises(TypeError):
        result.__arrow_c_stream__(None, 1)
    assert "arrow_array_stream" in repr(result.__arrow_c_stream__())
    assert "arrow_schema" in repr(result.__arrow_c_schema__())
