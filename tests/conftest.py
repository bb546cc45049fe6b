import importlib
import signal
import sys
import types

import pytest
from sqlalchemy import event

from vantor import db


def child_setup(*steps):
    """The preexec_fn of every child process a test starts: SIGINT back to its
    default, then `steps` (None ones left out). A shell that ignores SIGINT
    (CI runners, nohup) hands SIG_IGN down through every exec, and a child
    Python then never turns Ctrl-C into KeyboardInterrupt."""
    steps = [step for step in steps if step is not None]

    def setup():
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        for step in steps:
            step()

    return setup


@pytest.fixture
def home(tmp_path, monkeypatch):
    """An application folder of the test's own (VANTOR_HOME)."""
    monkeypatch.setenv("VANTOR_HOME", str(tmp_path / "home"))
    return tmp_path / "home"


@pytest.fixture
def session(tmp_path):
    """A session on a fresh project database (a real SQLite file)."""
    s = db.open_session(tmp_path / "project.db")
    yield s
    s.close()
    s.get_bind().dispose()


@pytest.fixture
def statements(session):
    """The SQL statements the session runs, as text."""
    seen = []

    def record(conn, cursor, statement, parameters, context, executemany):
        seen.append(statement)

    engine = session.get_bind()
    event.listen(engine, "before_cursor_execute", record)
    yield seen
    event.remove(engine, "before_cursor_execute", record)


@pytest.fixture
def pruning(monkeypatch):
    """Stands in for the clustering module's pruning: records each call and answers 7."""
    try:
        clustering = importlib.import_module("vantor.ml_engine.clustering")
    except ImportError:
        clustering = types.ModuleType("vantor.ml_engine.clustering")
        monkeypatch.setitem(sys.modules, clustering.__name__, clustering)
    calls = []

    def prune(session):
        calls.append(session)
        return 7

    monkeypatch.setattr(clustering, "prune_empty_clusters", prune, raising=False)
    return calls
