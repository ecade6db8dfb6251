"""Events in bulk: new_json_events (a list of texts) and load_json_events (a file of lines)."""

import json
import os
import random
import signal
import textwrap

import pytest

import veltrane
from helpers import event_json
from test_resilience import run_child

OBS = json.dumps({"Fixed": {"entity_types": ["user"], "dates": ["2024-01-10T00:00:00"]}})
SCOPE = json.dumps({"RelatedEntitiesEvents": ["user"]})
SEQUENTIAL = "{}"
QUERY = ["count(*) over past as n", "sum(price) over past as total", "last(price) over past as last_price",
         "first(page) over past as first_page"]


def state(ctx):
    """Everything a batch must leave as one-by-one insertion would (the query's
    refusal, too, where the schema lacks an attribute)."""
    try:
        rows = ctx.query(OBS, SCOPE, QUERY, SEQUENTIAL)
    except ValueError as e:
        rows = str(e)
    return ctx.events(), ctx.schema(), rows


def one_by_one(texts):
    """A context after inserting the texts one by one (refusals stop it), and the number stored."""
    ctx = veltrane.EventContext()
    for text in texts:
        ctx.new_json_event(text)
    return ctx


def random_texts(n, seed):
    rng = random.Random(seed)
    texts = []
    for i in range(n):
        event_id = None if rng.random() < 0.2 else f"e{rng.randrange(i + 1)}"
        day = rng.randrange(1, 10)
        if rng.random() < 0.7:
            texts.append(event_json("purchase", f"2024-01-0{day}T10:00:00", {"user": f"u{rng.randrange(20)}"},
                                    event_id, price=float(rng.randrange(100))))
        else:
            texts.append(event_json("visit", f"2024-01-0{day}", {"user": f"u{rng.randrange(20)}"}, event_id,
                                    page=f"p{rng.randrange(5)}"))
    return texts


def distinct_texts(n):
    """n events of distinct ids: every one is stored."""
    return [event_json(entities={"user": f"u{i % 1000}"}, event_id=f"e{i}", price=float(i % 100))
            for i in range(n)]


def write_lines(path, lines):
    path.write_text("".join(line + "\n" for line in lines), encoding="utf-8")
    return str(path)


@pytest.fixture(params=["list", "file"])
def load(request, tmp_path):
    """Inserts texts through one of the two methods; the refusal's location prefix of text i."""
    if request.param == "list":
        return (lambda ctx, texts: ctx.new_json_events(list(texts))), (lambda i: f"event {i}: ")
    path = tmp_path / "events.ndjson"
    return ((lambda ctx, texts: ctx.load_json_events(write_lines(path, texts))),
            (lambda i: f"{path}:{i + 1}: "))


def test_batch_equals_one_by_one(load):
    insert, _ = load
    texts = random_texts(3000, seed=1)
    ctx = veltrane.EventContext()
    ctx.new_json_event(texts[0])  # stored before: a repeat in the batch is dropped
    stored = insert(ctx, texts)
    reference = one_by_one([texts[0], *texts])
    assert state(ctx) == state(reference)
    assert stored == len(reference.events()) - 1


def test_repeated_ids_are_dropped_and_ties_keep_list_order(load):
    insert, _ = load
    texts = [
        event_json(event_id="a", time="2024-01-05T00:00:00", price=1.0),
        event_json(event_id="b", time="2024-01-05T00:00:00", price=2.0),
        event_json(event_id="a", time="2024-01-03T00:00:00", price=3.0),  # repeated in the batch
        event_json(event_id=None, time="2024-01-05T00:00:00", price=4.0),
        event_json(event_id=None, time="2024-01-05T00:00:00", price=4.5),  # no id: both stay
        event_json(event_id="s", time="2024-01-02T00:00:00", price=5.0),  # stored already
    ]
    ctx = veltrane.EventContext()
    ctx.new_json_event(event_json(event_id="s", price=9.0))
    assert insert(ctx, texts) == 4
    prices = [json.loads(e)["attrs"]["price"] for e in ctx.events()]
    assert prices == [9.0, 1.0, 2.0, 4.0, 4.5]
    # Among ties the last inserted is the last one.
    assert ctx.query(OBS, SCOPE, ["last(price) over past", "first(price) over past"], SEQUENTIAL)[1] == [
        [4.5, 9.0]]


