"""Helpers the Python tests share.

pytest puts this directory, the test modules' own, on the import path
(they are not a package), so `from helpers import ...` finds this module.
"""

import json


def event_json(event_type="purchase", time="2024-01-01T00:00:00", entities=None, event_id=None,
               experiment_id=None, **attrs):
    """One event in its JSON object form."""
    return json.dumps({
        "event_type": event_type,
        "event_time": time,
        "entities": {"user": "u1"} if entities is None else entities,
        "event_id": event_id,
        "experiment_id": experiment_id,
        "attrs": attrs,
    })
