"""Fixed-seed event data shared by veltrane and its peers.

The same columns feed every system: veltrane reads them as JSON texts, DuckDB
and Polars as one Arrow table. Nothing here needs a peer installed.

Times are whole seconds since 1970-01-01 without time zone. Every event of an
entity has its own second, so "the last purchase" never depends on how a system
orders events that share a time.
"""

from __future__ import annotations

import bisect
import calendar
import datetime as dt
import math
import random
from dataclasses import dataclass, field

SEED = 20261214
DAY = 86_400

# Two years of events; observation dates at midnight over the last 18 months.
EVENTS_FROM = calendar.timegm((2024, 1, 1, 0, 0, 0))
EVENTS_TO = calendar.timegm((2026, 1, 1, 0, 0, 0))
OBS_FROM = calendar.timegm((2024, 7, 1, 0, 0, 0))
OBS_DAYS = (EVENTS_TO - OBS_FROM) // DAY  # obs dates 2024-07-01 .. 2025-12-31
OBS_PER_ENTITY = 4

EVENT_TYPES = ("purchase", "view", "login", "refund", "support")
EVENT_TYPE_CUM = (40, 70, 90, 95, 100)
CATEGORIES = tuple(f"cat{i:02d}" for i in range(20))
# Skewed: category i weighs 1/(i+1).
CATEGORY_CUM = tuple(sum(1.0 / (j + 1) for j in range(i + 1)) for i in range(20))
CHANNELS = ("web", "app", "store")
CHANNEL_CUM = (50, 85, 100)
LOG_MAX_AMOUNT = math.log(400.0)


@dataclass
class Data:
    """Columns of the events (in insertion order) and of the observations."""

    entity: list[str] = field(default_factory=list)
    ts: list[int] = field(default_factory=list)
    seq: list[int] = field(default_factory=list)
    event_type: list[str] = field(default_factory=list)
    amount: list[float | None] = field(default_factory=list)
    category: list[str] = field(default_factory=list)
    channel: list[str] = field(default_factory=list)
    obs_entity: list[str] = field(default_factory=list)
    obs_ts: list[int] = field(default_factory=list)

    @property
    def n_events(self) -> int:
        return len(self.ts)


def _edge_times(obs: int) -> list[int]:
    """Times that sit exactly on an edge of some feature's window at `obs`."""
    d = dt.datetime.fromtimestamp(obs, dt.timezone.utc)
    month_start = calendar.timegm((d.year, d.month, 1, 0, 0, 0))
    prev = d.replace(day=1) - dt.timedelta(days=1)
    prev_month_start = calendar.timegm((prev.year, prev.month, 1, 0, 0, 0))
    return [
        obs,  # end of every window: excluded
        obs - 1,  # the last second inside
        obs - 7 * DAY,  # start of the 7-day window: included
        obs - 30 * DAY,
        obs - 90 * DAY,
        prev_month_start,  # first second of the previous month: included
        month_start - 1,  # 23:59:59 on its last day: inside, whole days end at midnight
        calendar.timegm((d.year, 1, 1, 0, 0, 0)),  # start of the year: included
    ]


# The deep profile: few entities with long histories.
DEEP_EVENTS = (55_000, 65_000)
DEEP_OBS_PER_ENTITY = 100


def generate(n_entities: int = 100_000, seed: int = SEED, edge_share: float = 0.2,
             events: tuple[int, int] = (1, 99), obs_per_entity: int = OBS_PER_ENTITY) -> Data:
    """N entities with 1-99 events each (`events`: the bounds), 4 observation
    dates each (`obs_per_entity`).

    A share of the entities (`edge_share`) gets one more purchase exactly on a
    window edge of one of its observation dates, so that the edge rules are
    exercised and not left to chance.
    """
    rng = random.Random(seed)
    rand = rng.random
    data = Data()
    span = EVENTS_TO - EVENTS_FROM
    seq = 0
    for i in range(n_entities):
        entity = f"u{i:06d}"
        obs_days = rng.sample(range(OBS_DAYS), obs_per_entity)
        obs_days.sort()
        obs_list = [OBS_FROM + d * DAY for d in obs_days]
        n = rng.randint(*events)
        times = set()
        while len(times) < n:
            times.add(EVENTS_FROM + int(rand() * span))
        edge_time = None
        if rand() < edge_share:
            t = rng.choice(_edge_times(rng.choice(obs_list)))
            if EVENTS_FROM <= t < EVENTS_TO and t not in times:
                times.add(t)
                edge_time = t
        for t in sorted(times):
            if t == edge_time:
                etype = "purchase"
            else:
                etype = EVENT_TYPES[bisect.bisect_right(EVENT_TYPE_CUM, rand() * 100)]
            if etype in ("purchase", "refund"):
                amount = round(math.exp(rand() * LOG_MAX_AMOUNT), 2)
            else:
                amount = None
            data.entity.append(entity)
            data.ts.append(t)
            data.seq.append(seq)
            seq += 1
            data.event_type.append(etype)
            data.amount.append(amount)
            data.category.append(CATEGORIES[bisect.bisect_right(CATEGORY_CUM, rand() * CATEGORY_CUM[-1])])
            data.channel.append(CHANNELS[bisect.bisect_right(CHANNEL_CUM, rand() * 100)])
        for o in obs_list:
            data.obs_entity.append(entity)
            data.obs_ts.append(o)
    return data


def generate_deep(n_entities: int = 50, seed: int = SEED) -> Data:
    """The deep profile: N entities with 55,000-65,000 events and 100
    observation dates each."""
    return generate(n_entities, seed, events=DEEP_EVENTS, obs_per_entity=DEEP_OBS_PER_ENTITY)


def in_time_order(data: Data) -> Data:
    """The same events as a log written as they happen: ascending by time,
    events of one second in the order `data` holds them (so by entity), each
    keeping its `seq`. The observations are the same."""
    order = sorted(range(data.n_events), key=lambda k: data.ts[k])
    out = Data(obs_entity=data.obs_entity, obs_ts=data.obs_ts)
    for name in ("entity", "ts", "seq", "event_type", "amount", "category", "channel"):
        column = getattr(data, name)
        setattr(out, name, [column[k] for k in order])
    return out


_day_texts: dict[int, str] = {}


def iso_time(t: int, sep: str = "T") -> str:
    """2025-03-01T10:00:05 for a time in seconds."""
    day, sec = divmod(t, DAY)
    text = _day_texts.get(day)
    if text is None:
        text = dt.date.fromordinal(719163 + day).isoformat()
        _day_texts[day] = text
    h, rem = divmod(sec, 3600)
    m, s = divmod(rem, 60)
    return f"{text}{sep}{h:02d}:{m:02d}:{s:02d}"


def event_json_texts(data: Data, start: int = 0, stop: int | None = None) -> list[str]:
    """The events [start, stop) as veltrane's event JSON, in insertion order.

    Amounts are written with two decimals so that every amount reads as a
    number of the same kind.
    """
    stop = data.n_events if stop is None else stop
    out = []
    for k in range(start, stop):
        amount = data.amount[k]
        attrs = f'"category":"{data.category[k]}","channel":"{data.channel[k]}"'
        if amount is not None:
            attrs = f'"amount":{amount:.2f},' + attrs
        out.append(
            f'{{"event_type":"{data.event_type[k]}","event_time":"{iso_time(data.ts[k])}",'
            f'"entities":{{"user":"{data.entity[k]}"}},"attrs":{{{attrs}}}}}'
        )
    return out
