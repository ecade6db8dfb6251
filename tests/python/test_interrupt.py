"""Ctrl-C on every long path: a SIGINT sent while a call runs ends it with
KeyboardInterrupt soon, and leaves the store as it was.

Each case runs in a child interpreter of its own. The child builds its store,
starts a helper process that sends it SIGINT once the call is under way, and
reports how long after the signal the KeyboardInterrupt arrived (both read
the system's monotonic clock). The sizes make each call take seconds when
nothing polls on its path; the bound asserted is loose, for a loaded
machine."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

PREAMBLE = textwrap.dedent("""
    import json, os, signal, subprocess, sys, time
    import veltrane

    # Ctrl-C's handler, whatever the child inherited (a shell's background
    # jobs ignore SIGINT).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    MODE = sys.argv[1]
    CONFIG = json.dumps({"parallel": MODE == "parallel"})
    USER = json.dumps({"RelatedEntitiesEvents": ["user"]})
    ONE_DATE = json.dumps({"Fixed": {"entity_types": ["user"], "dates": ["2030-01-01T00:00:00"]}})
    ctx = veltrane.EventContext()

    def add(n, users=1, text=None, step=1, **attrs):
        for i in range(n):
            at = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(1_700_000_000 + i * step))
            e = {"event_type": "t", "event_time": at,
                 "entities": {"user": f"u{i % users}"}, "event_id": f"e{i}",
                 "attrs": {"x": float(i % 97), **attrs}}
            if text is not None:
                # Each event's own text: a function of one text is computed
                # once per distinct text, and each row here must be slow.
                e["attrs"]["s"] = f"{text}{i}"
            ctx.new_json_event(json.dumps(e))

    def add_wide(n):
        "Events of a thousand numbers each, slow to write out."
        attrs = json.dumps({f"k{j}": j + 0.1 for j in range(1000)})
        for i in range(n):
            ctx.new_json_event('{"event_type": "t", "event_time": "2024-01-01T00:00:00", '
                               '"entities": {"user": "u1"}, "event_id": "e%d", "attrs": %s}' % (i, attrs))

    # 4 KB where the pattern below matches a thousand times.
    TEXT = "ab" * 2000
    PATTERN = "'(a|b)b'"

    def interrupted(call, after=0.3):
        "Seconds from SIGINT to KeyboardInterrupt, with the store unchanged."
        fingerprint = (ctx.schema(), len(ctx.events()))
        sender = subprocess.Popen(
            [sys.executable, "-c",
             "import os, signal, sys, time; time.sleep(float(sys.argv[2])); "
             "sent = time.monotonic(); os.kill(int(sys.argv[1]), signal.SIGINT); print(sent)",
             str(os.getpid()), str(after)],
            stdout=subprocess.PIPE, text=True)
        try:
            call()
            result = "finished"
        except KeyboardInterrupt:
            result = "interrupted"
        caught = time.monotonic()
        try:
            out = sender.communicate()[0]
        except KeyboardInterrupt:  # the call ended before the signal
            out = sender.communicate()[0]
        sent = float(out)
        assert (ctx.schema(), len(ctx.events())) == fingerprint
        print(result, f"{caught - sent:.4f}", flush=True)
""")

# name, setup, call: the call is an expression giving the callable that
# interrupted() calls; Q makes a query with the mode's configuration.
Q = "lambda: ctx.query({dates}, {scope}, {features}, CONFIG)"
FIFO = textwrap.dedent("""
    import tempfile
    PATH = os.path.join(tempfile.mkdtemp(), "fifo")
    os.mkfifo(PATH)
""")
SLOW_PIPE = textwrap.dedent("""
    read_end, write_end = os.pipe()
    subprocess.Popen([sys.executable, "-c", "import os, sys, time\\n"
                      "try:\\n"
                      "    for i in range(200):\\n"
                      "        os.write(int(sys.argv[1]), sys.argv[2].encode() + b'\\\\n')\\n"
                      "        time.sleep(0.05)\\n"
                      "except OSError:\\n"
                      "    pass", str(write_end),
                      json.dumps({"event_type": "t", "event_time": "2024-01-01", "entities": {"user": "u1"}})],
                     pass_fds=[write_end])
    os.close(write_end)
    PATH = f"/proc/self/fd/{read_end}"