BAD = [
    # (id, texts before the bad one stored first, bad text, message after the location)
    ("syntax", [], "{", "EOF while parsing an object at line 1 column 1"),
    ("missing-field", [], '{"event_type": "purchase"}', None),
    ("event-time", [], json.dumps({"event_type": "p", "event_time": "2024-13-01"}), None),
    ("kind-against-the-store", [event_json(price=1.0)], event_json(price="x"),
     'New attribute value Str("x") (Str) type doesn\'t match existing schema value type Num'),
    ("kind-against-the-batch", [], event_json(price="x"),
     'New attribute value Str("x") (Str) type doesn\'t match existing schema value type Num'),
    # The kinds are checked before the id: a repeated event is refused for them.
    ("kind-of-a-repeated-event", [], event_json(event_id="k", price="x"),
     'New attribute value Str("x") (Str) type doesn\'t match existing schema value type Num'),
]


@pytest.mark.parametrize("stored, bad, message", [row[1:] for row in BAD], ids=[row[0] for row in BAD])
def test_a_refusal_changes_nothing_and_says_where(load, stored, bad, message):
    insert, where = load
    ctx = veltrane.EventContext()
    for text in stored:
        ctx.new_json_event(text)
    ctx.new_json_event(event_json("visit", event_id="v", page="p"))
    before = state(ctx)
    good = [event_json(event_id="k", price=2.0), event_json(event_id="m", user_kind="new", price=3.0)]
    texts = good + [bad, "{"]
    with pytest.raises(ValueError) as raised:
        insert(ctx, texts)
    # The message is the one new_json_event gives for the same text, after the
    # events before it.
    with pytest.raises(ValueError) as single:
        one_by_one([*stored, *good, bad])
    assert str(raised.value) == where(2) + str(single.value)
    if message is not None:
        assert str(single.value) == message
    assert state(ctx) == before
    # The context stays usable.
    assert insert(ctx, good) == 2


def test_large_batches(load):
    insert, where = load
    texts = random_texts(60_000, seed=2)
    ctx = veltrane.EventContext()
    assert insert(ctx, texts) == len(one_by_one(texts).events())
    # A bad text deep in a large batch: the first one in order is named.
    bad = list(texts)
    bad[45_000] = "{"
    bad[50_123] = '{"event_type": 1}'
    bad[31_000] = '["a"]'
    fresh = veltrane.EventContext()
    with pytest.raises(ValueError) as raised:
        insert(fresh, bad)
    assert str(raised.value).startswith(where(31_000))
    assert fresh.events() == []


def test_file_lines(tmp_path):
    path = tmp_path / "events.ndjson"
    lines = [event_json(event_id="a"), "", "   \t", event_json(event_id="b") + "\r", "", "{"]
    path.write_bytes("\n".join(lines).encode())  # no newline after the last line
    ctx = veltrane.EventContext()
    with pytest.raises(ValueError) as raised:
        ctx.load_json_events(path)  # an os.PathLike is taken
    assert str(raised.value) == f"{path}:6: EOF while parsing an object at line 1 column 1"
    path.write_bytes("\n".join(lines[:-1]).encode())
    assert ctx.load_json_events(str(path)) == 2
    path.write_bytes(b"")
    assert ctx.load_json_events(str(path)) == 0
    assert ctx.new_json_events([]) == 0
    assert len(ctx.events()) == 2


def test_file_not_utf8_is_refused_at_its_line(tmp_path):
    path = tmp_path / "events.ndjson"
    good = event_json(event_id="a").encode()
    bad = event_json(event_id="b", name="x").encode().replace(b'"x"', b'"\xff"')
    path.write_bytes(good + b"\n" + bad + b"\n")
    ctx = veltrane.EventContext()
    with pytest.raises(ValueError) as raised:
        ctx.load_json_events(str(path))
    assert str(raised.value).startswith(f"{path}:2: invalid unicode code point")
    assert ctx.events() == []


