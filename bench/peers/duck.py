"""The nine features in DuckDB: observations joined to earlier events, one
aggregate with a FILTER clause per feature.

Edges and empty windows follow veltrane (see features.py):
- The join keeps events with ts < obs: every window ends at the observation
  date with that instant left out; each FILTER adds the included start.
- A feature that veltrane answers with 0 or 0.0 for an empty window (counts,
  sums, the deviation of fewer than two values) is wrapped in coalesce / CASE;
  the others stay NULL, as veltrane's None.
- The previous calendar month ends at 00:00:00 of t's month, excluded:
  veltrane's whole-day windows end at the next midnight.
- The last purchase is the one with the highest insertion number; the data gives
  every event of an entity its own second, so time order and insertion order
  agree.
- Days since the last event count calendar dates, as veltrane's date_diff does.

The fallback set of features.py follows the same rules (QUERY_FALLBACK,
QUERY_FALLBACK_BEST).
"""

from __future__ import annotations

import time

import duckdb
import pyarrow as pa

import features

QUERY = """
SELECT o.entity,
       epoch(o.obs)::BIGINT AS obs,
       count(e.seq) FILTER (WHERE e.ts >= o.obs - INTERVAL 30 DAY) AS count_30d,
       coalesce(sum(e.amount) FILTER (WHERE e.event_type = 'purchase'
                                      AND e.ts >= o.obs - INTERVAL 7 DAY), 0) AS purchase_sum_7d,
       avg(e.amount) FILTER (WHERE e.event_type = 'purchase' AND e.channel = 'web'
                             AND e.ts >= o.obs - INTERVAL 90 DAY) AS web_purchase_avg_90d,
       arg_max(e.amount, e.seq) FILTER (WHERE e.event_type = 'purchase') AS last_purchase,
       o.obs::DATE - max(e.ts)::DATE AS days_since_last_event,
       median(e.amount) FILTER (WHERE e.event_type = 'purchase'
                                AND e.ts >= o.obs - INTERVAL 90 DAY) AS purchase_median_90d,
       coalesce(sum(e.amount) FILTER (
           WHERE e.event_type = 'purchase'
             AND e.ts >= date_trunc('month', o.obs)::TIMESTAMP - INTERVAL 1 MONTH
             AND e.ts < date_trunc('month', o.obs)::TIMESTAMP), 0)
           AS purchase_sum_last_month,
       coalesce(sum(e.amount) FILTER (WHERE e.event_type = 'purchase'
                                      AND e.ts >= date_trunc('year', o.obs)::TIMESTAMP), 0)
           AS purchase_sum_ytd,
       CASE WHEN count(e.amount) FILTER (WHERE e.event_type = 'purchase'
                                         AND e.ts >= o.obs - INTERVAL 90 DAY) < 2 THEN 0
            ELSE stddev_samp(e.amount) FILTER (WHERE e.event_type = 'purchase'
                                               AND e.ts >= o.obs - INTERVAL 90 DAY)
       END AS purchase_stdev_90d
FROM obs o
LEFT JOIN events e ON e.entity = o.entity AND e.ts < o.obs
GROUP BY o.entity, o.obs
"""


# What a skilled DuckDB user writes: integer entity and observation ids, the
# window starts computed once per observation as columns of its table (by
# `prepare_best`, not timed), one join on (id, ts < cutoff), one aggregate
# with FILTER per feature, grouped by the observation id alone. The same
# edges and empty-window results as QUERY.
QUERY_BEST = """
SELECT o.oid,
       count(e.seq) FILTER (WHERE e.ts >= o.start_30d) AS count_30d,
       coalesce(sum(e.amount) FILTER (WHERE e.purchase AND e.ts >= o.start_7d), 0) AS purchase_sum_7d,
       avg(e.amount) FILTER (WHERE e.purchase AND e.web AND e.ts >= o.start_90d) AS web_purchase_avg_90d,
       arg_max(e.amount, e.seq) FILTER (WHERE e.purchase) AS last_purchase,
       any_value(o.obs_date) - max(e.ts)::DATE AS days_since_last_event,
       median(e.amount) FILTER (WHERE e.purchase AND e.ts >= o.start_90d) AS purchase_median_90d,
       coalesce(sum(e.amount) FILTER (WHERE e.purchase AND e.ts >= o.start_last_month
                                      AND e.ts < o.start_month), 0) AS purchase_sum_last_month,
       coalesce(sum(e.amount) FILTER (WHERE e.purchase AND e.ts >= o.start_year), 0) AS purchase_sum_ytd,
       CASE WHEN count(e.amount) FILTER (WHERE e.purchase AND e.ts >= o.start_90d) < 2 THEN 0
            ELSE stddev_samp(e.amount) FILTER (WHERE e.purchase AND e.ts >= o.start_90d)
       END AS purchase_stdev_90d
FROM obs_best o
LEFT JOIN events_best e ON e.eid = o.eid AND e.ts < o.obs
GROUP BY o.oid
"""


