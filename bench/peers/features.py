"""The nine features, in veltrane's language, and how to compare their values.

Every window below ends at the observation date t and leaves t itself out; a
start is included: [start, t). veltrane cuts windows that way with the default
query configuration (`include_events_on_obs_date` false), on the sliding path
and on the date-by-date path alike. The peers' queries in duck.py and
pl_side.py spell out the same edges and the same results for empty windows.
"""

from __future__ import annotations

import calendar
import math
import time

# (column name, veltrane feature text)
FEATURES = [
    # 0 for an empty window.
    ("count_30d", "count(*) over last 30 days"),
    # Sliding sum: 0.0 when no purchase falls in the window.
    ("purchase_sum_7d", "sum(amount) over last 7 days from purchase"),
    # None when no web purchase falls in the window.
    ("web_purchase_avg_90d", "avg(amount) over last 90 days from purchase where channel = 'web'"),
    # None before the first purchase.
    ("last_purchase", "last(amount) over past from purchase"),
    # Whole calendar days from the date of the last event to the observation
    # date; None before the first event.
    ("days_since_last_event", "date_diff(obs_dt, last(event_time) over past)"),
    # Linear interpolation between the two middle values; None without
    # purchases in the window.
    ("purchase_median_90d", "median(amount) over last 90 days from purchase"),
    # The previous calendar month, from its first day at 00:00:00 up to the
    # first day of t's month at 00:00:00, excluded: veltrane ends whole-day
    # windows at the next midnight, so its last second is in. 0.0 when empty.
    ("purchase_sum_last_month", "sum(amount) over LastMonth from purchase"),
    # From 1 January 00:00:00 of t's year up to t; 0.0 when empty.
    ("purchase_sum_ytd", "sum(amount) over YTD from purchase"),
    # Sample standard deviation; 0.0 with fewer than two purchases.
    ("purchase_stdev_90d", "stdev(amount) over last 90 days from purchase"),
]
NAMES = [name for name, _ in FEATURES]

# The second set (run.py --features fallback): forms that the compiled plan
# does not cover and the evaluator computes, each with a DuckDB query that
# gives the same value on every row. Same windows and edges as the nine.
FALLBACK_DEFINITIONS = [
    # The time of the last purchase above 100; a variable gives no column.
    "@last_big_purchase := time_of_last(amount > 100) over past from purchase",
]
FALLBACK = [
    # The second purchase of the window in time order (n counts from 0);
    # None with fewer than two.
    ("purchase_second_90d", "nth(amount, 1) over last 90 days from purchase"),
    # The most frequent category; of equally frequent ones, the one that
    # reaches that count first. None without purchases.
    ("purchase_mode_category_90d", "mode(category) over last 90 days from purchase"),
    # The time of the smallest purchase, the first of equal ones (small
    # amounts repeat: a few hundred windows of the 400,000 hold two equal
    # smallest); None without purchases.
    ("purchase_argmin_90d", "argmin(amount) over last 90 days from purchase"),
    # False without purchases.
    ("big_purchase_30d", "any(amount > 200) over last 30 days from purchase"),
    # 0.0 when empty.
    ("web_app_purchase_sum_30d", "sum(amount) over last 30 days from purchase where channel in ('web', 'app')"),
    ("web_purchase_sum_90d", "sum(if(channel = 'web', amount, 0)) over last 90 days from purchase"),
    # Calendar days since the last purchase above 100; None before it.
    ("days_since_big_purchase", "date_diff(obs_dt, @last_big_purchase)"),
    # The hour of the last event, else of the observation date (midnight: 0).
    ("last_event_hour", "hour(coalesce(last(event_time) over past, obs_dt))"),
    # Events per channel: a map of the channels present; empty when none.
    ("channel_counts_30d", "count(*) over last 30 days group by channel"),
]

# name -> (features, variable definitions the query holds before them)
SETS = {"nine": (FEATURES, []), "fallback": (FALLBACK, FALLBACK_DEFINITIONS)}


def names(which: str = "nine") -> list[str]:
    return [name for name, _ in SETS[which][0]]


def query_texts(which: str = "nine") -> list[str]:
    """The feature texts of a set, its definitions first (they give no
    column, so the columns are the features' in order)."""
    features, definitions = SETS[which]
    return definitions + [text for _, text in features]