def test_paths_as_python_gives_them(tmp_path):
    # A name that is not UTF-8, as os.listdir gives it (surrogate escapes),
    # and an os.PathLike whose path is bytes: both name the file that open()
    # would open.
    raw = os.path.join(os.fsencode(tmp_path), b"\xff.ndjson")
    with open(raw, "wb") as f:
        f.write(event_json(event_id="a").encode() + b"\n")

    class BytesPath:
        def __fspath__(self):
            return raw

    for path in [os.fsdecode(raw), BytesPath()]:
        assert veltrane.EventContext().load_json_events(path) == 1
    # A message shows the bytes that are not UTF-8 as \xhh.
    with open(raw, "ab") as f:
        f.write(b"{\n")
    with pytest.raises(ValueError) as raised:
        veltrane.EventContext().load_json_events(os.fsdecode(raw))
    assert str(raised.value) == f"{tmp_path}/\\xff.ndjson:2: EOF while parsing an object at line 1 column 1"


def test_a_path_with_a_nul_byte_is_refused(tmp_path):
    path = write_lines(tmp_path / "a", [event_json(event_id="a")])
    ctx = veltrane.EventContext()
    for name in [path + "\x00b", path + "\x00"]:
        with pytest.raises(ValueError, match="embedded null byte"):
            ctx.load_json_events(name)
    assert ctx.events() == []


def call_with_alarm(handler, call):
    """Runs `call` with SIGALRM, handled by `handler`, coming 5 ms after the
    call starts (the batches are large enough to take longer), then every
    2 ms."""
    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.005, 0.002)
    try:
        return call()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def test_the_batch_keeps_its_texts_alive_while_a_signal_handler_changes_the_list():
    texts = distinct_texts(300_000)
    cleared = []

    def handler(signum, frame):
        if not cleared:
            cleared.append(len(texts))
            texts.clear()  # the texts go from the list, not from the reading

    ctx = veltrane.EventContext()
    assert call_with_alarm(handler, lambda: ctx.new_json_events(texts)) == 300_000
    assert cleared == [300_000]


def test_ctrl_c_leaves_the_store_unchanged():
    texts = distinct_texts(300_000)
    ctx = veltrane.EventContext()
    ctx.new_json_event(event_json(event_id="before"))
    before = ctx.events()

    def handler(signum, frame):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        call_with_alarm(handler, lambda: ctx.new_json_events(texts))
    assert ctx.events() == before
    assert ctx.new_json_events(texts[:10]) == 10


@pytest.mark.parametrize("bad_at", [0, 2_047, 2_048, 39_999])
def test_a_refusal_into_a_fresh_context_leaves_it_fresh(load, bad_at):
    # A fresh context takes the events while the texts after them are still
    # read: a refusal must undo every run taken, at a run's edges too, and
    # leave a context that goes on as a fresh one would.
    insert, where = load
    texts = distinct_texts(40_000)
    texts[bad_at] = event_json(entities={"user": "u1"}, event_id="bad", price="x")
    if bad_at == 0:
        texts[bad_at] = "{"
    ctx = veltrane.EventContext()
    with pytest.raises(ValueError) as raised:
        insert(ctx, texts)
    assert str(raised.value).startswith(where(bad_at))
    assert ctx.events() == [] and ctx.schema() == veltrane.EventContext().schema()
    after = random_texts(500, seed=3)
    assert insert(ctx, after) == len(one_by_one(after).events())
    assert state(ctx) == state(one_by_one(after))


