"""The scale-out recipe of examples/scale_out_dask.py on a local Dask cluster of
worker processes: the partitions' Arrow tables joined into one, sorted by user
and observation date, are the table of one context holding every event.

dask[distributed] and pyarrow are the optional `scale-out` dependencies that
`make test` installs; without them this module fails to import rather than
skip.
"""

import collections
import json
import pathlib
import re
import sys

import pyarrow as pa
import pytest
from dask.distributed import Client, LocalCluster

import veltrane

ROOT = pathlib.Path(__file__).parents[2]
sys.path.insert(0, str(ROOT / "examples"))

import scale_out_dask as recipe  # noqa: E402

N_PARTITIONS = 5


@pytest.fixture(scope="module")
def events():
    events = list(recipe.generate_events(n_users=150, n_events=4_000, seed=7))
    # A JSON text spread over several lines still makes one line of a partition.
    events[0] = json.dumps(json.loads(events[0]), indent=2)
    return events


@pytest.fixture(scope="module")
def paths(events, tmp_path_factory):
    return recipe.write_partitions(events, recipe.ENTITY_TYPE, N_PARTITIONS,
                                   str(tmp_path_factory.mktemp("partitions")))


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as c:
        yield c


def test_partitions_hold_each_user_once_and_every_global_event(events, paths):
    users_in = collections.defaultdict(set)
    global_ids = {json.loads(e)["event_id"] for e in events if not json.loads(e)["entities"]}
    for p, path in enumerate(paths):
        with open(path, encoding="utf-8") as f:
            held = [json.loads(line) for line in f]
        for e in held:
            assert e["entities"] == {} or recipe.ENTITY_TYPE in e["entities"], e
            if e["entities"]:
                users_in[e["entities"]["user"]].add(p)
        assert global_ids <= {e["event_id"] for e in held}
    assert all(len(parts) == 1 for parts in users_in.values())
    per_partition = collections.Counter(p for parts in users_in.values() for p in parts)
    assert len(per_partition) == N_PARTITIONS and max(per_partition.values()) < len(users_in) / 2


SEQUENTIAL = json.dumps({"parallel": False})

# None in every row but u1's: a column of the Arrow type null in the other
# partitions.
ONLY_U1 = "if(@entities.user = 'u1', 1.5, null) as only_u1"

CASES = [
    pytest.param(recipe.OBS_DATES, recipe.QUERY + [ONLY_U1], SEQUENTIAL, id="fixed-dates"),
    # Each user's span of events, widened by the events without entities.
    pytest.param(json.dumps({"Interval": {"entity_types": ["user"], "date_part": "Week", "nth": 1}}),
                 recipe.QUERY, json.dumps({"parallel": True}), id="weekly-interval-parallel"),
    # At each visit, reading an attribute of the visit itself.
    pytest.param(json.dumps({"AllEventsByEntity": ["user"]}),
                 recipe.QUERY + ["@page as page", "@spent_before := sum(amount) over past",
                                 "@spent_before * 2 as twice_spent"],
                 SEQUENTIAL, id="at-each-visit"),
]


@pytest.mark.parametrize("obs_dates, query, query_config", CASES)
def test_partitioned_rows_equal_one_context(events, paths, client, obs_dates, query, query_config):
    table = recipe.query_partitions(client, paths, obs_dates, recipe.SCOPE, query, query_config)

    whole = veltrane.EventContext()
    for e in events:
        whole.new_json_event(e)
    one = pa.table(whole.query_arrow(obs_dates, recipe.SCOPE, query, query_config))

    by_user_and_date = [("user", "ascending"), ("obs_dt", "ascending")]
    assert table.column_names == one.column_names
    keys = list(zip(one.column("user").to_pylist(), one.column("obs_dt").to_pylist()))
    assert len(set(keys)) == len(keys) > 300
    assert table.sort_by(by_user_and_date).equals(one.sort_by(by_user_and_date))


def test_a_column_none_in_a_partition_joins_the_others(paths):
    # The tasks' own function, run here: u1 is in one partition only.
    tables = [recipe.query_partition(path, recipe.OBS_DATES, recipe.SCOPE, ["@entities.user as user", ONLY_U1],
                                     SEQUENTIAL) for path in paths]
    assert sorted(str(t.schema.field("only_u1").type) for t in tables) == ["float"] + ["null"] * (N_PARTITIONS - 1)
    with pytest.raises(pa.ArrowInvalid):
        pa.concat_tables(tables)
    joined = pa.concat_tables(tables, promote_options="default")
    assert joined.schema.field("only_u1").type == pa.float32()
    assert joined.column("only_u1").drop_null().to_pylist() == [1.5] * 3


def test_page_shows_the_example_as_it_is():
    def lines(text):
        return "\n".join(line.strip() for line in text.splitlines())

    example = lines((ROOT / "examples" / "scale_out_dask.py").read_text(encoding="utf-8"))
    excerpts = re.findall(r"^```py\n(.*?)^```$", (ROOT / "docs" / "scale_out.md").read_text(encoding="utf-8"),
                          re.M | re.S)
    assert len(excerpts) >= 4
    for excerpt in excerpts:
        assert lines(excerpt).strip() in example, excerpt
