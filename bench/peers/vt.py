"""veltrane's side: events in as JSON texts, a set of features as one query.

Rows hold feature values only, so the query asks for the entity id
(`@entities.user`) and the observation date (`obs_dt`) as two more columns to
key its rows by (entity, obs seconds) like the peers'.
"""

from __future__ import annotations

import calendar
import json
import os
import sys
import time
from collections import defaultdict

import pyarrow as pa
import veltrane

import features
from gen import Data, event_json_texts, iso_time

ENTITY_TYPE = "user"
SCOPE = json.dumps({"RelatedEntitiesEvents": [ENTITY_TYPE]})
KEY_COLUMNS = ["@entities.user", "obs_dt"]


def entity_key_text(entity: str) -> str:
    """An entity key as an object key of the per-entity observation dates."""
    return json.dumps({ENTITY_TYPE: entity}, separators=(",", ":"))


def obs_config(data: Data) -> str:
    """Each entity's own observation dates."""
    dates = defaultdict(list)
    for entity, obs in zip(data.obs_entity, data.obs_ts):
        dates[entity_key_text(entity)].append({"datetime": iso_time(obs)})
    return json.dumps({"EntitySpecific": {"dates": dates}})


def _rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def ingest(data: Data, batch: int = 200_000, text_bytes: list[int] | None = None
           ) -> tuple[veltrane.EventContext, float, int]:
    """A context holding every event, the seconds spent in `new_json_event`,
    and the growth of the process's resident memory over the insertion.
    Given `text_bytes`, appends the total length of the JSON texts to it.

    The texts are made batch by batch outside the timed loop, so that neither
    their making nor all of them at once weigh on the figures.
    """
    ctx = veltrane.EventContext()
    seconds = 0.0
    total_text = 0
    rss_before = _rss_bytes()
    new_event = ctx.new_json_event
    for start in range(0, data.n_events, batch):
        texts = event_json_texts(data, start, min(start + batch, data.n_events))
        total_text += sum(len(text) for text in texts)
        t0 = time.perf_counter()
        for text in texts:
            new_event(text)
        seconds += time.perf_counter() - t0
        del texts
    if text_bytes is not None:
        text_bytes.append(total_text)
    return ctx, seconds, _rss_bytes() - rss_before


def load_file(path: str) -> dict:
    """`load_json_events` of an NDJSON file into a fresh context: the number
    of events, the seconds of the call and the growth of the process's
    resident memory over it (the file is mapped, then unmapped: the growth
    left is the store's). The worker pool's size is this process's
    VELTRANE_NUM_THREADS."""
    ctx = veltrane.EventContext()
    rss_before = _rss_bytes()
    t0 = time.perf_counter()
    n = ctx.load_json_events(path)
    seconds = time.perf_counter() - t0
    return {"events": n, "seconds": seconds, "memory": _rss_bytes() - rss_before}


def load_file_in_child(path: str, threads: int, obs_path: str | None = None, repeat: int = 1) -> dict:
    """load_file in a process of its own, with a pool of `threads` threads.
    Given `obs_path` (a file holding obs_config's text), also "query": the
    seconds of the fastest of `repeat` run_arrow of the nine features over
    the loaded store, parallel unless `threads` is 1."""
    import subprocess

    env = dict(os.environ, VELTRANE_NUM_THREADS=str(threads))
    extra = [obs_path, str(repeat)] if obs_path is not None else []
    out = subprocess.run([sys.executable, os.path.abspath(__file__), path, *extra], env=env, check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def load_arrow_in_child(path: str, threads: int) -> dict:
    """`load_arrow_events` of the Arrow IPC file at `path` (read into memory
    first, not timed) in a process of its own with a pool of `threads`
    threads: the number of events and the seconds of the call."""
    import subprocess

    env = dict(os.environ, VELTRANE_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--arrow", path], env=env, check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def _load_arrow(path: str) -> dict:
    table = pa.ipc.open_file(path).read_all()
    ctx = veltrane.EventContext()
    t0 = time.perf_counter()
    n = ctx.load_arrow_events(table)
    return {"events": n, "seconds": time.perf_counter() - t0}


def _child(argv: list[str]) -> dict:
    if len(argv) == 1:
        return load_file(argv[0])
    ctx = veltrane.EventContext()
    t0 = time.perf_counter()
    n = ctx.load_json_events(argv[0])
    figures = {"events": n, "seconds": time.perf_counter() - t0}
    with open(argv[1]) as f:
        obs_json = f.read()
    parallel = os.environ.get("VELTRANE_NUM_THREADS") != "1"
    figures["query"] = min(run_arrow(ctx, obs_json, parallel)[1] for _ in range(int(argv[2])))
    return figures


def _obs_seconds(text: str) -> int:
    # "2025-03-01 00:00:00"
    return calendar.timegm(time.strptime(text[:19], "%Y-%m-%d %H:%M:%S"))


def run(ctx: veltrane.EventContext, obs_json: str, parallel: bool, which: str = "nine") -> tuple[dict, float]:
    """The features of the set `which` keyed by (entity, obs seconds), and the
    query's seconds."""
    query = KEY_COLUMNS + features.query_texts(which)
    config = json.dumps({"parallel": parallel})
    start = time.perf_counter()
    _columns, rows = ctx.query(obs_json, SCOPE, query, config)
    seconds = time.perf_counter() - start
    return {(row[0], _obs_seconds(row[1])): tuple(row[2:]) for row in rows}, seconds


def run_arrow(ctx: veltrane.EventContext, obs_json: str, parallel: bool, which: str = "nine") -> tuple[dict, float]:
    """As run, through query_arrow: the seconds up to a pyarrow table."""
    query = KEY_COLUMNS + features.query_texts(which)
    config = json.dumps({"parallel": parallel})
    start = time.perf_counter()
    table = pa.table(ctx.query_arrow(obs_json, SCOPE, query, config))
    seconds = time.perf_counter() - start
    columns = [table.column(c).to_pylist() for c in range(table.num_columns)]
    keys = zip(columns[0], (calendar.timegm(t.timetuple()) for t in columns[1]))
    return {key: values for key, values in zip(keys, zip(*columns[2:]))}, seconds


if __name__ == "__main__":
    print(json.dumps(_load_arrow(sys.argv[2]) if sys.argv[1] == "--arrow" else _child(sys.argv[1:])))
