import pytest

from vantor import db


@pytest.fixture
def session(tmp_path):
    """A session on a fresh project database (a real SQLite file)."""
    s = db.open_session(tmp_path / "project.db")
    yield s
    s.close()
    s.get_bind().dispose()
