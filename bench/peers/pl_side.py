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

The fallback set of features.py (`run(..., "fallback")`) follows the same
rules, as duck.QUERY_FALLBACK does.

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


def _fallback_frame(ev: pl.DataFrame, ob: pl.DataFrame) -> pl.DataFrame:
    """The fallback set of features.py, with its edges and empty windows as
    in duck.QUERY_FALLBACK: the mode's ranks from a count of each category's
    occurrences in time order, the rest one filtered aggregate per feature."""
    ts = pl.col("ts")
    obs = pl.col("obs")
    amount = pl.col("amount")
    seq = pl.col("seq")
    channel = pl.col("channel")
    purchase = pl.col("event_type") == "purchase"
    in_30d = ts >= obs - pl.duration(days=30)
    in_90d = ts >= obs - pl.duration(days=90)
    p30 = purchase & in_30d
    p90 = purchase & in_90d
    joined = ob.lazy().join(ev.lazy(), on="entity", how="inner").filter(ts < obs)
    modes = (
        joined.filter(p90)
        .sort("seq")
        .with_columns(pl.col("seq").cum_count().over("entity", "obs", "category").alias("occurrence"))
        .group_by("entity", "obs")
        .agg(pl.col("category").sort_by(["occurrence", "seq"], descending=[True, False]).first()
             .alias("purchase_mode_category_90d"))
    )
    grouped = joined.group_by("entity", "obs").agg(
        amount.filter(p90).sort_by(seq.filter(p90)).get(1, null_on_oob=True).alias("purchase_second_90d"),
        ts.filter(p90).sort_by([amount.filter(p90), seq.filter(p90)]).first().alias("purchase_argmin_90d"),
        (amount > 200).filter(p30).any().alias("big_purchase_30d"),
        amount.filter(p30 & channel.is_in(["web", "app"])).sum().alias("web_app_purchase_sum_30d"),
        pl.when(channel == "web").then(amount).otherwise(0.0).filter(p90).sum().alias("web_purchase_sum_90d"),
        (obs.first().dt.date() - ts.filter(purchase & (amount > 100)).max().dt.date()).dt.total_days()
        .alias("days_since_big_purchase"),
        ts.max().dt.hour().cast(pl.Int64).alias("last_event_hour"),
        channel.filter(in_30d).value_counts().alias("channel_counts_30d"),
    )
    return (
        ob.lazy()
        .join(grouped, on=["entity", "obs"], how="left")
        .join(modes, on=["entity", "obs"], how="left")
        .with_columns(
            pl.col("big_purchase_30d").fill_null(False),
            pl.col("web_app_purchase_sum_30d").fill_null(0.0),
            pl.col("web_purchase_sum_90d").fill_null(0.0),
            pl.col("last_event_hour").fill_null(obs.dt.hour().cast(pl.Int64)),
        )
        .with_columns(obs.dt.epoch("s").alias("obs"))
        .collect()
    )


def _counts(pairs) -> dict:
    """value_counts' list of {channel, count} as a map; none: empty."""
    return {} if pairs is None else {pair["channel"]: pair["count"] for pair in pairs}


def run(ev: pl.DataFrame, ob: pl.DataFrame, which: str = "nine") -> tuple[dict, float]:
    """The features of the set `which` keyed by (entity, obs seconds), and the
    query's seconds."""
    start = time.perf_counter()
    frame = _frame(ev, ob) if which == "nine" else _fallback_frame(ev, ob)
    seconds = time.perf_counter() - start
    names = features.names(which)
    cols = [frame.get_column(c).to_list() for c in ["entity", "obs", *names]]
    if "channel_counts_30d" in names:
        i = 2 + names.index("channel_counts_30d")
        cols[i] = [_counts(pairs) for pairs in cols[i]]
    return {(row[0], row[1]): tuple(row[2:]) for row in zip(*cols)}, seconds


if __name__ == "__main__":
    # Child process of run.py: load the two Arrow files, print the fastest
    # query's seconds.
    import sys

    events, obs, repeat = sys.argv[1], sys.argv[2], int(sys.argv[3])
    which = sys.argv[4] if len(sys.argv) > 4 else "nine"
    with pa.memory_map(events) as e_src, pa.memory_map(obs) as o_src:
        ev, ob, _ = load(pa.ipc.open_file(e_src).read_all(), pa.ipc.open_file(o_src).read_all())
    print(min(run(ev, ob, which)[1] for _ in range(repeat)))
