"""The scale-out recipe of examples/scale_out_dask.py on a local Dask cluster of
worker processes: the partitions' rows together, sorted by user and
observation date, are the rows of one context holding every event.

dask[distributed] is the optional `scale-out` dependency that `make test`
installs; without it this module fails to import rather than skip.
"""

import collections
import json
import pathlib
import re
import sys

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

CASES = [
    pytest.param(recipe.OBS_DATES, recipe.QUERY, SEQUENTIAL, id="fixed-dates"),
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
    columns, rows = recipe.query_partitions(client, paths, obs_dates, recipe.SCOPE, query, query_config)

    whole = veltrane.EventContext()
    for e in events:
        whole.new_json_event(e)
    one_columns, one_rows = whole.query(obs_dates, recipe.SCOPE, query, query_config)

    def by_user_and_date(row):
        return row[0], row[1]

    assert columns == one_columns
    assert len({by_user_and_date(r) for r in one_rows}) == len(one_rows) > 300
    assert sorted(rows, key=by_user_and_date) == sorted(one_rows, key=by_user_and_date)


def test_page_shows_the_example_as_it_is():
    def lines(text):
        return "\n".join(line.strip() for line in text.splitlines())

    example = lines((ROOT / "examples" / "scale_out_dask.py").read_text(encoding="utf-8"))
    excerpts = re.findall(r"^```py\n(.*?)^```$", (ROOT / "docs" / "scale_out.md").read_text(encoding="utf-8"),
                          re.M | re.S)
    assert len(excerpts) >= 4
    for excerpt in excerpts:
        assert lines(excerpt).strip() in example, excerpt
