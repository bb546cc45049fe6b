"""The archive commands (export, peek, import) as a user meets them: real
`python -m vantor` runs on small hand-made archives."""
import io
import json
import os
import signal
import sqlite3
import subprocess
import sys
import tarfile
import textwrap
import time
from pathlib import Path

import pytest

from conftest import child_setup

PHOTO = os.urandom(96 * 1024)  # incompressible, so a cut archive is cut after its manifest


def manifest(**changes):
    document = {"format": "vtpack", "version": 3, "name": "trip", "created_at": "2026-01-01T00:00:00Z",
                "roots": [{"id": 1, "name": "pics"}],
                "contents": {"thumbnails": False, "images": True, "image_count": 1}}
    document.update(changes)
    return json.dumps(document).encode()


def database(path, rows=(("a.jpg", 1),), schema=True):
    connection = sqlite3.connect(path)
    if schema:
        connection.execute("CREATE TABLE files (id INTEGER PRIMARY KEY, root_id INTEGER, "
                           "relative_path TEXT, absolute_path TEXT)")
        connection.executemany("INSERT INTO files (relative_path, root_id, absolute_path) VALUES (?, ?, '')", rows)
    else:
        connection.execute("CREATE TABLE other (x)")
    connection.commit()
    connection.close()
    return path.read_bytes()


def endless_view(path):
    """A database whose `files` is a recursive view: reading it would never end."""
    connection = sqlite3.connect(path)
    connection.execute("CREATE VIEW files AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                       "SELECT x AS root_id, 'a.jpg' AS relative_path, '' AS absolute_path FROM c")
    connection.commit()
    connection.close()
    return path.read_bytes()


def pack(path, members):
    """A gzip tar archive of (name, bytes) members, in order."""
    with tarfile.open(path, "w:gz") as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return path


@pytest.fixture
def home(tmp_path):
    return tmp_path / "home"


@pytest.fixture
def good_db(tmp_path):
    return database(tmp_path / "source.db")


def good_archive(path, db_bytes, manifest_bytes=None, rel="a.jpg"):
    return pack(path, [("manifest.json", manifest_bytes or manifest()), ("project.db", db_bytes),
                       (f"media/1/{rel}", PHOTO)])


def vantor(home, *args, env_extra=(), preexec_fn=None, **kwargs):
    env = dict(os.environ, VANTOR_HOME=str(home), **dict(env_extra))
    return subprocess.run([sys.executable, "-m", "vantor", *map(str, args)], env=env, capture_output=True,
                          text=True, errors="surrogateescape", preexec_fn=child_setup(preexec_fn), **kwargs)


def assert_one_line_failure(run):
    assert run.returncode == 1, (run.returncode, run.stderr)
    assert "Traceback" not in run.stderr
    lines = run.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("vantor: "), run.stderr
    return lines[0]


# --- one-line errors ---------------------------------------------------------


def _cut(path, db_bytes):
    good_archive(path, db_bytes)
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])


def _gzip_of_garbage(path, db_bytes):
    import gzip

    path.write_bytes(gzip.compress(os.urandom(4096)))


def _with_manifest(text):
    def build(path, db_bytes):
        good_archive(path, db_bytes, text if isinstance(text, bytes) else text.encode())
    return build


def _with_db(build_db):
    def build(path, db_bytes):
        pack(path, [("manifest.json", manifest()), ("project.db", build_db(path.parent))])
    return build


BROKEN_ARCHIVES = {
    "not gzip": (lambda path, db: path.write_bytes(b"just some text\n" * 20), "Invalid archive"),
    "empty": (lambda path, db: path.write_bytes(b""), "Invalid archive"),
    "truncated": (_cut, "Invalid archive"),
    "garbage": (_gzip_of_garbage, "Invalid archive"),
    "manifest a list": (_with_manifest("[]"), "not a JSON object"),
    "manifest a string": (_with_manifest('"vtpack"'), "not a JSON object"),
    "manifest null": (_with_manifest("null"), "not a JSON object"),
    "roots a number": (_with_manifest(manifest(roots=5)), "roots"),
    "roots a string": (_with_manifest(manifest(roots="pics")), "roots"),
    "root not an object": (_with_manifest(manifest(roots=[1])), "root"),
    "root without id": (_with_manifest(manifest(roots=[{"name": "pics"}])), "id"),
    "root id not a number": (_with_manifest(manifest(roots=[{"id": "one", "name": "pics"}])), "id"),
    "contents a number": (_with_manifest(manifest(contents=3)), "contents"),
    "image count not a number": (_with_manifest(manifest(contents={"images": True, "image_count": "many"})),
                                 "image_count"),
    "without name": (_with_manifest(json.dumps({"format": "vtpack", "roots": []})), "name"),
    "name not text": (_with_manifest(manifest(name=["trip"])), "name"),
    "manifest not UTF-8": (_with_manifest(b'{"format": "vtpack", "name": "caf\xe9"}'), "UTF-8"),
    "database not SQLite": (_with_db(lambda folder: b"not a database" * 100), "project database"),
    "database without files": (_with_db(lambda folder: database(folder / "bare.db", schema=False)),
                               "project database"),
    "files a view without end": (_with_db(lambda folder: endless_view(folder / "view.db")), "project database"),
}


