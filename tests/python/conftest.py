import json

import pytest

import veltrane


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


@pytest.fixture
def ctx():
    return veltrane.EventContext()


def _configurations_read():
    """False while the configuration readers are the engine's placeholders."""
    try:
        veltrane.EventContext().query('"AllEvents"', '"AllEvents"', [], "{}")
    except ValueError as e:
        return "not available" not in str(e)
    return True


needs_readers = pytest.mark.skipif(
    not _configurations_read(), reason="the configuration readers have not landed yet")


def _queries_run():
    """False while the query driver, the evaluator or the aggregations are
    still the engine's placeholders, which answer with "not available"."""
    ctx = veltrane.EventContext()
    ctx.new_json_event(event_json(event_id="e1", x=1.0))
    try:
        ctx.query('"AllEvents"', '"AllEvents"', ["x", "count(*) over past"], "{}")
    except ValueError as e:
        return "not available" not in str(e)
    return True


needs_queries = pytest.mark.skipif(
    not _queries_run(),
    reason="the query driver, the evaluator and the aggregations have not all landed yet")
