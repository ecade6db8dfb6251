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


def json_of(cell):
    """The JSON form (parsed) of a value as query gives it: what a column of
    JSON texts holds for it."""
    if isinstance(cell, tuple):
        alias, inner = cell
        return {"alias": alias, "value": json_of(inner)}
    if isinstance(cell, float):
        return None if math.isnan(cell) or math.isinf(cell) else f32(cell)
    if isinstance(cell, str) and len(cell) >= 19 and cell[10:11] == " " and cell[4] == "-":
        return cell.replace(" ", "T", 1)
    if isinstance(cell, list):
        return [json_of(x) for x in cell]
    if isinstance(cell, dict):
        return {k: json_of(v) for k, v in cell.items()}
    return cell


def normalised_json(x):
    if isinstance(x, float):
        return f32(x)
    if isinstance(x, list):
        return [normalised_json(v) for v in x]
    if isinstance(x, dict):
        out = {k: normalised_json(v) for k, v in x.items()}
        if set(out) == {"alias", "value"} and out["alias"] is None:
            out["alias"] = ""  # query gives an absent alias as ""
        return out
    return x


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
        assert normalised_json(json.loads(got)) == json_of(want), where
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
