"""Ctrl-C during long native calls: each runs in a child process that gets
SIGINT shortly after the call began, and must raise KeyboardInterrupt at once,
long before the call would have finished (each takes seconds here)."""
from __future__ import annotations

import random
import signal
import string
import subprocess
import sys
import textwrap
import time

from vantor import config

from conftest import child_setup

PROMPT = 0.5  # the most a Ctrl-C may wait for its KeyboardInterrupt, in seconds


def interrupted_after(after, setup, call):
    """Runs `setup` then `call` in a child, sends SIGINT `after` seconds into
    the call; answers (how the call ended, seconds it ran)."""
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(setup) + textwrap.dedent(f"""
            import time
            print("calling", flush=True)
            began = time.monotonic()
            try:
                {call}
                ending = "returned"
            except KeyboardInterrupt:
                ending = "interrupted"
            print(ending, time.monotonic() - began, flush=True)
            """)],
        preexec_fn=child_setup(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "calling", child.stderr.read()
        time.sleep(after)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    ending, seconds = out.split()
    return ending, float(seconds)


def test_ctrl_c_stops_the_similarity_ordering():
    # 30,000 rows of 128 floats: seconds of work, whichever kernels run.
    ending, seconds = interrupted_after(
        0.4, """
        import numpy as np
        from vantor.ml_engine.clustering import order_indices_by_similarity
        rows = np.random.default_rng(5).standard_normal((30_000, 128), dtype=np.float32)
        """,
        "order_indices_by_similarity(rows)")
    assert ending == "interrupted"
    assert seconds < 0.4 + PROMPT


def big_cities_table(path, rows=200_000, alternates=20):
    """A GeoNames cities table whose rows carry many alternate names: some
    4 million search keys to fold, sort and join."""
    pick = random.Random(7)
    words = ["".join(pick.choices(string.ascii_lowercase, k=8)) for _ in range(5_000)]
    block = "".join(
        f"{i}\t{words[i % 5_000]}{i}\t\t{','.join(pick.choices(words, k=alternates))}\t"
        f"{i % 170 - 85}.5\t{i % 350 - 175}.25\tP\tPPL\tDE\t\t01\t\t\t\t{i}\t\t0\tEurope/Berlin\t2013-01-01\n"
        for i in range(10_000))
    path.write_text(block * (rows // 10_000), encoding="utf-8")


def place_load_interrupted_after(delay, tmp_path):
    """The place index loaded from the user's tables alone, Ctrl-C `delay`
    seconds in. The libraries it uses are imported beforehand, so that their
    own Python code is no chance to see the signal."""
    return interrupted_after(
        delay, f"""
        from pathlib import Path
        import numpy, scipy.spatial
        from vantor import config, geocode
        config.BUNDLED_GEONAMES_DIR = Path({str(tmp_path / "no-bundle")!r})
        """,
        "geocode._load()")


def test_ctrl_c_stops_the_place_index_load(tmp_path, monkeypatch):
    monkeypatch.setenv("VANTOR_HOME", str(tmp_path / "home"))
    folder = config.geonames_dir()
    folder.mkdir(parents=True)
    big_cities_table(folder / "cities15000.txt")
    # A second into the load it is sorting and joining keys.
    ending, seconds = place_load_interrupted_after(1.0, tmp_path)
    assert ending == "interrupted"
    assert seconds < 1.0 + PROMPT


def test_ctrl_c_stops_the_load_inside_one_row_of_many_names(tmp_path, monkeypatch):
    monkeypatch.setenv("VANTOR_HOME", str(tmp_path / "home"))
    folder = config.geonames_dir()
    folder.mkdir(parents=True)
    # Two million names of one place: a second of folding and key tests
    # within that one row (the first letters vary, as real names do).
    names = ",".join(f"{chr(97 + i % 26)}{chr(97 + i // 26 % 26)}name{i}" for i in range(2_000_000))
    (folder / "cities15000.txt").write_text(
        f"1\tMany\tMany\t{names}\t10.5\t20.25\tP\tPPL\tDE\t\t01\t\t\t\t5\t\t0\tEurope/Berlin\t2013-01-01\n",
        encoding="utf-8")
    ending, seconds = place_load_interrupted_after(0.3, tmp_path)
    assert ending == "interrupted"
    assert seconds < 0.3 + PROMPT


GROUPING_SETUP = """
import os
os.environ["VANTOR_HASH_INDEX"] = {index!r}
import random
import vantor.duplicates as dup
rng = random.Random(9)
entries = [(i, format(rng.getrandbits(64), "016x")) for i in range({count})]
"""


def test_ctrl_c_stops_a_large_grouping():
    # A million hashes through the chunk index, and 200,000 by the all-pairs
    # scan: seconds of work either way.
    for index, count in (("on", 1_000_000), ("off", 200_000)):
        ending, seconds = interrupted_after(0.5, GROUPING_SETUP.format(index=index, count=count),
                                            "dup.group_files(entries)")
        assert ending == "interrupted", index
        assert seconds < 0.5 + PROMPT, index


def test_ctrl_c_stops_the_reading_of_many_entries():
    # Ten million entries without a hash: reading them is all the work.
    ending, seconds = interrupted_after(
        0.3, """
        import vantor.duplicates as dup
        entries = [(1, "not a hash")] * 10_000_000
        """,
        "dup.group_files(entries)")
    assert ending == "interrupted"
    assert seconds < 0.3 + PROMPT


def test_ctrl_c_stops_the_scoring_of_a_large_group():
    # Ids in a list subclass are scored pair by pair: 40,000 members take a minute.
    ending, seconds = interrupted_after(
        0.5, """
        import vantor.duplicates as dup
        class Members(list):
            pass
        members = Members(range(40_000))
        hashes = {m: format(m * 0x9E3779B97F4A7C15 % 2**64, "016x") for m in members}
        """,
        "dup.representative_scores(members, hashes)")
    assert ending == "interrupted"
    assert seconds < 0.5 + PROMPT