@pytest.mark.parametrize("case", BROKEN_ARCHIVES)
def test_a_broken_archive_is_one_line_for_peek_and_import(tmp_path, home, good_db, case):
    build, words = BROKEN_ARCHIVES[case]
    archive = tmp_path / "broken.vtpack"
    build(archive, good_db)
    peek = vantor(home, "peek", "--paths", archive)
    assert words in assert_one_line_failure(peek)
    assert "manifest.json is missing" not in peek.stderr
    # Without --paths too: peek shows no archive as sound that import would refuse.
    assert words in assert_one_line_failure(vantor(home, "peek", archive))
    imported = vantor(home, "import", archive, "--extract-to", tmp_path / "photos")
    assert words in assert_one_line_failure(imported)
    assert not (home / "projects" / "trip").exists()


def test_an_archive_without_its_database_is_refused_before_anything_is_made(tmp_path, home):
    archive = pack(tmp_path / "a.vtpack", [("manifest.json", manifest()), ("media/1/a.jpg", PHOTO)])
    pics = tmp_path / "pics"
    pics.mkdir()
    for args in (["peek"], ["peek", "--paths"], ["import", "--extract-to", tmp_path / "new" / "photos"],
                 ["import", pics]):
        run = vantor(home, args[0], archive, *args[1:])
        assert assert_one_line_failure(run) == "vantor: Invalid archive: project.db is missing", args
    assert not (tmp_path / "new").exists() and list(pics.iterdir()) == []
    assert not (home / "projects").exists() or list((home / "projects").iterdir()) == []
    assert not (home / "projects.json").exists() or json.loads((home / "projects.json").read_text())["projects"] == {}


def test_import_of_a_file_that_is_not_an_archive_says_so(tmp_path, home):
    text = tmp_path / "notes.txt"
    text.write_text("hello\n")
    line = assert_one_line_failure(vantor(home, "import", text))
    assert "Invalid archive" in line


@pytest.mark.parametrize("command", ["peek", "import"])
def test_a_folder_given_as_the_archive_is_one_line(tmp_path, home, command):
    line = assert_one_line_failure(vantor(home, command, tmp_path, "--extract-to", tmp_path / "p")
                                   if command == "import" else vantor(home, command, tmp_path))
    assert "Is a directory" in line


def test_over_long_names_are_one_line(tmp_path, home, good_db):
    archive = good_archive(tmp_path / "a.vtpack", good_db)
    assert_one_line_failure(vantor(home, "import", archive, "--name", "n" * 300, "--extract-to", tmp_path / "p"))
    assert vantor(home, "import", archive, "--extract-to", tmp_path / "photos").returncode == 0
    assert_one_line_failure(vantor(home, "export", "trip", tmp_path / ("x" * 300 + ".vtpack")))


def _file_size_limit(limit):
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        import resource

        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


def test_a_full_disk_is_one_line_for_export_and_import(tmp_path, home, good_db):
    # A file-size limit fails the writes as a full disk does, with an OSError.
    archive = good_archive(tmp_path / "a.vtpack", good_db)
    line = assert_one_line_failure(vantor(home, "import", archive, "--extract-to", tmp_path / "p",
                                          preexec_fn=_file_size_limit(32 * 1024)))
    assert "File too large" in line
    assert vantor(home, "import", archive, "--extract-to", tmp_path / "photos").returncode == 0
    out = tmp_path / "out" / "trip.vtpack"
    line = assert_one_line_failure(vantor(home, "export", "trip", out, "--photos",
                                          preexec_fn=_file_size_limit(32 * 1024)))
    assert line == f"vantor: File too large: {out}"
    assert not out.exists()


