"""Project database: the ORM records of media files, faces and person clusters.

A project database is one SQLite file. `open_session` gives a session on it;
every SQLite connection made here gets a Unicode-aware `lower`, so that
case-insensitive name matching agrees with Python's own `str.lower`.
"""
from __future__ import annotations

import enum
from pathlib import Path

from sqlalchemy import Boolean, Enum, Float, ForeignKey, Index, Integer, String, create_engine, event, inspect, text
from sqlalchemy.engine import URL, Connection, Engine
from sqlalchemy.orm import DeclarativeBase, Mapped, Session, mapped_column, relationship, sessionmaker

# Root id of files (and archives) that belong to no recorded media root.
LEGACY_ROOT_ID = 0


class FileStatus(enum.Enum):
    PENDING = "pending"
    PROCESSED = "processed"
    MISSING = "missing"
    ERROR = "error"


class LocationInheritance(enum.Enum):
    FILLED = "filled"
    OVERWRITTEN = "overwritten"


class Base(DeclarativeBase):
    pass


class File(Base):
    __tablename__ = "files"

    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    root_id: Mapped[int | None] = mapped_column(Integer, nullable=True)
    relative_path: Mapped[str | None] = mapped_column(String, nullable=True)
    absolute_path: Mapped[str | None] = mapped_column(String, nullable=True)
    hash: Mapped[str | None] = mapped_column(String, nullable=True, index=True)
    phash: Mapped[str | None] = mapped_column(String, nullable=True)
    status: Mapped[FileStatus] = mapped_column(Enum(FileStatus), default=FileStatus.PENDING)
    width: Mapped[int | None] = mapped_column(Integer, nullable=True)
    height: Mapped[int | None] = mapped_column(Integer, nullable=True)
    dup_group_id: Mapped[int | None] = mapped_column(Integer, nullable=True, index=True)
    # Version of the quality measures below; none until measured.
    quality_metrics: Mapped[int | None] = mapped_column(Integer, nullable=True)
    quality_sharpness: Mapped[float | None] = mapped_column(Float, nullable=True)
    quality_brightness: Mapped[float | None] = mapped_column(Float, nullable=True)
    quality_contrast: Mapped[float | None] = mapped_column(Float, nullable=True)
    gps_lat: Mapped[float | None] = mapped_column(Float, nullable=True)
    gps_lon: Mapped[float | None] = mapped_column(Float, nullable=True)
    place_name: Mapped[str | None] = mapped_column(String, nullable=True)
    location_manual: Mapped[bool] = mapped_column(Boolean, default=False)
    location_inherited: Mapped[LocationInheritance | None] = mapped_column(
        Enum(LocationInheritance), nullable=True
    )

    # What a stat of the file gave when its content hash was last taken, and
    # when (wall clock, ns): a re-scan hashes only files whose stat differs or
    # whose modification came too close to that moment to be trusted. None on
    # rows written before these columns existed, which are hashed again.
    size: Mapped[int | None] = mapped_column(Integer, nullable=True)
    mtime_ns: Mapped[int | None] = mapped_column(Integer, nullable=True)
    inode: Mapped[int | None] = mapped_column(Integer, nullable=True)
    device: Mapped[int | None] = mapped_column(Integer, nullable=True)
    stat_taken_ns: Mapped[int | None] = mapped_column(Integer, nullable=True)
    # The change time, which restoring the modification time cannot set back.
    ctime_ns: Mapped[int | None] = mapped_column(Integer, nullable=True)

    # Loaded with the files of each query, in one statement per few hundred
    # files, rather than one query per file when a loop reaches them.
    faces: Mapped[list[Face]] = relationship(back_populates="file", order_by="Face.id", lazy="selectin")

    # One row per file of a media root, whatever runs at the same time.
    __table_args__ = (Index("ux_files_root_path", "root_id", "relative_path", unique=True),)

    def __repr__(self) -> str:
        return f"File(id={self.id!r}, relative_path={self.relative_path!r})"


class Cluster(Base):
    __tablename__ = "clusters"

    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    person_name: Mapped[str | None] = mapped_column(String, nullable=True)
    restricted: Mapped[bool | None] = mapped_column(Boolean, nullable=True)

    def __repr__(self) -> str:
        return f"Cluster(id={self.id!r}, person_name={self.person_name!r})"


class Face(Base):
    __tablename__ = "faces"

    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    file_id: Mapped[int] = mapped_column(ForeignKey("files.id"), index=True)
    bounding_box: Mapped[str | None] = mapped_column(String, nullable=True)
    cluster_id: Mapped[int | None] = mapped_column(ForeignKey("clusters.id"), nullable=True, index=True)
    # None on rows written before the flag existed; counts as not confirmed.
    confirmed: Mapped[bool | None] = mapped_column(Boolean, default=False, nullable=True)
    # Why a face is left out (e.g. "ignored", "not_a_face"); none for an active face.
    exclusion: Mapped[str | None] = mapped_column(String, nullable=True)
    vector_index_id: Mapped[int | None] = mapped_column(Integer, nullable=True)
    det_score: Mapped[float | None] = mapped_column(Float, nullable=True)
    sharpness: Mapped[float | None] = mapped_column(Float, nullable=True)

    file: Mapped[File] = relationship(back_populates="faces")

    def __repr__(self) -> str:
        return f"Face(id={self.id!r}, file_id={self.file_id!r}, cluster_id={self.cluster_id!r})"


