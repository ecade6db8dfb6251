"""The class EventContext: its shape, argument checks, failures, borrow and thread rules."""

import ast
import gc
import inspect
import json
import os
import sys
import threading
import weakref

import pytest

import veltrane
from helpers import event_json

FIXED = json.dumps({"Fixed": {"entity_types": ["user"], "dates": ["2024-01-02T00:00:00"]}})
SCOPE = '"AllEvents"'
SEQUENTIAL = "{}"


def test_module_holds_the_class_and_the_internal_failure():
    assert veltrane.EventContext.__name__ == "EventContext"
    assert veltrane.EventContext.__doc__ == ""
    assert issubclass(veltrane.InternalFailure, BaseException)
    assert not issubclass(veltrane.InternalFailure, Exception)
    assert veltrane.InternalFailure.__module__ == "veltrane"


def test_class_cannot_be_subclassed_and_has_no_dict_or_weakrefs():
    ctx = veltrane.EventContext()
    with pytest.raises(TypeError):
        type("Sub", (veltrane.EventContext,), {})
    with pytest.raises(AttributeError):
        ctx.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(ctx)


SIGNATURES = [
    ("new_json_event", "($self, event)", "(self, /, event)"),
    ("new_json_events", "($self, events)", "(self, /, events)"),
    ("load_json_events", "($self, path)", "(self, /, path)"),
    ("query",
     "($self, obs_dates_config_json, event_scope_config_json, query, query_config_json, "
     "experiment_id=..., chunk_size=...)",
     "(self, /, obs_dates_config_json, event_scope_config_json, query, query_config_json, "
     "experiment_id=Ellipsis, chunk_size=Ellipsis)"),
    ("query_arrow",
     "($self, obs_dates_config_json, event_scope_config_json, query, query_config_json, "
     "experiment_id=..., chunk_size=...)",
     "(self, /, obs_dates_config_json, event_scope_config_json, query, query_config_json, "
     "experiment_id=Ellipsis, chunk_size=Ellipsis)"),
    ("load_arrow_events", "($self, data)", "(self, /, data)"),
    ("flush", "($self)", "(self, /)"),
    ("flush_experiments", "($self)", "(self, /)"),
    ("flush_experiment", "($self, experiment_id)", "(self, /, experiment_id)"),
    ("schema", "($self)", "(self, /)"),
    ("events", "($self)", "(self, /)"),
]


@pytest.mark.parametrize("name, text, shown", SIGNATURES, ids=[row[0] for row in SIGNATURES])
def test_text_signatures(name, text, shown):
    method = getattr(veltrane.EventContext, name)
    assert method.__text_signature__ == text
    assert method.__doc__ is None  # the docstring holds the signature alone
    assert str(inspect.signature(method)) == shown


def test_type_stub_declares_the_methods_the_class_has():
    # The installed stub is what type checkers and editors see.
    stub = os.path.join(os.path.dirname(veltrane.__file__), "__init__.pyi")
    with open(stub, encoding="utf-8") as f:
        tree = ast.parse(f.read())
    (cls,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "EventContext"]
    declared = {n.name for n in cls.body if isinstance(n, ast.FunctionDef) and not n.name.startswith("__")}
    present = {n for n in vars(veltrane.EventContext) if not n.startswith("__")}
    assert declared == present == {row[0] for row in SIGNATURES}


class Reenter:
    """An integer whose conversion calls back into the context being called."""

    def __init__(self, ctx, call):
        self.ctx, self.call = ctx, call

    def __index__(self):
        self.call(self.ctx)
        return 1