@pytest.fixture
def tmpfs(tmp_path):
    """Mounts a tmpfs with the given options at a new folder of that name; the
    test is skipped where mounting is not allowed (it needs root)."""
    mounted = []

    def mount(name, options):
        folder = tmp_path / name
        folder.mkdir()
        try:
            made = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", folder], preexec_fn=child_setup(), capture_output=True)
        except FileNotFoundError:
            pytest.skip("no mount command")
        if made.returncode != 0:
            pytest.skip("cannot mount a file system here (needs root)")
        mounted.append(folder)
        return folder

    try:
        yield mount
    finally:
        for folder in reversed(mounted):
            subprocess.run(["umount", "-l", folder], preexec_fn=child_setup(), check=True)


@pytest.fixture
def small_disk(tmpfs):
    """A file system of 2 MiB, mounted for the test."""
    return tmpfs("small", "size=2m")


def many_photos_archive(path, folder, count=30):
    """An archive of `count` incompressible photos of 96 KiB: some 3 MB of photos."""
    rows = [(f"{i}.jpg", 1) for i in range(count)]
    db_bytes = database(folder / "many.db", rows)
    return pack(path, [("manifest.json", manifest(contents={"images": True, "image_count": count})),
                       ("project.db", db_bytes)] + [(f"media/1/{rel}", PHOTO) for rel, _ in rows])


def test_a_real_full_disk_is_one_line_and_leaves_nothing(tmp_path, home, small_disk):
    many = many_photos_archive(tmp_path / "many.vtpack", tmp_path)
    line = assert_one_line_failure(vantor(home, "import", many, "--extract-to", small_disk / "photos"))
    assert f"Not enough free space in {small_disk / 'photos'} for media/1/" in line or "No space left on device" in line
    assert list(small_disk.rglob("*")) in ([], [small_disk / "photos"])

    # The staging copy of the project files goes where temporary files go.
    big_db = database(tmp_path / "big.db", [(f"{'x' * 200}{i}.jpg", 1) for i in range(20_000)])
    assert len(big_db) > 2 << 20
    archive = pack(tmp_path / "big.vtpack", [("manifest.json", manifest()), ("project.db", big_db)])
    folder = tmp_path / "pics"
    folder.mkdir()
    line = assert_one_line_failure(vantor(home, "import", archive, folder, env_extra={"TMPDIR": str(small_disk)}))
    assert "Not enough free space in " in line and "for project.db" in line
    assert list(small_disk.rglob("*")) in ([], [small_disk / "photos"])
    assert not (home / "projects" / "trip").exists()

    assert vantor(home, "import", many, "--extract-to", tmp_path / "photos").returncode == 0
    line = assert_one_line_failure(vantor(home, "export", "trip", small_disk / "trip.vtpack", "--photos"))
    assert line == f"vantor: No space left on device: {small_disk / 'trip.vtpack'}"
    assert list(small_disk.rglob("*")) in ([], [small_disk / "photos"])


def test_failed_writes_name_the_path_the_user_gave(tmp_path, home, good_db, tmpfs):
    # Read-only folders (root passes over permission bits, not over a
    # read-only mount), a disk too small for the database copy, one without
    # room for another file, and an application folder without room.
    archive = good_archive(tmp_path / "a.vtpack", good_db)
    assert vantor(home, "import", archive, "--extract-to", tmp_path / "photos").returncode == 0
    read_only = tmpfs("read-only", "size=1m,ro")
    tiny = tmpfs("tiny", "size=8k")
    no_inodes = tmpfs("no-inodes", "nr_inodes=4")
    full_home = tmpfs("full-home", "size=8k")
    failures = [
        (("export", "trip", read_only / "trip.vtpack"), {}, f"Read-only file system: {read_only / 'trip.vtpack'}"),
        (("export", "trip", f"{read_only}{os.sep}"), {}, f"Read-only file system: {read_only / 'trip.vtpack'}"),
        (("export", "trip", tiny / "trip.vtpack"), {}, f"No space left on device: {tiny / 'trip.vtpack'}"),
        (("import", archive, "--name", "b", "--extract-to", read_only), {}, f"Read-only file system: {read_only}"),
        (("import", archive, "--name", "c", "--extract-to", no_inodes / "d"), {},
         f"No space left on device: {no_inodes / 'd'}"),
        (("import", archive, tmp_path / "photos" / "pics"), {"VANTOR_HOME": str(full_home)},
         f"No space left on device: {full_home / 'projects'}"),
    ]
    for args, env, message in failures:
        run = vantor(env.get("VANTOR_HOME", home), *args)
        assert assert_one_line_failure(run) == f"vantor: {message}", args
    assert [p for p in tiny.iterdir()] == [] and not any((no_inodes / "d").iterdir())