# The fallback set of features.py, as QUERY: the mode's ranks in a window
# function over the purchases of each observation's 90 days (the category
# whose count's last occurrence comes first wins a tie), the rest one
# aggregate per feature. nth counts from 0, a DuckDB list from 1; the
# smallest purchase's time is the first of equal amounts; an empty map where
# no event falls in the window, as veltrane gives it.
QUERY_FALLBACK = """
WITH ranked AS (
    SELECT o.entity, o.obs, e.category, e.seq,
           row_number() OVER (PARTITION BY o.entity, o.obs, e.category ORDER BY e.seq) AS occurrence
    FROM obs o
    JOIN events e ON e.entity = o.entity AND e.ts < o.obs AND e.ts >= o.obs - INTERVAL 90 DAY
    WHERE e.event_type = 'purchase'),
modes AS (
    SELECT entity, obs, first(category ORDER BY occurrence DESC, seq) AS purchase_mode_category_90d
    FROM ranked
    GROUP BY entity, obs),
rest AS (
    SELECT o.entity, o.obs,
           (list(e.amount ORDER BY e.seq) FILTER (WHERE e.event_type = 'purchase'
                                                  AND e.ts >= o.obs - INTERVAL 90 DAY))[2] AS purchase_second_90d,
           first(e.ts ORDER BY e.amount, e.seq) FILTER (
               WHERE e.event_type = 'purchase' AND e.ts >= o.obs - INTERVAL 90 DAY) AS purchase_argmin_90d,
           coalesce(bool_or(e.amount > 200) FILTER (WHERE e.event_type = 'purchase'
                                                    AND e.ts >= o.obs - INTERVAL 30 DAY), false) AS big_purchase_30d,
           coalesce(sum(e.amount) FILTER (WHERE e.event_type = 'purchase' AND e.channel IN ('web', 'app')
                                          AND e.ts >= o.obs - INTERVAL 30 DAY), 0) AS web_app_purchase_sum_30d,
           coalesce(sum(CASE WHEN e.channel = 'web' THEN e.amount ELSE 0 END) FILTER (
               WHERE e.event_type = 'purchase' AND e.ts >= o.obs - INTERVAL 90 DAY), 0) AS web_purchase_sum_90d,
           o.obs::DATE - (max(e.ts) FILTER (WHERE e.event_type = 'purchase' AND e.amount > 100))::DATE
               AS days_since_big_purchase,
           hour(coalesce(max(e.ts), o.obs)) AS last_event_hour,
           coalesce(histogram(e.channel) FILTER (WHERE e.ts >= o.obs - INTERVAL 30 DAY), MAP {}) AS channel_counts_30d
    FROM obs o
    LEFT JOIN events e ON e.entity = o.entity AND e.ts < o.obs
    GROUP BY o.entity, o.obs)
SELECT r.* EXCLUDE (obs), epoch(r.obs)::BIGINT AS obs, m.purchase_mode_category_90d
FROM rest r
LEFT JOIN modes m ON m.entity = r.entity AND m.obs = r.obs
"""