# (id, call, exception, message fragment or None)
FAILURES = [
    ("new-positional", lambda c: veltrane.EventContext(1), TypeError, None),
    ("new-keyword", lambda c: veltrane.EventContext(x=1), TypeError, None),
    ("wrong-receiver", lambda c: veltrane.EventContext.flush(1), TypeError, "EventContext"),
    ("wrong-receiver-args", lambda c: veltrane.EventContext.new_json_event("x", "{}"), TypeError,
     "EventContext"),
    ("missing-event", lambda c: c.new_json_event(), TypeError, "'event'"),
    ("missing-query-config", lambda c: c.query(FIXED, SCOPE, "a"), TypeError,
     "'query_config_json'"),
    ("missing-experiment", lambda c: c.flush_experiment(), TypeError, "'experiment_id'"),
    ("surplus-no-params", lambda c: c.flush(1), TypeError, None),
    ("surplus-events", lambda c: c.events(None), TypeError, None),
    ("surplus-event", lambda c: c.new_json_event("{}", 1), TypeError, None),
    ("surplus-query", lambda c: c.query(FIXED, SCOPE, "a", SEQUENTIAL, None, None, 1), TypeError,
     None),
    ("unexpected-keyword", lambda c: c.new_json_event(evt="{}"), TypeError, "'evt'"),
    ("unexpected-keyword-no-params", lambda c: c.schema(x=1), TypeError, "'x'"),
    ("given-twice", lambda c: c.new_json_event("{}", event="{}"), TypeError, "'event'"),
    ("event-not-str", lambda c: c.new_json_event(b"{}"), TypeError, "'event'"),
    ("missing-events", lambda c: c.new_json_events(), TypeError, "'events'"),
    ("events-not-list", lambda c: c.new_json_events((event_json(),)), TypeError, "'events'"),
    ("events-str", lambda c: c.new_json_events(event_json()), TypeError, "'events'"),
    # Every item is checked before any is read.
    ("events-item-not-str", lambda c: c.new_json_events(["{", b"{}"]), TypeError,
     "events[1] must be str, not bytes"),
    ("surrogate-events-item", lambda c: c.new_json_events([event_json(), "\udcff"]),
     UnicodeEncodeError, None),
    ("missing-path", lambda c: c.load_json_events(), TypeError, "'path'"),
    ("path-not-str", lambda c: c.load_json_events(b"/tmp"), TypeError, "'path'"),
    ("path-missing-file", lambda c: c.load_json_events("/nonexistent/events.ndjson"),
     FileNotFoundError, "/nonexistent/events.ndjson"),
    ("path-directory", lambda c: c.load_json_events("/"), IsADirectoryError, None),
    ("reentrant-batch", lambda c: c.query(FIXED, SCOPE, "a", SEQUENTIAL, chunk_size=Reenter(
        c, lambda c: c.new_json_events([event_json(event_id="r")]))), RuntimeError, None),
    ("experiment-not-str", lambda c: c.flush_experiment(None), TypeError, "'experiment_id'"),
    ("obs-dates-not-str", lambda c: c.query(1, SCOPE, "a", SEQUENTIAL), TypeError,
     "'obs_dates_config_json'"),
    ("scope-not-str", lambda c: c.query(FIXED, None, "a", SEQUENTIAL), TypeError,
     "'event_scope_config_json'"),
    ("query-config-not-str", lambda c: c.query(FIXED, SCOPE, "a", {}), TypeError,
     "'query_config_json'"),
    ("query-experiment-not-str", lambda c: c.query(FIXED, SCOPE, "a", SEQUENTIAL, experiment_id=1),
     TypeError, "'experiment_id'"),
    # Parameter order: the first bad argument is reported.
    ("first-bad-argument", lambda c: c.query(1, 2, "a", 3), TypeError, "'obs_dates_config_json'"),
    ("chunk-size-float", lambda c: c.query(FIXED, SCOPE, "a", SEQUENTIAL, chunk_size=2.5),
     TypeError, "'chunk_size'"),
    ("chunk-size-str", lambda c: c.query(FIXED, SCOPE, "a", SEQUENTIAL, chunk_size="3"),
     TypeError, "'chunk_size'"),
    ("chunk-size-negative", lambda c: c.query(FIXED, SCOPE, "a", SEQUENTIAL, chunk_size=-1),
     OverflowError, None),
    ("chunk-size-too-large", lambda c: c.query(FIXED, SCOPE, "a", SEQUENTIAL, chunk_size=2**64),
     OverflowError, None),
    ("query-tuple", lambda c: c.query(FIXED, SCOPE, ("a",), SEQUENTIAL), TypeError,
     "Expected a string or a list of strings"),
    ("query-none", lambda c: c.query(FIXED, SCOPE, None, SEQUENTIAL), TypeError,
     "Expected a string or a list of strings"),
    # The list is checked before any configuration is read.
    ("query-list-item", lambda c: c.query("{bad", "{bad", ["a", 1], "{bad"), TypeError,
     "List items must all be strings"),
    ("event-json", lambda c: c.new_json_event("{"), ValueError, "at line 1 column"),
    ("event-json-missing-field", lambda c: c.new_json_event('{"event_type": "a"}'), ValueError,
     "at line 1 column"),
    ("obs-dates-json", lambda c: c.query('"Daily"', SCOPE, "a", SEQUENTIAL), ValueError,
     "Daily"),
    # Both bad: the observation dates are read first.
    ("obs-dates-before-scope", lambda c: c.query("[", "{", "a", SEQUENTIAL), ValueError,
     "at line 1 column 1"),
    ("scope-json", lambda c: c.query(FIXED, '"Nobody"', "a", SEQUENTIAL), ValueError, "Nobody"),
    ("query-config-json", lambda c: c.query(FIXED, SCOPE, "a", '{"parallel": null}'), ValueError,
     "at line 1 column"),
    ("surrogate-event", lambda c: c.new_json_event("\udcff"), UnicodeEncodeError, None),
    ("surrogate-query-item", lambda c: c.query(FIXED, SCOPE, ["\udcff"], SEQUENTIAL),
     UnicodeEncodeError, None),
    ("surrogate-query", lambda c: c.query(FIXED, SCOPE, "\udcff", SEQUENTIAL), UnicodeEncodeError,
     None),
    ("surrogate-experiment", lambda c: c.flush_experiment("\udcff"), UnicodeEncodeError, None),
    ("reentrant-shared", lambda c: c.query(FIXED, SCOPE, "a", SEQUENTIAL,
                                           chunk_size=Reenter(c, lambda c: c.schema())),
     RuntimeError, None),
    ("reentrant-exclusive", lambda c: c.query(FIXED, SCOPE, "a", SEQUENTIAL, chunk_size=Reenter(
        c, lambda c: c.new_json_event(event_json(event_id="r")))), RuntimeError, None),
]


