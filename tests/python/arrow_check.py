"""query_arrow checked against query: the same columns, rows and values.

`CheckedContext` stands for an EventContext in the query tests: each of its
`query` calls also runs `query_arrow` with the same arguments and checks that
both agree cell by cell (or fail with the same exception and message), so
every query those tests make checks the Arrow result too.
"""

import datetime
import json
import math
import struct

import pyarrow as pa
import pytest

ENCODING = b"veltrane.encoding"


def f32(x):
    """x rounded to a 32-bit float, as the engine holds numbers."""
    return struct.unpack("f", struct.pack("f", x))[0]


def parse_datetime(text):
    """A date-time as query writes it ("2024-03-01 13:05:09.123456789"),
    truncated to microseconds as the Arrow column holds it."""
    whole, _, fraction = text.partition(".")
    micros = int((fraction + "000000")[:6]) if fraction else 0
    return datetime.datetime.fromisoformat(whole).replace(microsecond=micros)


def from_json_text(text):
    """The value a JSON text of a mixed column stands for, as query gives it.
    The texts are in the events dump's form, with NaN, Infinity and -Infinity
    for the numbers JSON has no form for: an aliased value is the pair
    [alias, value] ([null, value] without an alias), or, for a text alias over
    a text, an object with "alias", "value" and "not_a_map"; a date-time is a
    text with "T" where query writes a blank."""
    return decoded(json.loads(text))


def decoded(x):
    if isinstance(x, list):
        # Lists hold one kind, never null: a text or null with another kind
        # after it is an aliased value.
        if len(x) == 2 and (x[0] is None or (isinstance(x[0], str) and not isinstance(x[1], str))):
            return (x[0] or "", decoded(x[1]))
        return [decoded(v) for v in x]
    if isinstance(x, dict):
        if "not_a_map" in x:
            return (x["alias"], decoded(x["value"]))
        return {k: decoded(v) for k, v in x.items()}
    if isinstance(x, str) and len(x) >= 19 and x[10:11] == "T" and x[4] == "-":
        return x.replace("T", " ", 1)
    return x


def same_value(got, want):
    """got == want, with NaN equal to NaN, -0.0 apart from 0.0, ints apart
    from floats, and got's numbers rounded to 32-bit floats."""
    if isinstance(want, float):
        if not isinstance(got, float):
            return False
        got = f32(got)
        return (math.isnan(got) and math.isnan(want)) or (got == want and math.copysign(1, got) == math.copysign(1, want))
    if isinstance(want, (tuple, list)):
        return (type(got) is type(want) and len(got) == len(want)
                and all(same_value(g, w) for g, w in zip(got, want)))
    if isinstance(want, dict):
        return isinstance(got, dict) and got.keys() == want.keys() and all(same_value(got[k], want[k]) for k in want)
    return type(got) is type(want) and got == want


def assert_cell(field, got, want, where):
    """`got`, an Arrow cell (as to_pylist gives it) of `field`, stands for
    `want`, the same cell as query gives it."""
    t = field.type
    if want is None:
        assert got is None, where
        return
    if pa.types.is_null(t):
        pytest.fail(f"{where}: null column, query has {want!r}")
    elif field.metadata and field.metadata.get(ENCODING) == b"json":
        assert isinstance(got, str), where
        assert same_value(from_json_text(got), want), f"{where}: {got} for {want!r}"
    elif pa.types.is_float32(t):
        assert isinstance(want, (int, float)) and not isinstance(want, bool), where
        if isinstance(want, float) and math.isnan(want):
            assert math.isnan(got), where
        else:
            assert got == f32(float(want)), where
            assert math.copysign(1.0, got) == math.copysign(1.0, want), where  # the zero's sign
    elif pa.types.is_int32(t) or pa.types.is_boolean(t) or pa.types.is_string(t) or pa.types.is_large_string(t):
        assert type(got) is type(want) and got == want, where
    elif pa.types.is_date32(t):
        assert got.isoformat() == want, where
    elif pa.types.is_timestamp(t):
        assert t.unit == "us" and t.tz is None, where
        assert got == parse_datetime(want), where
    elif pa.types.is_list(t) or pa.types.is_large_list(t):
        assert isinstance(want, list) and len(got) == len(want), where
        for i, (g, w) in enumerate(zip(got, want)):
            assert_cell(t.value_field, g, w, f"{where}[{i}]")
    elif pa.types.is_map(t):
        assert isinstance(want, dict), where
        got = dict(got)
        assert list(got) == list(want), where  # in one order
        for k in want:
            assert_cell(t.item_field, got[k], want[k], f"{where}[{k!r}]")
    else:
        pytest.fail(f"{where}: unexpected Arrow type {t}")


def assert_same_result(result, table):
    """The Arrow table holds query's (names, rows)."""
    names, rows = result
    assert table.column_names == names
    assert table.num_rows == len(rows)
    for c, name in enumerate(names):
        field = table.schema.field(c)
        cells = table.column(c).to_pylist()
        for r, row in enumerate(rows):
            assert_cell(field, cells[r], row[c], f"column {name!r} row {r}")


class CheckedContext:
    """An EventContext whose query is checked against query_arrow."""

    def __init__(self, inner):
        self._inner = inner

    def __getattr__(self, name):
        return getattr(self._inner, name)

    def query(self, *args, **kwargs):
        try:
            expected = self._inner.query(*args, **kwargs)
        except Exception as e:
            with pytest.raises(type(e)) as arrow_error:
                self._inner.query_arrow(*args, **kwargs)
            # Messages that name the method name the one called.
            assert str(arrow_error.value) == str(e).replace("query() ", "query_arrow() ", 1)
            raise
        assert_same_result(expected, pa.table(self._inner.query_arrow(*args, **kwargs)))
        return expected
