"""What the caller's process does to a running call: memory running out and
Ctrl-C. Each case runs in a child interpreter of its own, which the test
limits or signals."""

import contextlib
import os
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# The child's preamble: a context, and the helpers the cases share.
PREAMBLE = textwrap.dedent("""
    import json, resource, signal, sys, time
    import veltrane

    # Ctrl-C's handler, whatever the child inherited (a shell's background
    # jobs ignore SIGINT).
    signal.signal(signal.SIGINT, signal.default_int_handler)

    def event(i, user="u1", **attrs):
        return json.dumps({"event_type": "t", "event_time": f"2024-01-{1 + i % 28:02}T00:00:00",
                           "entities": {"user": user}, "event_id": f"{user}-{i}",
                           "attrs": attrs})

    def address_space():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) << 10

    ctx = veltrane.EventContext()
""")


def run_child(body, env=None, timeout=60):
    return subprocess.run([sys.executable, "-c", PREAMBLE + textwrap.dedent(body)],
                          capture_output=True, text=True, timeout=timeout,
                          env={**os.environ, **(env or {})})


# The limit leaves room for what events() and schema() copy before they
# write, but not for the whole output: the writer's buffer runs out of
# memory while it grows (the rooms are where a writer that did not check its
# growth crashed).
OUT_OF_MEMORY = """
    SIZE = 100 << 20
    ctx.new_json_event(event(0, **{{{attrs}}}))
    ctx.new_json_event(event(1, small=1.0))

    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + SIZE * {room}, hard))
    try:
        ctx.{method}()
        print("no error")
    except MemoryError:
        print("MemoryError")
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    # The store is whole, and the context free for the next call.
    events = [json.loads(e) for e in ctx.events()]
    assert [e["event_id"] for e in events] == ["u1-0", "u1-1"], [e["event_id"] for e in events]
    assert len(json.dumps(events[0])) > SIZE
    assert len(ctx.schema()) > {schema_size}
    ctx.new_json_event(event(2, small=2.0))
    print(ctx.query('{{"Fixed": {{"entity_types": ["user"], "dates": ["2024-02-01T00:00:00"]}}}}',
                    '"AllEvents"', ["count(*) over past"], "{{}}")[1])
"""

MEMORY_CASES = [
    ("events", dict(method="events", attrs='"big": "x" * SIZE', schema_size=0, room="7 // 4")),
    # schema() first copies the schema, the long name included.
    ("schema", dict(method="schema", attrs='"x" * SIZE: 1.0', schema_size="SIZE", room="4")),
]


@pytest.mark.parametrize("case", [row[1] for row in MEMORY_CASES],
                         ids=[row[0] for row in MEMORY_CASES])
def test_writer_out_of_memory_is_a_memory_error(case):
    child = run_child(OUT_OF_MEMORY.format(**case))
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == ["MemoryError", "[[3]]"]


# Memory runs out while an event is read, after its entities and ids: the
# next event must come in exactly as written, none of the failed one's
# fields carried over.
READ_OUT_OF_MEMORY = """
    SIZE = 200 << 20
    big = json.dumps({"event_type": "a", "event_time": "2024-01-01", "entities": {"shop": "evil"},
                      "event_id": "leaked-id", "experiment_id": "leaked-exp", "attrs": {"big": "x" * SIZE}})

    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + SIZE // 2, hard))
    try:
        ctx.new_json_event(big)
        print("no error")
    except MemoryError:
        print("MemoryError")
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    ctx.new_json_event('{"event_type": "b", "event_time": "2024-01-02", "entities": {"user": "u1"}}')
    print(ctx.events())
"""


def test_read_out_of_memory_leaves_the_next_event_as_written():
    child = run_child(READ_OUT_OF_MEMORY)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == [
        "MemoryError",
        str(['{"event_type":"b","event_time":"2024-01-02T00:00:00","entities":{"user":"u1"},'
             '"event_id":null,"experiment_id":null,"attrs":null}']),
    ]


