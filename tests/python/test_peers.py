"""veltrane's feature values against DuckDB's on 1,000 generated entities
(the nine features and the fallback set of bench/peers/features.py), and a
run of every form of bench/forms.py.

The benchmark's DuckDB query is first checked against a literal, window by
window computation, so that a fault in the peer query cannot pass for one in
veltrane. DuckDB and pyarrow are the optional `peers` dependencies, which
`make test` installs: without them this module fails to import rather than
being skipped, so the check cannot silently stop running.
"""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench", "peers"))

import arrow_tables  # noqa: E402
import duck  # noqa: E402
import features  # noqa: E402
import gen  # noqa: E402
import reference  # noqa: E402


@pytest.fixture(scope="module")
def data():
    return gen.generate(1_000)


@pytest.fixture(scope="module")
def duck_values(data):
    con, _ = duck.connect(arrow_tables.events_table(data), arrow_tables.obs_table(data))
    values, _ = duck.run(con, None)
    con.close()
    return values


def _assert_no_mismatch(left, right):
    counts, examples = features.mismatches(left, right)
    assert counts == {name: 0 for name in features.NAMES}, examples


def test_data_puts_events_on_window_edges(data):
    # Without events exactly on the edges, a wrong edge rule would pass.
    starts = {(e, o - days * gen.DAY) for e, o in zip(data.obs_entity, data.obs_ts) for days in (0, 7, 30, 90)}
    on_edge = sum((e, t) in starts for e, t in zip(data.entity, data.ts))
    assert on_edge >= 50


def test_duckdb_query_matches_window_by_window_computation(data, duck_values):
    assert len(duck_values) == len(data.obs_ts)
    _assert_no_mismatch(duck_values, reference.run(data))


@pytest.mark.parametrize("method", ["run", "run_arrow"])
@pytest.mark.parametrize("parallel", [False, True], ids=["sequential", "parallel"])
def test_veltrane_matches_duckdb(data, duck_values, parallel, method):
    import vt

    ctx, _, _ = vt.ingest(data)
    values, _ = getattr(vt, method)(ctx, vt.obs_config(data), parallel)
    _assert_no_mismatch(values, duck_values)


def test_veltrane_matches_duckdb_on_the_fallback_set(data):
    # The forms the compiled plan does not cover (nth, mode with its ties,
    # argmin, any, in, sum(if(...)), a variable read by date_diff, hour(...)
    # of a result, group by): the evaluator's values against DuckDB's.
    import vt

    con, _ = duck.connect(arrow_tables.events_table(data), arrow_tables.obs_table(data))
    expected, _ = duck.run(con, None, "fallback")
    con.close()
    ctx, _, _ = vt.ingest(data)
    values, _ = vt.run_arrow(ctx, vt.obs_config(data), True, "fallback")
    counts, examples = features.mismatches(values, expected, "fallback")
    assert counts == {name: 0 for name in features.names("fallback")}, examples


def test_every_form_of_the_forms_benchmark_runs():
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
    import forms

    ctx, obs_of, _ = forms.load(100)
    assert forms.failures(ctx, obs_of, '{"parallel": false}', forms.FORMS) == []
