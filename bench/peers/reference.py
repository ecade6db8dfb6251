"""The nine features computed one window at a time in plain Python.

Slow and literal: it states veltrane's windows (features.py) directly, so that
the peers' joins and filters can be checked against it on small data.
"""

from __future__ import annotations

import calendar
import datetime as dt
import statistics
from collections import defaultdict

from gen import DAY, Data


def _month_start(y: int, m: int) -> int:
    return calendar.timegm((y, m, 1, 0, 0, 0))


def run(data: Data) -> dict:
    by_entity = defaultdict(list)
    for k in range(data.n_events):
        by_entity[data.entity[k]].append(k)
    out = {}
    for entity, obs in zip(data.obs_entity, data.obs_ts):
        ks = by_entity.get(entity, [])
        d = dt.datetime.fromtimestamp(obs, dt.timezone.utc)
        prev = d.replace(day=1) - dt.timedelta(days=1)
        last_month = (_month_start(prev.year, prev.month), _month_start(d.year, d.month))
        year_start = _month_start(d.year, 1)

        def amounts(start, end=obs, web=False):
            return [
                data.amount[k]
                for k in ks
                if data.event_type[k] == "purchase"
                and start <= data.ts[k] < end
                and (not web or data.channel[k] == "web")
            ]

        past = [k for k in ks if data.ts[k] < obs]
        purchases_past = [k for k in past if data.event_type[k] == "purchase"]
        a7 = amounts(obs - 7 * DAY)
        a90 = amounts(obs - 90 * DAY)
        web90 = amounts(obs - 90 * DAY, web=True)
        last_event = max((data.ts[k] for k in past), default=None)
        out[(entity, obs)] = (
            sum(1 for k in ks if obs - 30 * DAY <= data.ts[k] < obs),
            sum(a7),
            statistics.fmean(web90) if web90 else None,
            data.amount[max(purchases_past, key=lambda k: data.seq[k])] if purchases_past else None,
            None if last_event is None else obs // DAY - last_event // DAY,
            statistics.median(a90) if a90 else None,
            sum(amounts(*last_month)),
            sum(amounts(year_start)),
            statistics.stdev(a90) if len(a90) >= 2 else 0.0,
        )
    return out