# Nine aggregations nested in each other cost (events in the window) to the
# ninth power per observation date: minutes, far longer than any test waits.
NESTED = "sum(" * 9 + "x" + ") over past" * 9
INTERRUPTED = f"""
    parallel = sys.argv[1] == "parallel"
    method = getattr(ctx, sys.argv[2])
    users = [f"u{{n}}" for n in range(8 if parallel else 1)]
    for user in users:
        for i in range(10):
            ctx.new_json_event(event(i, user, x=1.0))
    before = ctx.events()
    obs = json.dumps({{"Fixed": {{"entity_types": ["user"], "dates": ["2024-02-01T00:00:00"]}}}})
    config = json.dumps({{"parallel": parallel}})
    print("ready", flush=True)
    try:
        method(obs, '"AllEvents"', ["{NESTED}"], config)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    # Nothing runs on after the call: the process stays idle.
    cpu = time.process_time()
    time.sleep(0.5)
    print(f"cpu {{time.process_time() - cpu:.3f}}", flush=True)
    assert ctx.events() == before
    print(ctx.query(obs, '"AllEvents"', ["count(*) over past"], config)[1], flush=True)
"""


class LineReader:
    """Lines of a child's output pipe, each awaited no longer than asked."""

    def __init__(self, pipe):
        self.fd, self.pending = pipe.fileno(), b""

    def line(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return None
            chunk = os.read(self.fd, 4096)
            if not chunk:
                return None
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode()


@contextlib.contextmanager
def interrupted_child(body, *args, after, within):
    """A child running `body` with `args` that prints "ready", then is sent
    SIGINT `after` seconds later: it must print "interrupted" within `within`
    seconds and end well. Gives its output's LineReader to read on."""
    child = subprocess.Popen(
        [sys.executable, "-c", PREAMBLE + textwrap.dedent(body), *args],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env={**os.environ, "VELTRANE_NUM_THREADS": "4"})
    try:
        out = LineReader(child.stdout)
        assert out.line(30) == "ready"
        time.sleep(after)  # into the evaluation
        child.send_signal(signal.SIGINT)
        assert out.line(within) == "interrupted", f"the call did not stop within {within} s of SIGINT"
        yield out
        assert child.wait(30) == 0, child.stderr.read().decode()
    finally:
        child.kill()
        child.wait()


@pytest.mark.parametrize("method", ["query", "query_arrow"])
@pytest.mark.parametrize("mode", ["sequential", "parallel"])
def test_ctrl_c_stops_a_long_query_at_once(mode, method):
    with interrupted_child(INTERRUPTED, mode, method, after=0.3, within=2) as out:
        lines = [out.line(30) for _ in range(2)]
    assert float(lines[0].split()[1]) < 0.2, "work went on after the call"
    users = 8 if mode == "parallel" else 1
    assert lines[1] == str([[10 * users]] * users)


# The file shrinks while it is loaded: a signal handler, run at the load's
# first check for signals, cuts it long before its end is read.
SHRINKING_FILE = """
    import os, tempfile
    path = os.path.join(tempfile.mkdtemp(), "events.ndjson")
    line = '{"event_type": "t", "event_time": "2024-01-01", "entities": {"user": "u1"}, "attrs": {"x": 1.0}}\\n'
    with open(path, "w") as f:
        f.write(line * 400_000)
    if sys.argv[1] == "filled":
        ctx.new_json_event(event(0))
    before = ctx.events()
    signal.signal(signal.SIGALRM, lambda *_: os.truncate(path, 10 * len(line)))
    signal.setitimer(signal.ITIMER_REAL, 0.001)
    try:
        ctx.load_json_events(path)
        print("loaded")
    except OSError as e:
        print(str(e).replace(path, "PATH").replace(str(len(line) * 400_000), "SIZE"))
    assert ctx.events() == before
    assert ctx.load_json_events(path) == 10
"""


@pytest.mark.parametrize("threads", ["2", "8"])
@pytest.mark.parametrize("context", ["fresh", "filled"])
def test_a_file_that_shrinks_while_it_is_loaded_is_an_os_error(context, threads):
    # The threads read parts of the file at once: whichever part meets the
    # cut first, the failure is the file's, and nothing is stored.
    child = subprocess.run([sys.executable, "-c", PREAMBLE + textwrap.dedent(SHRINKING_FILE), context],
                           capture_output=True, text=True, timeout=60,
                           env={**os.environ, "VELTRANE_NUM_THREADS": threads})
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == ["file shrank while it was read (from SIZE to 970 bytes): 'PATH'"]


# A group-by query of many entities and dates, memory running out at
# several points on its way: each time a MemoryError, never a crash, and
# the next query answers.
GROUP_BY_OUT_OF_MEMORY = """
    users = 300
    ctx.new_json_events([event(i, f"u{u}", s=f"g{(u * 7 + i) % 40}") for u in range(users) for i in range(12)])
    dates = [f"2024-01-{d:02}T12:00:00" for d in range(1, 13)]
    obs = json.dumps({"Fixed": {"entity_types": ["user"], "dates": dates}})
    features = ["count(*) over past group by s"]
    want = ctx.query(obs, '"AllEvents"', features, "{}")[1]
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    outcomes = set()
    for room in range(2, 11):
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + (room << 20), hard))
        try:
            got = ctx.query(obs, '"AllEvents"', features, "{}")[1]
            outcomes.add("answer" if got == want else "wrong answer")
        except MemoryError:
            outcomes.add("MemoryError")
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print(sorted(outcomes))
    print(ctx.query(obs, '"AllEvents"', features, "{}")[1] == want)
"""


def test_group_by_out_of_memory_is_a_memory_error():
    child = run_child(GROUP_BY_OUT_OF_MEMORY, timeout=30)
    assert child.returncode == 0, child.stderr[-2000:]
    lines = child.stdout.splitlines()
    assert "MemoryError" in lines[0] and "wrong answer" not in lines[0], lines
    assert lines[1] == "True"


# One entity whose observation dates are its 40,000 events, a median over
# windows that hold most of them: the compiled kernel sorts each window's
# numbers, seconds of work for Ctrl-C to cut short.
PER_EVENT_MEDIAN = """
    feature = sys.argv[1]
    parallel = sys.argv[2] == "parallel"
    ctx.new_json_events([json.dumps({"event_type": "t", "event_time": f"2024-01-01T00:00:00.{i:06}",
                                     "entities": {"user": "u1"}, "event_id": str(i), "attrs": {"x": float(i % 97)}})
                         for i in range(40_000)])
    scope = json.dumps({"RelatedEntitiesEvents": ["user"]})
    config = json.dumps({"parallel": parallel})
    print("ready", flush=True)
    try:
        ctx.query('"AllEvents"', scope, [feature], config)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
"""


@pytest.mark.parametrize("mode", ["sequential", "parallel"])
@pytest.mark.parametrize("feature", ["median(x) over past", "median(x) over last 30 days"])
def test_ctrl_c_stops_a_median_at_a_date_per_event(feature, mode):
    with interrupted_child(PER_EVENT_MEDIAN, feature, mode, after=0.5, within=1):
        pass


# values() read at the first date alone, of 20,000 dates: its lists at every
# date would hold 200 million values; the one it reads, none.
VALUES_AT_ONE_DATE = """
    ctx.new_json_events([json.dumps({"event_type": "t", "event_time": f"2024-01-01T00:00:00.{i:06}",
                                     "entities": {"user": "u1"}, "event_id": str(i), "attrs": {"x": float(i)}})
                         for i in range(20_000)])
    scope = json.dumps({"RelatedEntitiesEvents": ["user"]})
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + (200 << 20), hard))
    rows = ctx.query('"AllEvents"', scope, ["coalesce(last(x) over past, values(x) over past)"], "{}")[1]
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print(rows[0], rows[1], rows[-1])
"""


def test_values_read_at_one_date_is_made_there_alone():
    child = run_child(VALUES_AT_ONE_DATE, timeout=30)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.split() == ["[None]", "[0.0]", "[19998.0]"]


# The pool's threads start when a call first needs them, under whatever
# limit the process has by then; each takes address space for its stack.
# A thread that cannot start is done without, so each call ends with its
# answer or a MemoryError. The events go in before the limit one by one
# where the query is to start the threads, through the file where the load
# is.
THREADS_UNDER_A_LIMIT = """
    import tempfile
    room, first = int(sys.argv[1]) << 20, sys.argv[2]
    texts = [event(i, f"u{i % 50}", x=1.0) for i in range(2000)]
    path = tempfile.mktemp()
    with open(path, "w") as f:
        f.write("\\n".join(texts))
    if first == "query":
        for text in texts:
            ctx.new_json_event(text)
    obs = json.dumps({"Fixed": {"entity_types": ["user"], "dates": ["2024-02-01T00:00:00"]}})
    scope = json.dumps({"RelatedEntitiesEvents": ["user"]})
    calls = [lambda: ctx.query(obs, scope, ["count(*) over past"], '{"parallel": true}')[1] == [[40]] * 50]
    if first == "load":
        calls.insert(0, lambda: ctx.load_json_events(path) == 2000)

    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + room, hard))
    for call in calls:
        try:
            print(call())
        except MemoryError:
            print("MemoryError")
"""


@pytest.mark.parametrize("first", ["load", "query"])
@pytest.mark.parametrize("room_mb", [40, 80])
def test_threads_that_cannot_start_are_done_without(room_mb, first):
    child = subprocess.run([sys.executable, "-c", PREAMBLE + textwrap.dedent(THREADS_UNDER_A_LIMIT),
                            str(room_mb), first],
                           capture_output=True, text=True, timeout=60,
                           env={**os.environ, "VELTRANE_NUM_THREADS": "64"})
    assert child.returncode == 0, child.stderr
    lines = child.stdout.splitlines()
    assert len(lines) == (2 if first == "load" else 1), child.stdout
    assert set(lines) <= {"True", "MemoryError"}, child.stdout


# A batch into a context that holds events already, its memory running out
# at several points of the insertion (the room above the process's size, in
# KB, from argv): each call stores the whole batch or raises MemoryError
# with the store exactly as before, and the store takes the next calls.
BATCH_OUT_OF_MEMORY = """
    import os
    def texts(n, first, users):
        return [json.dumps({"event_type": "t", "event_time": f"2024-01-{1 + (i * 7) % 28:02}T00:{i % 60:02}:00",
                            "entities": {"user": f"u{i % users}"}, "event_id": f"e{first + i}",
                            "attrs": {"x": float(i), "m": {"k": float(i % 7)}}}) for i in range(n)]
    ctx.new_json_events(texts(5_000, 0, 1_000))
    batch = texts(15_000, 5_000, 3_000)
    path = os.path.join(sys.argv[1], "batch.jsonl")
    with open(path, "w") as f:
        f.write("\\n".join(batch))
    obs = json.dumps({"Fixed": {"entity_types": ["user"], "dates": ["2024-02-01T00:00:00"]}})
    def state():
        return (ctx.events(), ctx.schema(), ctx.query(obs, '"AllEvents"', ["count(*) over past"], "{}")[1])
    before = state()
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    outcomes = []
    for room in map(int, sys.argv[2:]):
        for load in (lambda: ctx.new_json_events(batch), lambda: ctx.load_json_events(path)):
            resource.setrlimit(resource.RLIMIT_AS, (address_space() + (room << 10), hard))
            try:
                load()
                outcomes.append("stored")
            except MemoryError:
                outcomes.append("MemoryError")
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
            if outcomes[-1] == "stored":
                break
            assert state() == before, room
        if outcomes[-1] == "stored":
            break
    else:
        ctx.new_json_events(batch)
    print(len(ctx.events()), " ".join(outcomes))
"""


def test_batch_into_a_filled_context_out_of_memory_leaves_it_as_it_was(tmp_path):
    rooms = [str(kb) for kb in range(1024, 4096, 192)] + ["16384"]
    child = subprocess.run([sys.executable, "-c", PREAMBLE + textwrap.dedent(BATCH_OUT_OF_MEMORY), str(tmp_path),
                            *rooms], capture_output=True, text=True, timeout=120,
                           env={**os.environ, "VELTRANE_NUM_THREADS": "2"})
    assert child.returncode == 0, child.stderr
    count, *outcomes = child.stdout.split()
    assert count == "20000"
    assert "MemoryError" in outcomes, outcomes