# The fallback set as QUERY_BEST (the tables of prepare_best).
QUERY_FALLBACK_BEST = """
WITH ranked AS (
    SELECT o.oid, e.category, e.seq,
           row_number() OVER (PARTITION BY o.oid, e.category ORDER BY e.seq) AS occurrence
    FROM obs_best o
    JOIN events_best e ON e.eid = o.eid AND e.ts < o.obs AND e.ts >= o.start_90d
    WHERE e.purchase),
modes AS (
    SELECT oid, first(category ORDER BY occurrence DESC, seq) AS purchase_mode_category_90d
    FROM ranked
    GROUP BY oid),
rest AS (
    SELECT o.oid,
           (list(e.amount ORDER BY e.seq) FILTER (WHERE e.purchase AND e.ts >= o.start_90d))[2]
               AS purchase_second_90d,
           first(e.ts ORDER BY e.amount, e.seq) FILTER (WHERE e.purchase AND e.ts >= o.start_90d)
               AS purchase_argmin_90d,
           coalesce(bool_or(e.amount > 200) FILTER (WHERE e.purchase AND e.ts >= o.start_30d), false)
               AS big_purchase_30d,
           coalesce(sum(e.amount) FILTER (WHERE e.purchase AND e.channel IN ('web', 'app')
                                          AND e.ts >= o.start_30d), 0) AS web_app_purchase_sum_30d,
           coalesce(sum(CASE WHEN e.web THEN e.amount ELSE 0 END) FILTER (WHERE e.purchase AND e.ts >= o.start_90d), 0)
               AS web_purchase_sum_90d,
           any_value(o.obs_date) - (max(e.ts) FILTER (WHERE e.purchase AND e.amount > 100))::DATE
               AS days_since_big_purchase,
           hour(coalesce(max(e.ts), any_value(o.obs))) AS last_event_hour,
           coalesce(histogram(e.channel) FILTER (WHERE e.ts >= o.start_30d), MAP {}) AS channel_counts_30d
    FROM obs_best o
    LEFT JOIN events_best e ON e.eid = o.eid AND e.ts < o.obs
    GROUP BY o.oid)
SELECT r.*, m.purchase_mode_category_90d
FROM rest r
LEFT JOIN modes m USING (oid)
"""

QUERIES = {"nine": (QUERY, QUERY_BEST), "fallback": (QUERY_FALLBACK, QUERY_FALLBACK_BEST)}


def connect(events: pa.Table, obs: pa.Table) -> tuple[duckdb.DuckDBPyConnection, float]:
    """An in-memory database holding both tables, and the seconds it took."""
    con = duckdb.connect(":memory:")
    start = time.perf_counter()
    con.register("events_arrow", events)
    con.execute("CREATE TABLE events AS SELECT * FROM events_arrow")
    con.unregister("events_arrow")
    con.register("obs_arrow", obs)
    con.execute("CREATE TABLE obs AS SELECT * FROM obs_arrow")
    con.unregister("obs_arrow")
    return con, time.perf_counter() - start


def prepare_best(con: duckdb.DuckDBPyConnection, which: str = "nine") -> dict:
    """The tables of QUERY_BEST beside those of QUERY (not timed: a user
    shapes the tables once for many queries), and the key (entity, obs
    seconds) of each observation id. The fallback set's events also keep
    their category and channel."""
    con.execute("CREATE TABLE entity_ids AS SELECT entity, row_number() OVER (ORDER BY entity)::INTEGER AS eid "
                "FROM (SELECT DISTINCT entity FROM obs UNION SELECT DISTINCT entity FROM events)")
    extra = ", e.category, e.channel" if which == "fallback" else ""
    con.execute(f"""
        CREATE TABLE events_best AS
        SELECT i.eid, e.ts, e.seq, e.amount, e.event_type = 'purchase' AS purchase, e.channel = 'web' AS web{extra}
        FROM events e JOIN entity_ids i USING (entity)
        ORDER BY i.eid, e.ts""")
    con.execute("""
        CREATE TABLE obs_best AS
        SELECT row_number() OVER ()::INTEGER AS oid, i.eid, o.entity, o.obs, o.obs::DATE AS obs_date,
               o.obs - INTERVAL 30 DAY AS start_30d, o.obs - INTERVAL 7 DAY AS start_7d,
               o.obs - INTERVAL 90 DAY AS start_90d,
               date_trunc('month', o.obs)::TIMESTAMP - INTERVAL 1 MONTH AS start_last_month,
               date_trunc('month', o.obs)::TIMESTAMP AS start_month,
               date_trunc('year', o.obs)::TIMESTAMP AS start_year
        FROM obs o JOIN entity_ids i USING (entity)""")
    rows = con.execute("SELECT oid, entity, epoch(obs)::BIGINT FROM obs_best").fetchall()
    return {oid: (entity, obs) for oid, entity, obs in rows}