""")
# Three million rows from Arrow: seconds to load, in parts of one table.
ARROW_TABLE = textwrap.dedent("""
    import pyarrow as pa
    import pyarrow.compute
    users = pa.array([f"u{i % 1000}" for i in range(100_000)])
    seconds = pa.array(range(100_000), pa.int64())
    TABLE = pa.table({"event_type": pa.array(["t"] * 100).take(pa.array([0] * 3_000_000)),
                      "event_time": pa.concat_arrays([pa.compute.add(seconds, 1_700_000_000 + 100_000 * k)
                                                      for k in range(30)]).cast(pa.timestamp("s")),
                      "entities": pa.StructArray.from_arrays([pa.concat_arrays([users] * 30)], ["user"]),
                      "x": pa.concat_arrays([seconds] * 30).cast(pa.float64())})
""")
WHOLE_LIST = 'add(30_000)'
REGEX_ROWS = 'add(20_000, text=TEXT)'
CASES = [
    # Aggregations that read their whole window at every date of one entity:
    # values, whose answer is the window, and conditions on the date.
    *[(f"all-dates-{name}", WHOLE_LIST,
       Q.format(dates='\'"AllEvents"\'', scope="USER", features=f'["{feature}"]'))
      for name, feature in [
          ("values", "values(x) over past"),
          ("argmax-by-date", "argmax(x) over past where x >= 0 * date_diff(obs_dt, event_time)"),
          ("max-consecutive-true-by-date",
           "max_consecutive_true(x > 5) over past where x >= 0 * date_diff(obs_dt, event_time)")]],
    # Rows evaluated ahead of the dates, each slow.
    *[(f"rows-ahead-{kind}", REGEX_ROWS,
       Q.format(dates="ONE_DATE", scope="USER",
                features=f'[f"{kind}(regex_count(s, {{PATTERN}}){cmp}) over past"]'))
      for kind, cmp in [("last", ""), ("first", ""), ("median", ""), ("any", " > 5")]],
    # Slow rows under the sliding and the direct path.
    ("rows-sum", REGEX_ROWS,
     Q.format(dates="ONE_DATE", scope="USER", features='[f"sum(regex_count(s, {PATTERN})) over past"]')),
    ("rows-where", REGEX_ROWS,
     Q.format(dates="ONE_DATE", scope="USER",
              features='[f"count(*) over past where regex_count(s, {PATTERN}) > 5"]')),
    ("rows-group-by", REGEX_ROWS,
     Q.format(dates="ONE_DATE", scope="USER",
              features='[f"count(*) over past group by regex_count(s, {PATTERN})"]')),
    # Observation dates while they are made.
    ("dates-interval", "add(2, step=8 * 3600)",
     Q.format(dates=repr(json.dumps({"Interval": {"entity_types": ["user"], "date_part": "Millisecond",
                                                  "nth": 1}})),
              scope="USER", features='["count(*) over past"]')),
    ("dates-fixed", "add(4_000, users=4_000)",
     Q.format(dates='json.dumps({"Fixed": {"entity_types": ["user"], "dates": '
                    '[f"2030-01-01T{h:02}:{m:02}:{s:02}" for h in range(6) for m in range(60) '
                    'for s in range(60)][:20_000]}})',
              scope="USER", features='["count(*) over past"]')),
    ("dates-conditional", REGEX_ROWS,
     Q.format(dates='json.dumps({"ConditionalEvents": {"entity_types": ["user"], '
                    '"condition": f"regex_count(s, {PATTERN}) > 500"}})',
              scope="USER", features='["count(*) over past"]')),
    # One row whose one expression is slow: 64 calls nested in each other,
    # each some 30 ms.
    ("nested-calls", 'add(1, text="ab" * 250_000)',
     Q.format(dates="ONE_DATE", scope="USER",
              features='["sum(regex_count(" + "regex_replace(" * 64 + "s" + ", \'(a|b)b\', \'${1}b\')" * 64'
                       ' + ", \'a\')) over past"]')),
    # One entity's 1.8 million rows, handed over to be made Python objects.
    ("rows-handed-over", "add(2, step=1800)",
     Q.format(dates=repr(json.dumps({"Interval": {"entity_types": ["user"], "date_part": "Millisecond",
                                                  "nth": 1}})),
              scope="USER", features='["count(*) over past"]')),
    # The store's dump.
    ("events", "add_wide(20_000)", "ctx.events"),
    # A file whose bytes do not come: a FIFO that no writer opens, a pipe
    # whose writer sends a line now and then.
    ("load-fifo-without-writer", FIFO, "lambda: ctx.load_json_events(PATH)"),
    ("load-pipe-slow-writer", SLOW_PIPE, "lambda: ctx.load_json_events(PATH)"),
    ("load-arrow", ARROW_TABLE, "lambda: ctx.load_arrow_events(TABLE)"),
]


def run_case(name, setup, call, mode, after=0.3):
    """(outcome, seconds from SIGINT to KeyboardInterrupt) of one case."""
    body = PREAMBLE + setup + f"\ninterrupted({call}, after={after})\n"
    child = subprocess.run([sys.executable, "-c", body, mode], capture_output=True, text=True, timeout=300,
                           env={**os.environ, "VELTRANE_NUM_THREADS": "4"})
    assert child.returncode == 0, child.stderr
    outcome, seconds = child.stdout.split()
    return outcome, float(seconds)


@pytest.mark.parametrize("mode", ["sequential", "parallel"])
@pytest.mark.parametrize("name, setup, call", CASES, ids=[c[0] for c in CASES])
def test_ctrl_c_ends_every_long_path_soon(name, setup, call, mode):
    if "ctx.query" not in call and mode == "parallel":
        pytest.skip("only queries have two modes")
    outcome, seconds = run_case(name, setup, call, mode)
    assert outcome == "interrupted"
    assert seconds < 1.0, f"KeyboardInterrupt {seconds:.2f} s after SIGINT"


# A signal handler runs a parallel query on another context while a parallel
# query runs, whose units (nested sums over ten events, each some 10^9 steps)
# would hold the pool's threads for minutes.
NESTED_QUERY = """
    add(80, users=8)
    other = veltrane.EventContext()
    other.new_json_event(json.dumps({"event_type": "t", "event_time": "2024-01-01T00:00:00",
                                     "entities": {"user": "u1"}, "attrs": {"x": 1.0}}))
    inner = {}

    def handler(signum, frame):
        started = time.monotonic()
        inner["rows"] = other.query(ONE_DATE, USER, ["sum(x) over past"], CONFIG)[1]
        inner["seconds"] = time.monotonic() - started
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, handler)
    deep = "sum(" * 9 + "x" + ") over past" * 9
    interrupted(lambda: ctx.query(ONE_DATE, USER, [deep], CONFIG))
    print(inner["rows"], f"{inner['seconds']:.4f}")
