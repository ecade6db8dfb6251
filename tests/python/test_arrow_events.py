"""Events from Arrow: load_arrow_events gives the store the same events rendered as JSON give."""

import datetime
import json
import random
import re

import pyarrow as pa
import pytest

import veltrane

OBS = json.dumps({"Fixed": {"entity_types": ["user"], "dates": ["2024-06-01T00:00:00"]}})
SCOPE = json.dumps({"RelatedEntitiesEvents": ["user"]})
QUERY = ["count(*) over past as n", "sum(price) over past as total", "last(tag) over past as last_tag"]
ROLES = ("event_type", "event_time", "entities", "event_id", "experiment_id", "attrs")
EPOCH = datetime.datetime(1970, 1, 1)
PER_SECOND = {"s": 1, "ms": 1000, "us": 10**6, "ns": 10**9}


def state(ctx):
    try:
        rows = ctx.query(OBS, SCOPE, QUERY, "{}")
    except ValueError as e:
        rows = str(e)
    # Parsed: a map's entries are written in the order of its hash table.
    return [json.loads(e) for e in ctx.events()], ctx.schema(), rows


def text_of(when, unit):
    """The timestamp `when` (in `unit`s since the epoch) as the event reader's text."""
    seconds, rest = divmod(when, PER_SECOND[unit])
    t = EPOCH + datetime.timedelta(seconds=seconds)
    nanos = rest * (10**9 // PER_SECOND[unit])
    return t.strftime("%Y-%m-%dT%H:%M:%S") + (f".{nanos:09d}" if nanos else "")


def plain(v):
    """A pyarrow Python value as JSON writes it (maps as objects, the last entry of a key kept)."""
    if isinstance(v, list) and v and all(isinstance(x, tuple) and len(x) == 2 for x in v):
        return {k: plain(x) for k, x in v}
    if isinstance(v, list):
        return [plain(x) for x in v]
    if isinstance(v, dict):
        return {k: plain(x) for k, x in v.items()}
    if v is not None and not isinstance(v, (bool, int, float, str)):
        return float(v)  # half floats
    return v


def texts_of(table):
    """Each row of `table` as the JSON text of its event."""
    times = table.column("event_time")
    unit = times.type.unit if pa.types.is_timestamp(times.type) else None
    raw = times.cast(pa.int64()).to_pylist() if unit else times.to_pylist()
    texts = []
    for row, when in zip(table.drop_columns(["event_time"]).to_pylist(), raw):
        entities = row["entities"]
        entities = dict(entities) if isinstance(entities, list) else entities
        event = {"event_type": row["event_type"], "event_time": text_of(when, unit) if unit else when,
                 "entities": {k: v for k, v in entities.items() if v is not None}}
        for key in ("event_id", "experiment_id"):
            if key in row:
                event[key] = row[key]
        # A null attribute is absent; attrs is there for any attribute column.
        attrs = row.get("attrs")
        attrs = dict(attrs) if isinstance(attrs, list) else attrs
        flat = [k for k in table.column_names if k not in ROLES]
        if attrs is not None or flat:
            attrs = {k: plain(v) for k, v in {**(attrs or {}), **{k: row[k] for k in flat}}.items() if v is not None}
        event["attrs"] = attrs
        texts.append(json.dumps(event))
    return texts


def outcome(load):
    """What a load returns, or its refusal with the place as either loader names it."""
    try:
        return load()
    except ValueError as e:
        return re.sub(r"^(row|event) (\d+): ", r"at \2: ", str(e))


def text_type(rng):
    return rng.choice([pa.string(), pa.large_string(), pa.string_view(), "dict"])


def texts_array(values, kind):
    if kind == "dict":
        return pa.array(values, pa.string()).dictionary_encode()
    return pa.array(values, kind)


def random_table(rng, n):
    """A table of n rows with a column of every kind the loader takes, nulls where they may be."""
    maybe = lambda v, p=0.2: None if rng.random() < p else v  # noqa: E731
    cols = {}
    cols["event_type"] = texts_array([rng.choice(["purchase", "visit", "é"]) for _ in range(n)], text_type(rng))
    unit = rng.choice(["s", "ms", "us", "ns", "text"])
    per = PER_SECOND.get(unit, 1)
    whens = [rng.randrange(946684800, 1717200000) * per + rng.randrange(per) for _ in range(n)]
    if unit == "text":
        cols["event_time"] = pa.array([text_of(w, "s").replace("T", rng.choice("T ")) for w in whens])
    else:
        cols["event_time"] = pa.array(whens, pa.timestamp(unit))
    users = [f"u{rng.randrange(5)}" for _ in range(n)]
    sessions = [maybe(f"s{rng.randrange(9)}", 0.5) for _ in range(n)]
    if rng.random() < 0.5:
        cols["entities"] = pa.StructArray.from_arrays(
            [texts_array(users, text_type(rng)), texts_array(sessions, text_type(rng))], ["user", "session"])
    else:
        cols["entities"] = pa.array([[("user", u)] + ([("session", s)] if s else []) for u, s in zip(users, sessions)],
                                    pa.map_(pa.string(), pa.string()))
    cols["event_id"] = pa.array([maybe(f"e{rng.randrange(n)}", 0.3) for _ in range(n)], pa.string())
    if rng.random() < 0.5:
        cols["experiment_id"] = pa.array([maybe("x1", 0.7) for _ in range(n)], pa.large_string())
    cols["price"] = pa.array([maybe(rng.uniform(-1e6, 1e6)) for _ in range(n)], pa.float64())
    cols["tag"] = texts_array([maybe(rng.choice(["a", "bb", "a long text of more than twelve bytes"]))
                               for _ in range(n)], text_type(rng))
    ints = {pa.int8(): 7, pa.int16(): 15, pa.int32(): 31, pa.int64(): 63}
    for t, bits in ints.items():
        cols[f"i{bits}"] = pa.array([maybe(rng.randrange(-2**bits, 2**bits)) for _ in range(n)], t)
    for t, bits in {pa.uint8(): 8, pa.uint32(): 32, pa.uint64(): 64}.items():
        cols[f"u{bits}"] = pa.array([maybe(rng.randrange(2**bits)) for _ in range(n)], t)
    cols["f32"] = pa.array([maybe(rng.uniform(-3e38, 3e38)) for _ in range(n)], pa.float32())
    cols["f16"] = pa.array([maybe(rng.uniform(-60000, 60000)) for _ in range(n)], pa.float16()) \
        if hasattr(pa.lib, "HalfFloatArray") else pa.nulls(n)
    cols["flag"] = pa.array([maybe(rng.random() < 0.5) for _ in range(n)], pa.bool_())
    cols["nothing"] = pa.nulls(n)
    # Lists of numbers or texts not empty, maps of numbers without None: JSON
    # gives an empty list VecBool and such a map Map, which the schema then
    # refuses beside the others (as it does either way).
    k = lambda: rng.randrange(1, 4)  # noqa: E731
    cols["ints"] = pa.array([maybe([rng.randrange(-9, 9) for _ in range(k())]) for _ in range(n)], pa.list_(pa.int32()))
    cols["reals"] = pa.array([maybe([rng.random() for _ in range(k())]) for _ in range(n)], pa.large_list(pa.float64()))
    cols["flags"] = pa.array([maybe([rng.random() < 0.5 for _ in range(k() - 1)]) for _ in range(n)], pa.list_(pa.bool_()))
    cols["words"] = pa.array([maybe([rng.choice("xyz") * 13 for _ in range(k())]) for _ in range(n)],
                             pa.list_(pa.string_view()))
    cols["view"] = pa.array([maybe([rng.randrange(9) for _ in range(k())]) for _ in range(n)],
                            pa.list_view(pa.int64()))
    cols["pair"] = pa.array([maybe([rng.random(), rng.random()]) for _ in range(n)], pa.list_(pa.float32(), 2))
    cols["point"] = pa.array([maybe({"x": rng.random(), "y": rng.random()}) for _ in range(n)],
                             pa.struct([("x", pa.float64()), ("y", pa.float64())]))
    cols["mixed"] = pa.array([maybe({"a": rng.randrange(9), "b": rng.choice("pq"), "c": [1.5]}) for _ in range(n)],
                             pa.struct([("a", pa.int64()), ("b", pa.string()), ("c", pa.list_(pa.float64()))]))
    cols["labels"] = pa.array([maybe([(rng.choice("abc"), rng.choice("xy")) for _ in range(k())]) for _ in range(n)],
                              pa.map_(pa.string(), pa.string()))
    cols["scores"] = pa.array([maybe([(rng.choice("abc"), rng.random()) for _ in range(k())]) for _ in range(n)],
                              pa.map_(pa.large_string(), pa.float64()))
    if rng.random() < 0.5:
        cols["attrs"] = pa.array([maybe({"depth": rng.randrange(3), "note": maybe("n")}) for _ in range(n)],
                                 pa.struct([("depth", pa.int16()), ("note", pa.string())]))
    elif rng.random() < 0.6:
        cols["attrs"] = pa.array([maybe([(rng.choice(["ka", "kb"]), maybe(rng.random())) for _ in range(k() - 1)])
                                  for _ in range(n)], pa.map_(pa.string(), pa.float64()))
    names = list(cols)
    rng.shuffle(names)
    table = pa.table({name: cols[name] for name in names})
    # Batches of slices, so that arrays start at an offset.
    cuts = sorted(rng.sample(range(1, n), 3))
    return pa.Table.from_batches([b for lo, hi in zip([0] + cuts, cuts + [n]) for b in table.slice(lo, hi - lo).to_batches()])


@pytest.mark.parametrize("seed", range(12))
def test_random_tables_load_as_their_json_texts(seed):
    rng = random.Random(seed)
    table = random_table(rng, 120)
    by_arrow, by_json = veltrane.EventContext(), veltrane.EventContext()
    # Into a context that holds events already, as into a fresh one.
    if seed % 2:
        for ctx in (by_arrow, by_json):
            ctx.new_json_event(json.dumps({"event_type": "visit", "event_time": "2024-01-01",
                                           "entities": {"user": "u0"}, "event_id": "e0"}))
    loaded = outcome(lambda: by_arrow.load_arrow_events(table))
    assert loaded == outcome(lambda: by_json.new_json_events(texts_of(table)))
    assert isinstance(loaded, int) and loaded > 80  # about a fifth of the ids repeat
    assert state(by_arrow) == state(by_json)


def test_sources_polars_duckdb_and_a_reader():
    import duckdb
    import polars as pl
    table = random_table(random.Random(99), 50).select(["event_type", "event_time", "entities", "price", "tag"])
    expected = veltrane.EventContext()
    expected.load_arrow_events(table)
    reader = pa.RecordBatchReader.from_batches(table.schema, table.to_batches())
    con = duckdb.connect()
    con.register("t", table)
    for source in (pl.from_arrow(table), con.sql("select * from t"), reader):
        ctx = veltrane.EventContext()
        assert ctx.load_arrow_events(source) == 50
        assert state(ctx) == state(expected)


def base(n=3, **extra):
    cols = {"event_type": ["a"] * n, "event_time": ["2024-01-01"] * n, "entities": [{"user": "u"}] * n}
    cols.update(extra)
    return pa.table(cols)


@pytest.mark.parametrize("table, message", [
    (base(event_type=["a", None, "b"]), "row 1: column event_type: null"),
    (base(event_time=["2024-01-01", "2024-01-01", "soon"]), "row 2: column event_time: Failed to parse date time"),
    (base(event_time=["2024-01-01", "2024-01-01T10:00:00+01:00", "x"]),
     "row 1: column event_time: The library only supports date times without timezone information"),
    (base(event_time=pa.array([0, -10**11, 0], pa.timestamp("s"))),
     "row 1: column event_time: a time outside the years 0 to 9999"),
    (base(entities=[{"user": "u"}, None, {"user": "u"}]), "row 1: column entities: null"),
    (base(x=[1.0, 1e300, 1.0]), "row 1: column x: number out of range"),
    (base(x=[1.0, 2.0, float("nan")]), "row 2: column x: nan has no JSON form"),
    (base(xs=pa.array([[1], [2, None], []], pa.list_(pa.int64()))), "row 1: column xs.item: a null item in a list"),
    (base(p=[{"x": 1.0}, {"x": None}, {"x": 2.0}]), "row 1: New attribute value"),
    (base(d=pa.array([1, 2, 3], pa.decimal128(5, 2))), "column d: decimal (Arrow format 'd:5,2') has no JSON kind"),
    (base(b=pa.array([b"x"] * 3, pa.binary())), "column b: binary (Arrow format 'z') has no JSON kind"),
    (base(t=pa.array([1, 2, 3], pa.duration("s"))), "column t: duration (Arrow format 'tDs') has no JSON kind"),
    (base(t=pa.array([1, 2, 3], pa.timestamp("s"))), "column t: timestamp has no JSON kind"),
    (base(event_time=pa.array([1, 2, 3], pa.timestamp("s", tz="UTC"))),
     "column event_time: a timestamp with a time zone (Arrow format 'tss:UTC')"),
    (base(xs=pa.array([[[1]]] * 3)), "column xs: a list of lists, structs, maps or timestamps has no JSON kind"),
    (base(event_type=[1, 2, 3]), "column event_type: expected a text (utf8, large utf8 or utf8 view), not Arrow format 'l'"),
    (base(event_time=[1, 2, 3]), "column event_time: expected a timestamp or a text, not Arrow format 'l'"),
    (base(entities=["u", "v", "w"]), "column entities: expected a struct or a map of texts, not Arrow format 'u'"),
    (base(entities=[{"user": 1}] * 3), "column entities.user: expected a text"),
    (base(attrs=[1, 2, 3]), "column attrs: expected a struct or a map, not Arrow format 'l'"),
    (base().drop_columns(["entities"]), "no column entities"),
    (pa.Table.from_arrays([pa.array(["a"]), pa.array(["a"]), pa.array(["2024-01-01"]), pa.array([{"u": "v"}])],
                          ["event_type", "event_type", "event_time", "entities"]), "column event_type is given twice"),
])
def test_refusals_name_the_row_and_the_column_and_store_nothing(table, message):
    ctx = veltrane.EventContext()
    ctx.new_json_event(json.dumps({"event_type": "a", "event_time": "2024-01-01", "entities": {"user": "u"},
                                   "event_id": "kept"}))
    before = state(ctx)
    with pytest.raises(ValueError) as e:
        ctx.load_arrow_events(table)
    assert str(e.value).startswith(message), str(e.value)
    assert state(ctx) == before
    fresh = veltrane.EventContext()
    with pytest.raises(ValueError):
        fresh.load_arrow_events(table)
    assert fresh.events() == [] and fresh.schema() == veltrane.EventContext().schema()


def test_a_refusal_in_a_later_batch_drops_the_batches_before_it():
    good = base(1000, x=[1.0] * 1000)
    bad = base(5, x=[1.0, 1.0, 1.0, 1.0, 1e300])
    ctx = veltrane.EventContext()
    with pytest.raises(ValueError, match="^row 1004: column x: number out of range$"):
        ctx.load_arrow_events(pa.Table.from_batches(good.to_batches() + bad.to_batches()))
    assert ctx.events() == []


def test_arguments_and_streams_that_fail():
    ctx = veltrane.EventContext()
    with pytest.raises(TypeError, match="argument 'data' must have __arrow_c_stream__"):
        ctx.load_arrow_events([1, 2])
    with pytest.raises(TypeError):
        ctx.load_arrow_events()

    class NoCapsule:
        def __arrow_c_stream__(self, requested_schema=None):
            return 42

    with pytest.raises(TypeError, match="must return a PyCapsule named 'arrow_array_stream'"):
        ctx.load_arrow_events(NoCapsule())

    class Reentrant:
        """Reads the context being loaded while its argument is read."""
        def __arrow_c_stream__(self, requested_schema=None):
            ctx.events()

    with pytest.raises(RuntimeError, match="already mutably borrowed"):
        ctx.load_arrow_events(Reentrant())

    table = base(2)

    def batches():
        yield from table.to_batches()
        raise RuntimeError("the source broke")

    reader = pa.RecordBatchReader.from_batches(table.schema, batches())
    with pytest.raises(ValueError, match="the Arrow stream failed .*the source broke"):
        ctx.load_arrow_events(reader)
    assert ctx.events() == []


def test_repeated_ids_are_dropped_and_the_count_returned():
    table = base(4, event_id=["a", "b", "a", None])
    ctx = veltrane.EventContext()
    assert ctx.load_arrow_events(table) == 3
    assert ctx.load_arrow_events(table) == 1


def test_the_peers_data_loads_as_its_json_texts():
    import os
    import sys
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench", "peers"))
    import arrow_tables
    import gen
    import vt

    data = gen.generate(300)
    by_json, _, _ = vt.ingest(data)
    by_arrow = veltrane.EventContext()
    assert by_arrow.load_arrow_events(arrow_tables.veltrane_events_table(data)) == data.n_events
    assert by_arrow.events() == by_json.events()
    obs = vt.obs_config(data)
    assert vt.run(by_arrow, obs, True)[0] == vt.run(by_json, obs, True)[0]
