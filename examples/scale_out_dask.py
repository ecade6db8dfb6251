"""Past one machine: events split by user over the workers of a Dask cluster,
one veltrane.EventContext per partition, the same query on each, the rows
gathered.

    python examples/scale_out_dask.py                  # a local cluster of 3 worker processes
    python examples/scale_out_dask.py --scheduler tcp://HOST:8786   # a running cluster

Every user is evaluated from its own events and from the events that concern
no entity at all. A partition that holds all the events of its users, and
every event without entities, therefore gives those users' rows exactly as
one context holding everything would; the partitions' rows together are the
whole table.

Needs the optional dependencies `dask[distributed]` and `pyarrow` (the
`scale-out` extra); veltrane itself does not.
"""

import argparse
import datetime
import json
import os
import random
import tempfile
import zlib
from contextlib import ExitStack

import pyarrow

import veltrane

# Every row of the query is a user's: the users are what the events are split by.
ENTITY_TYPE = "user"

# The entity and the observation date as the first two columns: a row no longer
# depends on where in which partition's table it stands.
QUERY = [
    "@entities.user as user",
    "obs_dt as obs_dt",
    "count(*) over last 7 days where event_type = 'purchase' as purchases_7d",
    "sum(amount) over past where event_type = 'purchase' as spent",
    "median(amount) over last 30 days where event_type = 'purchase' as median_30d",
    "last(category) over past where event_type = 'purchase' as last_category",
    "count(*) over last 30 days where event_type = 'visit' as visits_30d",
    # Price changes concern no entity: every user's window holds them.
    "count(*) over last 7 days where event_type = 'price_change' as price_changes_7d",
]
OBS_DATES = json.dumps({"Fixed": {"entity_types": [ENTITY_TYPE],
                                  "dates": ["2024-02-01T00:00:00", "2024-03-01T00:00:00",
                                            "2024-04-01T00:00:00"]}})
SCOPE = json.dumps({"RelatedEntitiesEvents": [ENTITY_TYPE]})


def partition_of(entity_id, n_partitions):
    """The partition of an entity: a stable hash of its id. Python's hash() of a
    text is salted per process, so two processes would disagree on it."""
    return zlib.crc32(entity_id.encode("utf-8")) % n_partitions


def partitions_of_event(event, entity_type, n_partitions):
    """The partitions that must hold an event (read from its JSON object or
    array form): the one of its entity of `entity_type`; every partition for an
    event without entities, which the windows of every entity read; none for an
    event that concerns other entities only, which no row of `entity_type` reads."""
    entities = event["entities"] if isinstance(event, dict) else event[2]
    if entity_type in entities:
        p = partition_of(entities[entity_type], n_partitions)
        return range(p, p + 1)
    if not entities:
        return range(n_partitions)
    return range(0)


def write_partitions(event_texts, entity_type, n_partitions, directory):
    """Writes event JSON texts into one file per partition, a text a line, and
    returns the files' paths. Streams: the events are never all in memory. A
    line break in a JSON text can only stand between its tokens, so it becomes
    a blank."""
    paths = [os.path.join(directory, f"part-{p:04d}.jsonl") for p in range(n_partitions)]
    with ExitStack() as stack:
        files = [stack.enter_context(open(path, "w", encoding="utf-8")) for path in paths]
        for text in event_texts:
            for p in partitions_of_event(json.loads(text), entity_type, n_partitions):
                files[p].write(text.replace("\r", " ").replace("\n", " "))
                files[p].write("\n")
    return paths


def query_partition(path, obs_dates, scope, query, query_config):
    """One partition's task: loads the partition's file into a context of its
    own, runs the query and returns the result as a pyarrow Table. The context
    is made, used and dropped inside the task, on one thread: an EventContext
    answers only the thread that created it. Only the table leaves the worker,
    as Arrow buffers rather than one Python object per value."""
    ctx = veltrane.EventContext()
    ctx.load_json_events(path)
    return pyarrow.table(ctx.query_arrow(obs_dates, scope, query, query_config))


