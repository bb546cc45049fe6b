"""The host pieces the native modules lean on."""
import sqlite3
import subprocess
import sys

import numpy as np
import pytest

from vantor import db, projects
from vantor.db import Cluster
from vantor.ml_engine.faiss_store import FaissStore

from conftest import child_setup


def test_faiss_store_round_trip(tmp_path):
    store = FaissStore(dim=4)
    assert len(store) == 0 and not store.stored_ids()
    vectors = np.eye(4, dtype=np.float32)[[0, 2, 3]]
    store.add([10, 20, 30], vectors)
    assert len(store) == 3 and store.stored_ids() == {10, 20, 30}
    assert store.present_ids(iter([10, None, 11, "30"])) == {10, 30}
    rows = store.reconstruct([30, 10, 30])
    assert rows.shape == (3, 4) and np.array_equal(rows, vectors[[2, 0, 2]])
    with pytest.raises(ValueError):
        store.add([10], vectors[:1])
    path = tmp_path / "faces.index"
    store.save(path)
    loaded = FaissStore.load(path)
    assert loaded.stored_ids() == {10, 20, 30} and np.array_equal(loaded.reconstruct([20]), vectors[[1]])
    assert loaded.remove([20]) == 1 and loaded.stored_ids() == {10, 30}


def test_sqlite_lower_folds_beyond_ascii(tmp_path):
    from sqlalchemy import func, select

    session = db.open_session(tmp_path / "p.db")
    session.add(Cluster(person_name="ÉVA Łukasz"))
    session.commit()
    assert session.scalar(select(func.lower(Cluster.person_name))) == "éva łukasz"
    session.close()


def test_database_path_may_hold_url_characters(tmp_path):
    folder = tmp_path / "trip #1?draft"
    folder.mkdir()
    session = db.open_session(folder / "project.db")
    session.add(Cluster(person_name="A"))
    session.commit()
    session.close()
    assert (folder / "project.db").stat().st_size > 0


def test_merging_twin_rows_of_an_older_database_repoints_their_groups(tmp_path):
    path = tmp_path / "old.db"
    session = db.open_session(path)
    session.close()
    session.get_bind().dispose()
    # As two scans at once left it, before the unique index: b.png and c.png
    # twice, each twin in its file's group, and the duplicate run made the
    # later rows, the twins that go, the primaries.
    rows = [(1, "a.png", 4), (2, "b.png", 4), (3, "c.png", 5), (4, "b.png", 4), (5, "c.png", 5), (6, "d.png", 5)]
    with sqlite3.connect(path) as connection:
        connection.execute("DROP INDEX ux_files_root_path")
        connection.executemany("INSERT INTO files (id, root_id, relative_path, status, location_manual, dup_group_id)"
                               " VALUES (?, 1, ?, 'PROCESSED', 0, ?)", rows)
    connection.close()

    session = db.open_session(path, create=False)
    engine = session.get_bind()
    session.close()
    with engine.connect() as connection:
        dangling = connection.exec_driver_sql("SELECT id FROM files WHERE dup_group_id IS NOT NULL"
                                              " AND dup_group_id NOT IN (SELECT id FROM files)").all()
        groups = dict(connection.exec_driver_sql("SELECT f.relative_path, p.relative_path FROM files f"
                                                 " LEFT JOIN files p ON p.id = f.dup_group_id").all())
    engine.dispose()
    assert dangling == []
    # Each file keeps its group, now led by the kept row of its primary.
    assert groups == {"a.png": "b.png", "b.png": "b.png", "c.png": "c.png", "d.png": "c.png"}


@pytest.mark.parametrize(
    "module,blocked",
    [("vantor.duplicates", "sqlalchemy"), ("vantor.ml_engine.clustering", "sqlalchemy"),
     ("vantor.geocode", "vantor.config"), ("vantor.portability", "tarfile")],
)
def test_a_failing_import_at_load_reaches_the_importer_as_itself(module, blocked):
    code = (f"import sys; sys.modules[{blocked!r}] = None\n"
            f"try:\n    import {module}\nexcept ImportError as e:\n"
            f"    print(type(e).__name__, e)\nelse:\n    print('loaded')\n")
    out = subprocess.run([sys.executable, "-c", code], preexec_fn=child_setup(), capture_output=True, text=True,
                         check=True).stdout
    assert out.strip() == f"ModuleNotFoundError import of {blocked} halted; None in sys.modules"


@pytest.mark.parametrize(
    "module,host,name",
    [("vantor.duplicates", "vantor.db", "LocationInheritance"), ("vantor.ml_engine.clustering", "vantor.db", "Face"),
     ("vantor.ml_engine.clustering", "vantor.ml_engine.faiss_store", "FaissStore")],
)
def test_a_host_module_without_a_name_fails_the_load_like_a_from_import(module, host, name):
    code = (f"import {host}\ndel {host}.{name}\n"
            f"try:\n    import {module}\nexcept ImportError as e:\n    print(type(e).__name__, e.name, e)\n")
    out = subprocess.run([sys.executable, "-c", code], preexec_fn=child_setup(), capture_output=True, text=True,
                         check=True).stdout
    assert out.startswith(f"ImportError {host} cannot import name {name!r} from {host!r} (")


LOCK_HOLDER = """
import sys
from vantor import projects

with projects.scan_lock(projects.new_project("trip", sys.argv[1])):
    print("holding", flush=True)
    sys.stdin.read()
"""


def test_the_scan_lock_passes_from_a_dead_holder_but_not_from_a_running_one(tmp_path):
    project = projects.new_project("trip", tmp_path / "trip")

    def holder():
        return subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, str(project.project_dir)], preexec_fn=child_setup(),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    running = holder()
    try:
        assert running.stdout.readline() == "holding\n", running.stderr.read()
        with pytest.raises(projects.ProjectError, match="already running"):
            with projects.scan_lock(project):
                pass
    finally:
        running.kill()  # dies holding it: nothing of its own lets go
        running.communicate()
    assert (project.project_dir / "scan.lock").exists()
    with projects.scan_lock(project):  # taken over, and held: the next one is refused
        out, err = holder().communicate("", timeout=60)
    assert out == "" and "ProjectError: A scan of project 'trip' is already running." in err