def test_export_into_the_application_folder_is_one_line(tmp_path, home, good_db):
    archive = good_archive(tmp_path / "a.vtpack", good_db)
    assert vantor(home, "import", archive, "--extract-to", tmp_path / "photos").returncode == 0
    line = assert_one_line_failure(vantor(home, "export", "trip", home / "trip.vtpack"))
    assert "application folder" in line


# --- terminal escapes --------------------------------------------------------


def test_names_from_an_archive_are_printed_escaped(tmp_path, home):
    title = "\x1b]0;owned\x07"
    rows = ((f"{title}.jpg", 1), ("ok\x9b2J.jpg", 1))
    db_bytes = database(tmp_path / "escape.db", rows)
    archive = pack(tmp_path / "a.vtpack", [
        ("manifest.json", manifest(name="trip\x1b[2J", roots=[{"id": 1, "name": "pics\x1bc\x7f"}])),
        ("project.db", db_bytes), (f"media/1/{title}.jpg", PHOTO)])
    peek = vantor(home, "peek", "--paths", archive)
    assert peek.returncode == 0, peek.stderr
    for raw in ("\x1b", "\x07", "\x9b", "\x7f"):
        assert raw not in peek.stdout
    assert "\\x1b]0;owned\\x07.jpg" in peek.stdout and "ok\\x9b2J.jpg" in peek.stdout
    assert json.loads(peek.stdout[: peek.stdout.index("\nfolder ") + 1])["roots"][0]["name"] == "pics\x1bc\x7f"

    imported = vantor(home, "import", archive, "--extract-to", tmp_path / "photos")
    assert imported.returncode == 0, imported.stderr
    assert "\x1b" not in imported.stdout and "\x7f" not in imported.stdout
    assert "trip\\x1b[2J" in imported.stdout and "pics\\x1bc\\x7f" in imported.stdout

    # A refusal naming a member is printed escaped too.
    hostile = pack(tmp_path / "b.vtpack", [("manifest.json", manifest()), ("project.db", db_bytes),
                                           (f"../{title}.jpg", PHOTO)])
    line = assert_one_line_failure(vantor(home, "import", hostile, "--extract-to", tmp_path / "more"))
    assert line == "vantor: Unsafe path in archive: ../\\x1b]0;owned\\x07.jpg"


# --- export's output and import's arguments ----------------------------------


@pytest.fixture
def project(tmp_path, home, good_db):
    archive = good_archive(tmp_path / "a.vtpack", good_db)
    run = vantor(home, "import", archive, "--extract-to", tmp_path / "photos")
    assert run.returncode == 0, run.stderr
    return "trip"


def test_export_into_a_new_folder_named_with_a_slash(tmp_path, home, project):
    run = vantor(home, "export", project, f"{tmp_path / 'out'}{os.sep}", "--photos")
    assert run.returncode == 0, run.stderr
    written = tmp_path / "out" / "trip.vtpack"
    assert written.is_file() and sorted(os.listdir(tmp_path / "out")) == ["trip.vtpack"]
    assert vantor(home, "peek", written).returncode == 0


def test_export_of_a_damaged_project_database_names_it(tmp_path, home, project):
    db_path = home / "projects" / project / "project.db"
    db_path.write_bytes(os.urandom(4096))
    line = assert_one_line_failure(vantor(home, "export", project, tmp_path / "out.vtpack"))
    assert line == f"vantor: Cannot read the project database {db_path} (file is not a database)"
    assert not (tmp_path / "out.vtpack").exists()


def test_export_replaces_an_archive_but_not_another_file(tmp_path, home, project):
    photo = tmp_path / "holiday.jpg"
    photo.write_bytes(PHOTO)
    line = assert_one_line_failure(vantor(home, "export", project, photo))
    assert "not a project archive" in line
    assert photo.read_bytes() == PHOTO

    archive = tmp_path / "trip.vtpack"
    assert vantor(home, "export", project, archive).returncode == 0
    assert vantor(home, "export", project, archive, "--photos").returncode == 0
    with tarfile.open(archive, "r:gz") as tar:
        assert "media/1/a.jpg" in tar.getnames()