def run_best(con: duckdb.DuckDBPyConnection, keys: dict, threads: int | None,
             which: str = "nine") -> tuple[dict, float]:
    """QUERY_BEST (of the set `which`) as `run` times QUERY; `keys` from
    prepare_best."""
    return _timed(con, QUERIES[which][1], threads, lambda table: _keyed_by_oid(table, keys, features.names(which)))


def _keyed_by_oid(table, keys: dict, names: list[str]) -> dict:
    cols = [table.column(c).to_pylist() for c in ["oid", *names]]
    return {keys[row[0]]: tuple(row[1:]) for row in zip(*cols)}


def ordered_load(events: pa.Table, threads: int) -> float:
    """Seconds DuckDB takes to make a table of its own from the Arrow table,
    ordered by entity and time (as veltrane's store keeps its events), in a
    fresh in-memory database on `threads` threads."""
    con = duckdb.connect(":memory:")
    con.execute(f"SET threads = {int(threads)}")
    con.register("events_arrow", events)
    start = time.perf_counter()
    con.execute("CREATE TABLE events AS SELECT * FROM events_arrow ORDER BY entity, ts")
    seconds = time.perf_counter() - start
    con.close()
    return seconds


def ndjson_load(path: str, threads: int | None) -> float:
    """Seconds DuckDB takes to read the NDJSON file at `path` into a table of
    its own (`read_json`), in a fresh in-memory database; `threads` None uses
    every core."""
    con = duckdb.connect(":memory:")
    if threads is not None:
        con.execute(f"SET threads = {int(threads)}")
    quoted = "'" + path.replace("'", "''") + "'"
    start = time.perf_counter()
    con.execute(f"CREATE TABLE events_json AS SELECT * FROM read_json({quoted}, format = 'newline_delimited')")
    seconds = time.perf_counter() - start
    con.close()
    return seconds


def memory_bytes(con: duckdb.DuckDBPyConnection) -> int:
    """Bytes DuckDB's buffer manager holds (the in-memory tables)."""
    return int(con.execute("SELECT sum(memory_usage_bytes) FROM duckdb_memory()").fetchone()[0])


def run(con: duckdb.DuckDBPyConnection, threads: int | None, which: str = "nine") -> tuple[dict, float]:
    """The features of the set `which` keyed by (entity, obs seconds), and
    the seconds of the query up to its Arrow table (the conversion for
    comparison is not timed).

    `threads` None uses every core.
    """
    names = features.names(which)

    def keyed(table):
        cols = [table.column(c).to_pylist() for c in ["entity", "obs", *names]]
        return {(row[0], row[1]): tuple(row[2:]) for row in zip(*cols)}

    return _timed(con, QUERIES[which][0], threads, keyed)


def _timed(con: duckdb.DuckDBPyConnection, query: str, threads: int | None, keyed) -> tuple[dict, float]:
    if threads is None:
        con.execute("RESET threads")
    else:
        con.execute(f"SET threads = {int(threads)}")
    start = time.perf_counter()
    # An Arrow table is how DuckDB's users take a result; turning it into
    # Python tuples would time the conversion, not the query.
    # The relation's own Arrow table: through a DB-API result DuckDB 2.x
    # copies the rows once more. The result's fetch_arrow_table() where the
    # relation has no to_arrow_table().
    relation = con.sql(query)
    fetch = getattr(relation, "to_arrow_table", None) or con.execute(query).fetch_arrow_table
    table = fetch()
    seconds = time.perf_counter() - start
    return keyed(table), seconds