def _unicode_lower(value):
    return value.lower() if isinstance(value, str) else value


def _register_functions(dbapi_connection, _record) -> None:
    # SQLite's own lower() folds ASCII only; names like "Éva" must compare
    # the same way on both sides of a query.
    dbapi_connection.create_function("lower", 1, _unicode_lower, deterministic=True)


# Seconds a connection waits for another one's write to end before it gives
# up with "database is locked": a scan, an export and an import may overlap.
BUSY_TIMEOUT = 30.0

# Columns added to `files` since its first layout, with their SQL types.
_ADDED_FILE_COLUMNS = {"size": "INTEGER", "mtime_ns": "INTEGER", "inode": "INTEGER", "device": "INTEGER",
                       "stat_taken_ns": "INTEGER", "ctime_ns": "INTEGER"}


def make_engine(db_path: str | Path) -> Engine:
    # Built as a URL object: a "?" or "#" in a folder name must stay part of the path.
    engine = create_engine(URL.create("sqlite", database=str(Path(db_path))),
                           connect_args={"timeout": BUSY_TIMEOUT})
    event.listen(engine, "connect", _register_functions)
    return engine


def _merge_duplicate_rows(connection: Connection, *, has_faces: bool) -> None:
    """Folds rows that name the same file of a root into its oldest row, so
    that the unique index can be made: databases written while two scans ran
    at once hold every file twice."""
    connection.execute(text(
        "CREATE TEMP TABLE twins AS SELECT f.id AS extra, g.kept FROM files f JOIN (SELECT root_id, relative_path,"
        " MIN(id) AS kept FROM files WHERE root_id IS NOT NULL AND relative_path IS NOT NULL"
        " GROUP BY root_id, relative_path HAVING COUNT(*) > 1) g"
        " ON f.root_id = g.root_id AND f.relative_path = g.relative_path WHERE f.id <> g.kept"))
    connection.execute(text("CREATE UNIQUE INDEX temp.twins_extra ON twins(extra)"))
    # A kept row is never itself an extra one, so one pass of each repoints everything.
    if has_faces:
        connection.execute(text("UPDATE faces SET file_id = (SELECT kept FROM twins WHERE extra = faces.file_id)"
                                " WHERE file_id IN (SELECT extra FROM twins)"))
    connection.execute(text("UPDATE files SET dup_group_id = (SELECT kept FROM twins WHERE extra = files.dup_group_id)"
                            " WHERE dup_group_id IN (SELECT extra FROM twins)"))
    connection.execute(text("DELETE FROM files WHERE id IN (SELECT extra FROM twins)"))
    connection.execute(text("DROP TABLE temp.twins"))


def upgrade_schema(engine: Engine) -> None:
    """Brings a database of an older layout (an older project, an imported
    archive) to the current one: the added `files` columns, empty, and the
    unique index over root and relative path."""
    with engine.begin() as connection:
        inspector = inspect(connection)
        if not inspector.has_table("files"):
            return
        present = {column["name"] for column in inspector.get_columns("files")}
        for name, sql_type in _ADDED_FILE_COLUMNS.items():
            if name not in present:
                connection.execute(text(f"ALTER TABLE files ADD COLUMN {name} {sql_type}"))
        # The oldest layout has no root column, so nothing to make unique.
        if "root_id" in present and "ux_files_root_path" not in {index["name"] for index in inspector.get_indexes("files")}:
            _merge_duplicate_rows(connection, has_faces=inspector.has_table("faces"))
            connection.execute(text("CREATE UNIQUE INDEX IF NOT EXISTS ux_files_root_path ON files (root_id, relative_path)"))


def create_schema(engine: Engine) -> None:
    Base.metadata.create_all(engine)
    upgrade_schema(engine)


def open_session(db_path: str | Path, *, create: bool = True) -> Session:
    """A session on the project database at `db_path` (created when new, and
    brought to the current layout when older).

    Its records keep their loaded values across commits rather than being
    read again at their next use: the backfills commit every few hundred
    files while holding all of theirs, and expiring them at each commit cost
    a pass over every held record and then one query per record. What a
    record holds after a commit is still what was committed, because every
    write goes through the session (its bulk updates set the matching records
    too) and a scan holds the project's scan lock. A caller that lets another
    connection write the same rows asks for them anew with `expire_all`."""
    engine = make_engine(db_path)
    if create:
        create_schema(engine)
    else:
        upgrade_schema(engine)
    return sessionmaker(bind=engine, expire_on_commit=False)()