@pytest.mark.parametrize("call, exception, fragment", [row[1:] for row in FAILURES],
                         ids=[row[0] for row in FAILURES])
def test_failures(ctx, call, exception, fragment):
    ctx.new_json_event(event_json(event_id="e1", x=1.0))
    before = (ctx.events(), ctx.schema())
    with pytest.raises(exception) as raised:
        call(ctx)
    if fragment is not None:
        assert fragment in str(raised.value)
    # Nothing changed, and the borrow was given back.
    assert (ctx.events(), ctx.schema()) == before
    ctx.new_json_event(event_json(event_id="e2", x=2.0))
    assert len(ctx.events()) == 2


FLUSHES = [
    ("flush", lambda c: c.flush()),
    ("flush_experiments", lambda c: c.flush_experiments()),
    ("flush_experiment", lambda c: c.flush_experiment("x")),
]


@pytest.mark.parametrize("flush", [row[1] for row in FLUSHES], ids=[row[0] for row in FLUSHES])
def test_a_finalizer_cannot_flush_while_events_reads(flush):
    # A finalizer in a cycle runs when the collector next runs: at the first
    # allocation it tracks, which is events()' result list. The context is
    # the module's own: a wrapper's Python-level call would let the
    # collector run before events() starts.
    ctx = veltrane.EventContext()
    for i in range(2000):
        ctx.new_json_event(event_json(event_id=f"e{i}", x=float(i)))
    before = ctx.events()

    class Flusher:
        def __del__(self):
            flush(ctx)

    unraisable = []
    hook, threshold = sys.unraisablehook, gc.get_threshold()
    sys.unraisablehook = lambda u: unraisable.append(u.exc_type)
    try:
        gc.collect()
        cycle = Flusher()
        cycle.self = cycle
        del cycle
        gc.set_threshold(1)
        got = ctx.events()
    finally:
        gc.set_threshold(*threshold)
        sys.unraisablehook = hook
    assert unraisable == [RuntimeError]
    assert got == before
    flush(ctx)  # the borrow was given back


def test_json_reader_messages_pass_through(ctx):
    with pytest.raises(ValueError) as raised:
        ctx.new_json_event('{"event_type": "a"}')
    assert str(raised.value) == "missing field `event_time` at line 1 column 19"


def test_event_time_refusal_stands_after_the_string(ctx):
    # Not at the event's closing brace on the next line.
    text = json.dumps({"event_type": "a", "entities": {}, "event_time": "2023-05-01T10:00:00Z"}, indent=2)
    with pytest.raises(ValueError) as raised:
        ctx.new_json_event(text)
    assert str(raised.value).endswith("from the string. at line 4 column 38")


@pytest.mark.parametrize("time, message", [
    ("2023-05-01T10:00:00Z", "The library only supports date times without timezone information."),
    ("05/01/2023 10:00-05:00", "The library only supports date times without timezone information."),
    # No zone in these: the ordinary message.
    (" 2024-01-01", "Failed to parse date time at line 1 column"),
    ("10000-01-01", "Failed to parse date time at line 1 column"),
    ("0-1-1", "Failed to parse date time at line 1 column"),
])
def test_event_time_messages(ctx, time, message):
    with pytest.raises(ValueError) as raised:
        ctx.new_json_event(event_json(time=time))
    assert str(raised.value).startswith(message)
    assert ctx.events() == []


