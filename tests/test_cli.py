"""The host command line on a real folder of pictures."""
import pytest

from vantor import db
from vantor.__main__ import main
from vantor.db import File, FileStatus
from vantor.sample import make_sample


def test_scan_groups_the_sample_copies(tmp_path, home, capsys):
    folder = tmp_path / "pictures"
    assert main(["sample", str(folder)]) == 0
    assert main(["scan", str(folder)]) == 0
    out = capsys.readouterr().out
    assert "5 duplicate groups, 11 files" in out
    assert "hashed 14" in out and "locations_filled 3" in out
    for copy in ("copies/scene0-small.jpg", "copies/scene1-brighter.jpg", "copies/scene2-rotated.jpg",
                 "copies/scene3.png", "copies/scene4-same-bytes.jpg"):
        assert copy in out

    session = db.open_session(home / "projects" / "pictures" / "project.db")
    files = {f.relative_path: f for f in session.query(File)}
    assert len(files) == 14 and all(f.status is FileStatus.PROCESSED and len(f.phash) == 16 for f in files.values())
    assert files["copies/scene0-small.jpg"].dup_group_id == files["scene0.jpg"].id
    assert files["scene5.jpg"].dup_group_id is None
    small, original = files["copies/scene0-small.jpg"], files["scene0.jpg"]
    assert (small.gps_lat, small.gps_lon) == pytest.approx((48.8530, 2.3499), abs=1e-6)
    assert small.place_name == original.place_name == "Paris, France"
    assert small.location_inherited is db.LocationInheritance.FILLED and original.location_inherited is None
    session.close()

    with pytest.raises(SystemExit, match="over another folder"):
        main(["scan", str(tmp_path), "--project", "pictures"])
    # A second scan keeps the rows; a deleted copy leaves its group.
    (folder / "copies" / "scene3.png").unlink()
    assert main(["scan", str(folder)]) == 0
    assert "4 duplicate groups, 9 files" in capsys.readouterr().out


def test_scan_refuses_a_missing_folder(tmp_path, home):
    with pytest.raises(SystemExit, match="not a folder"):
        main(["scan", str(tmp_path / "nowhere")])


def test_scanned_project_travels_through_an_archive(tmp_path, home, capsys):
    folder = tmp_path / "pictures"
    make_sample(folder)
    assert main(["scan", str(folder)]) == 0
    archive = tmp_path / "out" / "pictures.tar.gz"
    archive.parent.mkdir()
    assert main(["export", "pictures", str(archive), "--photos"]) == 0
    assert "14 photos, 0 photos skipped" in capsys.readouterr().out
    assert main(["peek", str(archive)]) == 0
    assert '"image_count": 14' in capsys.readouterr().out
    assert main(["import", str(archive), "--name", "copy", "--extract-to", str(tmp_path / "restored")]) == 0
    capsys.readouterr()

    session = db.open_session(home / "projects" / "copy" / "project.db", create=False)
    paths = [f.absolute_path for f in session.query(File).order_by(File.id)]
    session.close()
    assert len(paths) == 14 and all(str(tmp_path / "restored") in p for p in paths)
    from pathlib import Path

    assert all(Path(p).is_file() for p in paths)
