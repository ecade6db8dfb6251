"""The nine features in Polars: observations joined to earlier events, one
filtered aggregate per feature in a group-by.

Edges and empty windows follow veltrane, as in duck.py (see features.py):
- the join keeps events with ts < obs, and each filter adds the included start;
- observations without earlier events come back through a left join onto the
  observations, their counts and sums filled with 0 as veltrane gives them;
- the previous calendar month ends at 00:00:00 of t's month, excluded;
- the last purchase is the one with the highest insertion number;
- days since the last event count calendar dates;
- the deviation of fewer than two purchases is 0.0.

Polars reads its thread count once, at import: run this module in a process
whose POLARS_MAX_THREADS is set to measure one thread.
"""

from __future__ import annotations

import time

import polars as pl
import pyarrow as pa

import features


def load(events: pa.Table, obs: pa.Table) -> tuple[pl.DataFrame, pl.DataFrame, float]:
    start = time.perf_counter()
    ev = pl.from_arrow(events).rechunk()
    ob = pl.from_arrow(obs).rechunk()
    return ev, ob, time.perf_counter() - start


def memory_bytes(ev: pl.DataFrame, ob: pl.DataFrame) -> int:
    return int(ev.estimated_size() + ob.estimated_size())


def _frame(ev: pl.DataFrame, ob: pl.DataFrame) -> pl.DataFrame:
    ts = pl.col("ts")
    obs = pl.col("obs")
    amount = pl.col("amount")
    purchase = pl.col("event_type") == "purchase"
    in_7d = ts >= obs - pl.duration(days=7)
    in_30d = ts >= obs - pl.duration(days=30)
    in_90d = ts >= obs - pl.duration(days=90)
    month_start = obs.dt.truncate("1mo")
    prev_month = (ts >= month_start.dt.offset_by("-1mo")) & (ts < month_start)
    year_start = obs.dt.truncate("1y")
    p90 = purchase & in_90d
    grouped = (
        ob.lazy()
        .join(ev.lazy(), on="entity", how="inner")
        .filter(ts < obs)
        .group_by("entity", "obs")
        .agg(
            in_30d.sum().alias("count_30d"),
            amount.filter(purchase & in_7d).sum().alias("purchase_sum_7d"),
            amount.filter(purchase & in_90d & (pl.col("channel") == "web")).mean().alias("web_purchase_avg_90d"),
            amount.filter(purchase).sort_by(pl.col("seq").filter(purchase)).last().alias("last_purchase"),
            (obs.first().dt.date() - ts.max().dt.date()).dt.total_days().alias("days_since_last_event"),
            amount.filter(p90).median().alias("purchase_median_90d"),
            amount.filter(purchase & prev_month).sum().alias("purchase_sum_last_month"),
            amount.filter(purchase & (ts >= year_start)).sum().alias("purchase_sum_ytd"),
            pl.when(amount.filter(p90).count() < 2)
            .then(0.0)
            .otherwise(amount.filter(p90).std(ddof=1))
            .alias("purchase_stdev_90d"),
        )
    )
    zero_fill = ["count_30d", "purchase_sum_7d", "purchase_sum_last_month", "purchase_sum_ytd", "purchase_stdev_90d"]
    return (
        ob.lazy()
        .join(grouped, on=["entity", "obs"], how="left")
        .with_columns([pl.col(c).fill_null(0) for c in zero_fill])
        .with_columns(pl.col("obs").dt.epoch("s").alias("obs"))
        .collect()
    )


def run(ev: pl.DataFrame, ob: pl.DataFrame) -> tuple[dict, float]:
    """The features keyed by (entity, obs seconds), and the query's seconds."""
    start = time.perf_counter()
    frame = _frame(ev, ob)
    seconds = time.perf_counter() - start
    cols = [frame.get_column(c).to_list() for c in ["entity", "obs", *features.NAMES]]
    return {(row[0], row[1]): tuple(row[2:]) for row in zip(*cols)}, seconds


if __name__ == "__main__":
    # Child process of run.py: load the two Arrow files, print the fastest
    # query's seconds.
    import sys

    events, obs, repeat = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with pa.memory_map(events) as e_src, pa.memory_map(obs) as o_src:
        ev, ob, _ = load(pa.ipc.open_file(e_src).read_all(), pa.ipc.open_file(o_src).read_all())
    print(min(run(ev, ob)[1] for _ in range(repeat)))