def test_export_says_why_thumbnails_and_photos_are_left_out(tmp_path, home):
    rows = [("a.jpg", 1), ("gone.jpg", 1), ("loop.jpg", 1), ("folder.jpg", 1)]
    db_bytes = database(tmp_path / "r.db", rows)
    archive = pack(tmp_path / "a.vtpack", [("manifest.json", manifest()), ("project.db", db_bytes),
                                           ("media/1/a.jpg", PHOTO)])
    assert vantor(home, "import", archive, "--extract-to", tmp_path / "photos").returncode == 0
    folder = tmp_path / "photos" / "pics"
    (folder / "loop.jpg").symlink_to(folder / "loop.jpg")  # its status cannot be read, whoever asks
    (folder / "folder.jpg").mkdir()
    out = tmp_path / "out.vtpack"
    run = vantor(home, "export", "trip", out, "--photos", "--thumbnails")
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        f"{out}: 0 thumbnails, 1 photos, 3 photos skipped (1 missing on disk, 1 unreadable, 1 not a regular file)",
        "no thumbnails to pack: the project has none (the application makes them; no command here does)"]
    listed = vantor(home, "export", "trip", out, "--photos", "--list-skipped").stdout.splitlines()
    assert set(listed[1:]) == {f"  skipped {folder / 'gone.jpg'}: missing on disk",
                               f"  skipped {folder / 'loop.jpg'}: unreadable",
                               f"  skipped {folder / 'folder.jpg'}: not a regular file"}

    # peek marks the files whose photos the archive does not carry.
    peek = vantor(home, "peek", out, "--paths")
    assert peek.returncode == 0, peek.stderr
    assert peek.stdout[peek.stdout.index("\nfolder 1"):].splitlines()[1:] == [
        "folder 1: 4 files, 3 not in the archive", "  a.jpg", "  gone.jpg  (not in the archive)",
        "  loop.jpg  (not in the archive)", "  folder.jpg  (not in the archive)"]


def test_peek_paths_of_an_archive_without_photos(tmp_path, home):
    db_bytes = database(tmp_path / "r.db", [("a.jpg", 1), ("sub\\b.jpg", 1)])
    archive = pack(tmp_path / "a.vtpack", [("manifest.json", manifest(contents={"images": False})),
                                           ("project.db", db_bytes)])
    peek = vantor(home, "peek", archive, "--paths")
    assert peek.returncode == 0, peek.stderr
    assert peek.stdout[peek.stdout.index("\n}\n") + 3:].splitlines() == [
        "the archive carries no photos: these are the files import expects in the folders it is given",
        "folder 1: 2 files", "  a.jpg", "  sub\\b.jpg"]
    # A photo stored under a backslashed name is carried under its "/" form.
    with_photo = pack(tmp_path / "b.vtpack", [("manifest.json", manifest()), ("project.db", db_bytes),
                                              ("media/1/sub/b.jpg", PHOTO)])
    shown = vantor(home, "peek", with_photo, "--paths").stdout
    assert shown.endswith("folder 1: 2 files, 1 not in the archive\n  a.jpg  (not in the archive)\n  sub\\b.jpg\n")


def test_import_takes_options_and_folders_in_any_order(tmp_path, home, good_db):
    archive = good_archive(tmp_path / "a.vtpack", good_db)
    folder = tmp_path / "pics"
    folder.mkdir()
    run = vantor(home, "import", archive, "--name", "second", folder)
    assert run.returncode == 0, run.stderr
    assert "imported project 'second'" in run.stdout and str(folder) in run.stdout


@pytest.mark.parametrize("holds,warned", [
    ((), True),  # an empty folder
    (("other.jpg", "sub/other.jpg", "sub/a.jpg"), True),  # other pictures, some in a folder of the same name
    (("sub/c.jpg",), False),  # some of the files
    (("a.jpg", "sub/b.jpg", "sub/c.jpg"), False),  # the right folder
])
def test_import_warns_of_a_folder_holding_none_of_the_archives_files(tmp_path, home, holds, warned):
    db_bytes = database(tmp_path / "three.db", [("a.jpg", 1), ("sub/b.jpg", 1), ("sub\\c.jpg", 1)])
    archive = pack(tmp_path / "a.vtpack", [("manifest.json", manifest()), ("project.db", db_bytes)])
    folder = tmp_path / "pics\x1b[2J"
    folder.mkdir()
    for rel in holds:
        (folder / rel).parent.mkdir(parents=True, exist_ok=True)
        (folder / rel).write_bytes(PHOTO)
    run = vantor(home, "import", archive, folder)
    assert run.returncode == 0, run.stderr
    expected = (f"vantor: warning: {tmp_path}/pics\\x1b[2J holds none of the files the archive lists for its "
                "folder 1; a scan would mark them all missing\n")
    assert run.stderr == (expected if warned else "")


