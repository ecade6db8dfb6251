"""The user guide in docs/ runs: every ```python block is executed in a fresh
namespace and must print exactly the ```output block that follows it; every
function and aggregation name the engine knows is documented in the
reference; and the guide's links between its pages lead somewhere."""

import contextlib
import io
import json
import pathlib
import re
import traceback

import pytest

import veltrane

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"
CORE_HEADER = ROOT / "engine" / "ast" / "core.h"

FENCE = re.compile(r"^```(\S*)\s*$")


def fenced_blocks(path):
    """Each fenced block of a Markdown file, in order, as (language tag, line
    of the opening fence, body, line of the closing fence), with the file's
    lines."""
    blocks, lines = [], path.read_text(encoding="utf-8").splitlines()
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        start, body = i + 1, []
        i += 1
        while i < len(lines) and lines[i].rstrip() != "```":
            body.append(lines[i])
            i += 1
        if i == len(lines):
            raise AssertionError(f"{path.name}:{start}: fence never closed")
        blocks.append((m.group(1), start, "\n".join(body), i + 1))
        i += 1
    return blocks, lines


def examples():
    """One case per ```python block: (id, code, expected output or None when
    no ```output block follows it)."""
    cases = []
    for path in sorted(DOCS.glob("*.md")):
        blocks, lines = fenced_blocks(path)
        for k, (tag, start, body, end) in enumerate(blocks):
            if tag != "python":
                continue
            expected = None
            if k + 1 < len(blocks) and blocks[k + 1][0] == "output":
                between = lines[end:blocks[k + 1][1] - 1]
                if all(not line.strip() for line in between):
                    expected = blocks[k + 1][2]
            cases.append(pytest.param(body, expected, id=f"{path.name}:{start}"))
    return cases


def normalised(text):
    return "\n".join(line.rstrip() for line in text.splitlines()).strip("\n")


@pytest.mark.parametrize("code, expected", examples())
def test_example_prints_its_output(code, expected):
    assert expected is not None, "a ```python block must be followed by its ```output block"
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        try:
            exec(compile(code, "<docs example>", "exec"), {"veltrane": veltrane, "json": json})
        except BaseException:  # noqa: BLE001 - InternalFailure derives from BaseException
            pytest.fail("the example raised:\n" + traceback.format_exc())
    assert normalised(out.getvalue()) == normalised(expected)


def test_docs_have_examples():
    assert examples(), "no ```python examples found under docs/"


def language_names():
    """Function and aggregation names as the engine's own tables list them:
    the rows X(Kind, "name", ...) of its two X-macro lists; with the number
    of rows of each list, counted apart from the names."""
    text = CORE_HEADER.read_text(encoding="utf-8")
    names, rows = {}, {}
    for macro in ("VELTRANE_EXPR_FUNCS", "VELTRANE_AGGREGATE_KINDS"):
        m = re.search(r"#define " + macro + r"\(X\)((?:[^\n]*\\\n)*[^\n]*)", text)
        assert m, f"{macro} not found in {CORE_HEADER}"
        names[macro] = re.findall(r'X\(\w+,\s*"([a-z0-9_]+)"', m.group(1))
        rows[macro] = len(re.findall(r"^\s*X\(", m.group(1), re.MULTILINE))
    return names, rows


def test_every_function_and_aggregation_is_documented():
    if not CORE_HEADER.exists():
        pytest.skip("the engine's source tree is not here")
    names, rows = language_names()
    # Guard the little parser itself: a name for every row, and at least the
    # language's 72 functions and 22 aggregations.
    assert {macro: len(found) for macro, found in names.items()} == rows
    assert (len(names["VELTRANE_EXPR_FUNCS"]) >= 72, len(names["VELTRANE_AGGREGATE_KINDS"]) >= 22) == (True, True)
    reference = "\n".join((DOCS / page).read_text(encoding="utf-8")
                          for page in ("functions.md", "language.md"))
    missing = {macro: [n for n in found if not re.search(r"`" + n + r"(\(|`)", reference)]
               for macro, found in names.items()}
    assert missing == {"VELTRANE_EXPR_FUNCS": [], "VELTRANE_AGGREGATE_KINDS": []}


def test_links_between_pages_lead_somewhere():
    broken = []
    for path in sorted(DOCS.glob("*.md")):
        for target in re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", path.read_text(encoding="utf-8")):
            if re.match(r"[a-z]+:", target):
                continue
            if not (path.parent / target).exists():
                broken.append(f"{path.name} -> {target}")
    assert broken == []
