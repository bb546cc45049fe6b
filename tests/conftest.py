import importlib
import sys
import types

import pytest
from sqlalchemy import event

from vantor import db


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