def query_partitions(client, paths, obs_dates, scope, query, query_config):
    """Runs `query_partition` on the cluster, one task per partition file, and
    joins the tables in partition order. A column that is None in every row of
    a partition has the Arrow type null there; promote_options="default" lets
    it join the other partitions' type. The paths must be readable from every
    worker (on a real cluster, a shared file system)."""
    futures = [client.submit(query_partition, path, obs_dates, scope, query, query_config, pure=False)
               for path in paths]
    tables = client.gather(futures)
    for table in tables[1:]:
        if table.column_names != tables[0].column_names:
            raise ValueError(f"partitions disagree on the columns: {tables[0].column_names} "
                             f"and {table.column_names}")
    return pyarrow.concat_tables(tables, promote_options="default")


START = datetime.datetime(2024, 1, 1)


def generate_events(n_users, n_events, seed=0):
    """Event JSON texts: purchases of users in shops and visits of users, price
    changes that concern no entity, and restocks of shops alone; times spread
    over the first quarter of 2024, ids unique."""
    rng = random.Random(seed)
    categories = ["books", "games", "music", "garden"]
    for i in range(n_events):
        time = (START + datetime.timedelta(seconds=rng.randrange(91 * 86_400))).isoformat()
        user, shop = f"u{rng.randrange(n_users)}", f"s{rng.randrange(20)}"
        kind = rng.random()
        if kind < 0.6:
            event = ("purchase", {"user": user, "shop": shop},
                     {"amount": round(rng.uniform(1, 200), 2), "category": rng.choice(categories)})
        elif kind < 0.9:
            event = ("visit", {"user": user}, {"page": rng.choice(["home", "cart", "search"])})
        elif kind < 0.95:
            event = ("price_change", {}, {"factor": round(rng.uniform(0.8, 1.2), 2)})
        else:
            event = ("restock", {"shop": shop}, {"units": rng.randrange(1, 100)})
        event_type, entities, attrs = event
        yield json.dumps({"event_type": event_type, "event_time": time, "entities": entities,
                          "event_id": f"e{i}", "attrs": attrs})


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scheduler", help="address of a running Dask scheduler; "
                        "without it a local cluster is started")
    parser.add_argument("--workers", type=int, default=3, help="worker processes of the local cluster")
    parser.add_argument("--partitions", type=int, default=6)
    parser.add_argument("--users", type=int, default=1_000)
    parser.add_argument("--events", type=int, default=50_000)
    parser.add_argument("--dir", help="where the partition files go (shared by the workers "
                        "on a real cluster); a temporary directory by default")
    args = parser.parse_args()

    from dask.distributed import Client, LocalCluster

    with ExitStack() as stack:
        directory = args.dir or stack.enter_context(tempfile.TemporaryDirectory())
        paths = write_partitions(generate_events(args.users, args.events), ENTITY_TYPE,
                                 args.partitions, directory)
        if args.scheduler:
            client = stack.enter_context(Client(args.scheduler))
        else:
            cluster = stack.enter_context(LocalCluster(n_workers=args.workers, threads_per_worker=1,
                                                       processes=True, dashboard_address=None))
            client = stack.enter_context(Client(cluster))
        table = query_partitions(client, paths, OBS_DATES, SCOPE, QUERY, json.dumps({"parallel": False}))

    table = table.sort_by([("user", "ascending"), ("obs_dt", "ascending")])
    print(f"{table.num_rows} rows from {args.partitions} partitions")
    print(" | ".join(table.column_names))
    for row in table.slice(0, 6).to_pylist():
        # Numbers are 32-bit floats: seven digits say all they hold.
        print(" | ".join(f"{v:.7g}" if isinstance(v, float) else str(v) for v in row.values()))


if __name__ == "__main__":
    main()