EXPORT_THAT_STOPS = textwrap.dedent("""
    import os, signal, sys
    from vantor import portability

    def progress(done, total):
        if sys.argv[2] == "kill":
            os.kill(os.getpid(), signal.SIGKILL)
        print("waiting", flush=True)
        sys.stdin.readline()

    portability.export_project("trip", sys.argv[1], include_images=True, progress=progress)
""")


def _leftovers(folder):
    return sorted(name for name in os.listdir(folder) if name != "trip.vtpack")


def test_a_killed_export_leaves_its_temporaries_to_the_next_one(tmp_path, home, project):
    out = tmp_path / "out" / "trip.vtpack"
    env = dict(os.environ, VANTOR_HOME=str(home))
    killed = subprocess.run([sys.executable, "-c", EXPORT_THAT_STOPS, out, "kill"], env=env, preexec_fn=child_setup())
    assert killed.returncode == -signal.SIGKILL
    left = _leftovers(out.parent)
    assert any(name.endswith(".part") for name in left) and any(name.endswith(".staging") for name in left)
    assert not out.exists()

    # A running export keeps its temporaries while another one runs.
    running = subprocess.Popen([sys.executable, "-c", EXPORT_THAT_STOPS, out, "wait"], env=env,
                               preexec_fn=child_setup(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert running.stdout.readline() == "waiting\n"
        assert vantor(home, "export", project, out).returncode == 0
        mine = _leftovers(out.parent)
        assert len(mine) == 2 and not set(mine) & set(left)
    finally:
        running.communicate("\n", timeout=60)
    assert running.returncode == 0
    assert _leftovers(out.parent) == []
    assert vantor(home, "peek", out).returncode == 0


def _hidden_and_temporary(folders, temporary):
    hidden = [name for folder in folders if folder.is_dir() for name in os.listdir(folder) if name.startswith(".")]
    return sorted(hidden + os.listdir(temporary))


def _hailed(home, tmp_path, args, watched, after):
    """Runs the command, and `after` seconds after its temporaries are there presses Ctrl-C every
    millisecond for as long as they are; answers the exit status and what was left."""
    temporary = tmp_path / "tmp"
    temporary.mkdir(exist_ok=True)
    child = subprocess.Popen([sys.executable, "-m", "vantor", *map(str, args)],
                             env=dict(os.environ, VANTOR_HOME=str(home), TMPDIR=str(temporary)),
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                             preexec_fn=child_setup())
    try:
        while child.poll() is None and not _hidden_and_temporary(watched, temporary):
            time.sleep(0.001)
        time.sleep(after)
        while child.poll() is None and _hidden_and_temporary(watched, temporary):
            child.send_signal(signal.SIGINT)
            time.sleep(0.001)
        child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    return child.returncode, _hidden_and_temporary(watched, temporary)


def _photos_archive(path, db_bytes, count):
    return pack(path, [("manifest.json", manifest(contents={"images": True, "image_count": count})),
                       ("project.db", db_bytes)] + [(f"media/1/{i:05d}.jpg", b"x" * 16) for i in range(count)])


def test_ctrl_c_again_and_again_leaves_no_temporaries(tmp_path, home, good_db):
    # Seconds of extraction: a few thousand photos are in when the keys are pressed.
    archive = _photos_archive(tmp_path / "many.vtpack", good_db, 20_000)
    dest = tmp_path / "dest"
    # 130, or killed by the signal itself when one more comes as the interpreter exits: both are
    # what a shell shows as 130.
    status, left = _hailed(home, tmp_path, ["import", archive, "--extract-to", dest], [dest, home / "projects"], 0.2)
    assert status in (130, -signal.SIGINT) and left == []
    assert not (home / "projects" / "trip").exists()

    small = _photos_archive(tmp_path / "small.vtpack", good_db, 2_000)
    assert vantor(home, "import", small, "--extract-to", dest).returncode == 0
    out = tmp_path / "out"
    out.mkdir()
    status, left = _hailed(home, tmp_path, ["export", "trip", out / "trip.vtpack", "--photos"], [out], 0)
    assert status in (130, -signal.SIGINT) and left == [] and os.listdir(out) == []
