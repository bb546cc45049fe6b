"""Project database: the ORM records of media files, faces and person clusters.

A project database is one SQLite file. `open_session` gives a session on it;
every SQLite connection made here gets a Unicode-aware `lower`, so that
case-insensitive name matching agrees with Python's own `str.lower`.
"""
from __future__ import annotations

import enum
from pathlib import Path

from sqlalchemy import Boolean, Enum, Float, ForeignKey, Integer, String, create_engine, event
from sqlalchemy.engine import URL, Engine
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

    faces: Mapped[list[Face]] = relationship(back_populates="file", order_by="Face.id")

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


def make_engine(db_path: str | Path) -> Engine:
    # Built as a URL object: a "?" or "#" in a folder name must stay part of the path.
    engine = create_engine(URL.create("sqlite", database=str(Path(db_path))))
    event.listen(engine, "connect", _register_functions)
    return engine


def create_schema(engine: Engine) -> None:
    Base.metadata.create_all(engine)


def open_session(db_path: str | Path, *, create: bool = True) -> Session:
    """A session on the project database at `db_path` (created when new)."""
    engine = make_engine(db_path)
    if create:
        create_schema(engine)
    return sessionmaker(bind=engine)()