"""


def test_a_query_inside_a_running_one_does_not_wait_for_its_workers():
    child = subprocess.run([sys.executable, "-c", PREAMBLE + textwrap.dedent(NESTED_QUERY), "parallel"],
                           capture_output=True, text=True, timeout=120,
                           env={**os.environ, "VELTRANE_NUM_THREADS": "4"})
    assert child.returncode == 0, child.stderr
    outer, inner = child.stdout.splitlines()
    outcome, seconds = outer.split()
    assert outcome == "interrupted" and float(seconds) < 1.0
    rows, inner_seconds = inner.rsplit(" ", 1)
    assert rows == "[[1.0]]"
    assert float(inner_seconds) < 1.0


# A batch into a context that holds events already, long in the store's
# insertion (its entities' lists made late, then sorted) after a short read.
BATCH_SETUP = """
def batch_texts(n, users):
    out = []
    for i in range(n):
        at = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(1_700_000_000 + (i * 7919 % n) * 60))
        out.append(json.dumps({"event_type": "t", "event_time": at, "entities": {"user": f"u{i % users}"},
                               "event_id": f"b{i}", "attrs": {"x": float(i % 97)}}))
    return out
add(1_000, users=100)
BATCH = batch_texts(200_000, 60_000)
PATH = os.path.join(sys.argv[2], "batch.jsonl")
with open(PATH, "w") as f:
    f.write("\\n".join(BATCH))
# The signal comes well within the call, when the reading (a fifth of it
# or so) is done, as timed on a context filled alike: a busy machine may
# run the call itself faster than the timing.
scratch = veltrane.EventContext()
scratch.new_json_event(json.dumps({"event_type": "t", "event_time": "2024-01-01T00:00:00",
                                   "entities": {"user": "u0"}}))
started = time.monotonic()
scratch.new_json_events(BATCH)
AFTER = 0.45 * (time.monotonic() - started)
del scratch
"""


@pytest.mark.parametrize("call", ["lambda: ctx.new_json_events(BATCH)", "lambda: ctx.load_json_events(PATH)"],
                         ids=["new_json_events", "load_json_events"])
def test_ctrl_c_takes_a_batch_into_a_filled_context_back(call, tmp_path):
    body = PREAMBLE + BATCH_SETUP + f"\ninterrupted({call}, after=AFTER)\n"
    child = subprocess.run([sys.executable, "-c", body, "sequential", str(tmp_path)], capture_output=True,
                           text=True, timeout=120, env={**os.environ, "VELTRANE_NUM_THREADS": "4"})
    assert child.returncode == 0, child.stderr
    outcome, seconds = child.stdout.split()
    assert outcome == "interrupted"
    assert float(seconds) < 1.0, f"KeyboardInterrupt {float(seconds):.2f} s after SIGINT"