# Per-date expressions over aggregation results, obs_dt and literals, for
# A/B runs of the compiled plan's column expressions (ab.py --features
# expressions); the peers' queries do not compute them. An aggregation with
# a where or from clause goes in parentheses before an operator, which the
# clause would take in.
EXPRESSIONS = [
    ("purchase_avg_30d", "(sum(amount) over last 30 days from purchase) / count(*) over last 30 days from purchase"),
    ("last_purchase_or_0", "coalesce(last(amount) over past from purchase, 0)"),
    ("busy_7d", "count(*) over last 7 days > 3"),
    ("purchase_sum_30d_minus_90d",
     "(sum(amount) over last 30 days from purchase) - sum(amount) over last 90 days from purchase"),
    ("weeks_since_last_event", "coalesce(date_diff(obs_dt, last(event_time) over past), -1) / 7"),
    ("web_share_90d", "(count(*) over last 90 days where channel = 'web') / count(*) over last 90 days"),
    ("big_spender_30d", "if((sum(amount) over last 30 days from purchase) > 100, 1, 0)"),
]

# Running kinds of one attribute over one window, which read the same rows
# (ab.py --features shared, besides the nine).
SHARED = [(f"{kind}_amount_30d", f"{kind}(amount) over last 30 days from purchase")
          for kind in ("sum", "avg", "count", "var", "stdev", "min", "max")]

# veltrane computes in 32-bit floats (running sums on its sliding path, the sum
# of squares for the deviation), the peers in 64-bit doubles over the same
# amounts. (relative, absolute) tolerance per feature.
TOLERANCE = {
    "count_30d": (0.0, 0.0),
    "purchase_sum_7d": (1e-5, 2e-3),
    "web_purchase_avg_90d": (1e-5, 2e-3),
    "last_purchase": (1e-6, 1e-4),
    "days_since_last_event": (0.0, 0.0),
    "purchase_median_90d": (1e-6, 1e-4),
    "purchase_sum_last_month": (1e-5, 2e-3),
    "purchase_sum_ytd": (1e-5, 2e-2),
    # The deviation from a 32-bit sum of squares loses digits to cancellation
    # when the amounts lie close together.
    "purchase_stdev_90d": (1e-3, 5e-2),
    "purchase_second_90d": (1e-6, 1e-4),
    "web_app_purchase_sum_30d": (1e-5, 2e-3),
    "web_purchase_sum_90d": (1e-5, 2e-3),
}

# Features compared as they are (texts, booleans, integers), as times, or
# as maps.
EXACT = {"purchase_mode_category_90d", "big_purchase_30d", "days_since_big_purchase", "last_event_hour"}
TIMES = {"purchase_argmin_90d"}
MAPS = {"channel_counts_30d"}


def _seconds(t) -> int:
    """A time as veltrane's `query` gives it ('2025-03-01 10:00:05') or as
    a datetime (Arrow tables), in seconds."""
    if isinstance(t, str):
        return calendar.timegm(time.strptime(t[:19], "%Y-%m-%d %H:%M:%S"))
    return calendar.timegm(t.timetuple())


def values_agree(name: str, a, b) -> bool:
    """Whether two systems' values of feature `name` agree."""
    if a is None or b is None:
        # veltrane's 32-bit variance of nearly equal amounts can come out
        # slightly negative, and its deviation is then None where a peer has
        # a value near 0.
        if name == "purchase_stdev_90d":
            other = b if a is None else a
            return other is None or abs(other) <= TOLERANCE[name][1]
        return a is None and b is None
    if name in EXACT:
        return type(a) is type(b) and a == b
    if name in TIMES:
        return _seconds(a) == _seconds(b)
    if name in MAPS:
        # A map through Arrow is a list of (key, value) pairs.
        return dict(a) == dict(b)
    a = float(a)
    b = float(b)
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    rel, abs_ = TOLERANCE[name]
    return math.isclose(a, b, rel_tol=rel, abs_tol=abs_)


def mismatches(left: dict, right: dict, which: str = "nine") -> tuple[dict[str, int], list]:
    """Per-feature mismatch counts between two results keyed by (entity, obs),
    of the set `which`.

    A key that only one side has counts as a mismatch of every feature.
    Returns the counts and up to 20 examples (key, feature, left, right).
    """
    set_names = names(which)
    counts = {name: 0 for name in set_names}
    examples = []
    for key in left.keys() | right.keys():
        lrow = left.get(key)
        rrow = right.get(key)
        for i, name in enumerate(set_names):
            if lrow is None or rrow is None:
                ok = False
                lv = None if lrow is None else lrow[i]
                rv = None if rrow is None else rrow[i]
            else:
                lv, rv = lrow[i], rrow[i]
                ok = values_agree(name, lv, rv)
            if not ok:
                counts[name] += 1
                if len(examples) < 20:
                    examples.append((key, name, lv, rv))
    return counts, examples
