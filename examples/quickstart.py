"""veltrane in a few lines: purchases of two users in two shops, and three
features of each user at two observation dates."""

import json

import veltrane

events = [
    # (event id, user, shop, time, amount, category)
    ("p1", "u1", "s1", "2024-03-01T10:00:00", 12.5, "books"),
    ("p2", "u1", "s2", "2024-03-05T09:30:00", 30.0, "games"),
    ("p3", "u2", "s1", "2024-03-06T18:00:00", 7.25, "books"),
    ("p4", "u1", "s1", "2024-03-09T12:00:00", 20.0, "books"),
    ("p5", "u2", "s2", "2024-03-12T08:15:00", 55.0, "games"),
]

ctx = veltrane.EventContext()
for event_id, user, shop, time, amount, category in events:
    ctx.new_json_event(json.dumps({
        "event_type": "purchase",
        "event_time": time,
        "entities": {"user": user, "shop": shop},
        "event_id": event_id,
        "attrs": {"amount": amount, "category": category},
    }))

dates = ["2024-03-08T00:00:00", "2024-03-15T00:00:00"]
columns, rows = ctx.query(
    # Every user, observed at the same two dates.
    json.dumps({"Fixed": {"entity_types": ["user"], "dates": dates}}),
    # Aggregations read the events of the user being observed.
    json.dumps({"RelatedEntitiesEvents": ["user"]}),
    [
        "entities.user as user",
        "count(*) over last 7 days as purchases_7d",
        "sum(amount) over past where category = 'books' as books_total",
        "last(amount) over past as last_amount",
    ],
    json.dumps({"parallel": False}),
)

# Each user's rows follow its observation dates in ascending order.
rows.sort(key=lambda row: row[0])
print(" | ".join(["date"] + columns))
for i, row in enumerate(rows):
    print(" | ".join([dates[i % len(dates)][:10]] + [str(v) for v in row]))
