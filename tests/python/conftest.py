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


def _answers(features):
    """False while a part of the engine that `features` need is still a
    placeholder, which answers with "... not available"."""
    ctx = veltrane.EventContext()
    ctx.new_json_event(event_json(event_id="e1", x=1.0))
    try:
        ctx.query('"AllEvents"', '"AllEvents"', features, "{}")
    except ValueError as e:
        return "not available" not in str(e)
    return True


needs_evaluator = pytest.mark.skipif(
    not _answers(["x"]), reason="the evaluator has not landed yet")
needs_aggregations = pytest.mark.skipif(
    not _answers(["count(*) over past", "count(*) over past group by x"]),
    reason="the aggregations have not landed yet")
