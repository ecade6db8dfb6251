"""The generated columns as Arrow tables, the peers' common input."""

from __future__ import annotations

import pyarrow as pa

from gen import Data


def _timestamps(seconds: list[int]) -> pa.Array:
    return pa.array(seconds, pa.int64()).cast(pa.timestamp("s")).cast(pa.timestamp("us"))


def events_table(data: Data) -> pa.Table:
    return pa.table(
        {
            "entity": pa.array(data.entity, pa.string()),
            "ts": _timestamps(data.ts),
            "seq": pa.array(data.seq, pa.int64()),
            "event_type": pa.array(data.event_type, pa.string()),
            "amount": pa.array(data.amount, pa.float64()),
            "category": pa.array(data.category, pa.string()),
            "channel": pa.array(data.channel, pa.string()),
        }
    )


def obs_table(data: Data) -> pa.Table:
    return pa.table(
        {
            "entity": pa.array(data.obs_entity, pa.string()),
            "obs": _timestamps(data.obs_ts),
        }
    )


def veltrane_events_table(data: Data) -> pa.Table:
    """The events as `load_arrow_events` takes them, the same events as
    gen.event_json_texts writes (amounts to two decimals)."""
    return pa.table(
        {
            "event_type": pa.array(data.event_type, pa.string()),
            "event_time": _timestamps(data.ts),
            "entities": pa.StructArray.from_arrays([pa.array(data.entity, pa.string())], ["user"]),
            "amount": pa.array([None if a is None else round(a, 2) for a in data.amount], pa.float64()),
            "category": pa.array(data.category, pa.string()),
            "channel": pa.array(data.channel, pa.string()),
        }
    )