def test_repeated_event_id_is_no_error(ctx):
    text = event_json(event_id="e1", x=1.0)
    assert ctx.new_json_event(text) is None
    assert ctx.new_json_event(text) is None
    assert ctx.events() == [json.dumps(json.loads(text), separators=(",", ":"))]


def test_conflicting_attribute_kind_raises_and_keeps_the_store(ctx):
    ctx.new_json_event(event_json(event_id="e1", x=1.0))
    before = (ctx.events(), ctx.schema())
    with pytest.raises(ValueError) as raised:
        ctx.new_json_event(event_json(event_id="e2", x="text"))
    assert str(raised.value) == (
        'New attribute value Str("text") (Str) type doesn\'t match existing schema value type Num')
    assert (ctx.events(), ctx.schema()) == before


THREAD_CALLS = [
    ("new_json_event", (event_json(),)),
    ("new_json_events", ([event_json()],)),
    ("load_json_events", ("/nonexistent",)),
    ("load_arrow_events", (None,)),
    ("schema", ()),
    ("events", ()),
    ("flush", ()),
    ("flush_experiments", ()),
    ("flush_experiment", ("x",)),
    ("query", (FIXED, SCOPE, [], SEQUENTIAL)),
    ("query_arrow", (FIXED, SCOPE, [], SEQUENTIAL)),
]


@pytest.mark.parametrize("method, args", THREAD_CALLS, ids=[row[0] for row in THREAD_CALLS])
def test_other_thread_gets_internal_failure(ctx, method, args):
    caught = []

    def run():
        try:
            getattr(ctx, method)(*args)
        except BaseException as e:  # noqa: B902 - InternalFailure is no Exception
            caught.append(e)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    assert len(caught) == 1
    assert isinstance(caught[0], veltrane.InternalFailure)
    assert "EventContext" in str(caught[0]) and "thread" in str(caught[0])
    # The owning thread still uses it.
    assert ctx.events() == []


def test_context_of_an_ended_thread_is_refused_in_a_new_one():
    # A thread that ends gives its id back, and the next thread often gets
    # it: the binding must not take a reused id for the creator.
    made = []
    creator = threading.Thread(target=lambda: made.append(veltrane.EventContext()))
    creator.start()
    creator.join()
    for _ in range(5):
        caught = []

        def use():
            try:
                made[0].events()
            except BaseException as e:  # noqa: B902 - InternalFailure is no Exception
                caught.append(e)

        user = threading.Thread(target=use)
        user.start()
        user.join()
        assert len(caught) == 1 and isinstance(caught[0], veltrane.InternalFailure), (
            f"creator id {creator.ident}, user id {user.ident}")


# A number past the scanner's exponent range, then a malformed one: the text
# the event fuzzer found. Wherever a JSON text is read, the reader's own
# error comes back, with its position: the syntax error where the reader
# gets to it, else the type error it meets first.
MALFORMED = "[0e1111,--4"
MALFORMED_READS = [
    ("event", lambda c: c.new_json_event(MALFORMED),
     "invalid type: floating point `0.0`, expected a string at line 1 column 7"),
    ("event-attribute", lambda c: c.new_json_event(
        '{"event_type": "a", "event_time": "2024-01-01", "attrs": {"x": ' + MALFORMED + "]}}"),
     "expected value at line 1 column 73"),
    ("obs-dates", lambda c: c.query(MALFORMED, SCOPE, "a", SEQUENTIAL),
     "expected value at line 1 column 1"),
    ("query-config", lambda c: c.query(FIXED, SCOPE, "a", MALFORMED),
     "invalid type: floating point `0.0`, expected a boolean at line 1 column 7"),
    ("entity-key", lambda c: c.query(json.dumps({"EntitySpecific": {"dates": {MALFORMED: []}}}),
                                     SCOPE, "a", SEQUENTIAL),
     'invalid entity key "[0e1111,--4": invalid type: sequence, expected a map at line 1 '
     "column 0 of the key at line 1 column 43"),
]


@pytest.mark.parametrize("call, message", [row[1:] for row in MALFORMED_READS],
                         ids=[row[0] for row in MALFORMED_READS])
def test_malformed_number_after_a_huge_one_is_a_json_error(ctx, call, message):
    with pytest.raises(ValueError) as raised:
        call(ctx)
    assert str(raised.value) == message
    assert ctx.events() == []