# Batches of texts with long names of their own, each refused at its last
# text, then some of those names again. MODE: the loader; FILLED: whether
# the context held an event (the batch is then read whole before it goes in).
REFUSED_BATCHES = """
    import gc, os, tempfile

    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    def texts(batch, n):
        pad = "x" * 300
        return [json.dumps({"event_type": f"t{pad}{batch}-{i}", "event_time": "2024-01-01",
                            "entities": {f"u{pad}{batch}-{i}": "1"}, "attrs": {f"a{pad}{batch}-{i}": "v"}})
                for i in range(n)]

    path = os.path.join(tempfile.mkdtemp(), "events.ndjson")

    def insert(lines):
        if MODE == "list":
            return ctx.new_json_events(lines)
        with open(path, "w") as f:
            f.write("\\n".join(lines))
        return ctx.load_json_events(path)

    if FILLED:
        ctx.new_json_event(event(0))
    sizes = []
    for batch in range(4):
        try:
            insert(texts(batch, 20_000) + ["{"])
        except ValueError:
            pass
        gc.collect()
        sizes.append(resident())
    print((sizes[-1] - sizes[0]) >> 20)
    again = texts(0, 3) + texts(3, 3) + texts(9, 3)
    insert(again)
    stored = [json.loads(e) for e in ctx.events()]
    print(sorted(json.dumps([e["event_type"], e["entities"], e["attrs"]]) for e in stored if e["event_type"] != "t")
          == sorted(json.dumps([e["event_type"], e["entities"], e["attrs"]]) for e in map(json.loads, again)))
"""


@pytest.mark.parametrize("mode, filled", [("list", False), ("file", True)])
def test_refused_batches_give_their_names_back(mode, filled):
    # Each batch grew the process by some 40 MB for good while the names of
    # its texts stayed; given back, the allocator reuses their memory.
    child = run_child(f"MODE, FILLED = {mode!r}, {filled}\n" + textwrap.dedent(REFUSED_BATCHES))
    assert child.returncode == 0, child.stderr
    growth, names_right = child.stdout.split()
    assert int(growth) < 40, f"grew by {growth} MB over three refused batches"
    assert names_right == "True"


def test_names_a_signal_handler_meets_in_a_refused_batch_stay():
    # The handler runs on a thread that reads the batch, between two of its
    # texts, and stores an event with a name the batch met first: that name
    # is not the batch's to give back, nor its id the next new name's.
    texts = [f'{{"event_type": "t", "event_time": "2024-01-01", "entities": {{"user": "u{i % 100}"}}, '
             f'"attrs": {{"met": 1.0, "own-{i}": 1.0}}}}' for i in range(50_000)] + ["{"]
    other = veltrane.EventContext()
    stored = []

    def handler(signum, frame):
        # The insert may itself meet the next alarm: marked before it runs.
        if not stored:
            stored.append(True)
            other.new_json_event(event_json(**{"met": 2.0}))

    with pytest.raises(ValueError):
        call_with_alarm(handler, lambda: veltrane.EventContext().new_json_events(texts))
    assert len(other.events()) == 1
    veltrane.EventContext().new_json_events([event_json(**{f"later-{i}": 1.0}) for i in range(1_000)])
    assert json.loads(other.events()[0])["attrs"] == {"met": 2.0}


def test_ctrl_c_leaves_a_fresh_context_fresh():
    texts = distinct_texts(300_000)
    ctx = veltrane.EventContext()

    def handler(signum, frame):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        call_with_alarm(handler, lambda: ctx.new_json_events(texts))
    assert ctx.events() == []
    after = random_texts(500, seed=4)
    ctx.new_json_events(after)
    assert state(ctx) == state(one_by_one(after))


def test_a_large_file_with_blank_lines_reads_every_line_once(tmp_path):
    # Lines of every length, blank ones among them, fall across the edges of
    # the parts of the file that the threads read.
    rng = random.Random(5)
    texts = random_texts(20_000, seed=5)
    lines = []
    for text in texts:
        lines.extend([" " * rng.randrange(3)] * (rng.random() < 0.1))
        lines.append(text + " " * rng.randrange(300))
    path = write_lines(tmp_path / "events.ndjson", lines)
    ctx = veltrane.EventContext()
    assert ctx.load_json_events(path) == len(one_by_one(texts).events())
    assert state(ctx) == state(one_by_one(texts))
    bad_line = len(lines) - 7
    lines[bad_line] = "{"
    write_lines(tmp_path / "events.ndjson", lines)
    for ctx in (veltrane.EventContext(), one_by_one(texts[:10])):
        with pytest.raises(ValueError) as raised:
            ctx.load_json_events(path)
        assert str(raised.value) == f"{path}:{bad_line + 1}: EOF while parsing an object at line 1 column 1"
