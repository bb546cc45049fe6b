"""Host configuration: the application folder, settings file and project registry.

The application folder is `$VANTOR_HOME` when set, else `~/.vantor`. Settings
live in `settings.json` there; the project registry in `projects.json`.
"""
from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Any


def app_home() -> Path:
    return Path(os.environ.get("VANTOR_HOME") or Path.home() / ".vantor")


def settings_path() -> Path:
    return app_home() / "settings.json"


def _load_settings() -> dict[str, Any]:
    try:
        with open(settings_path(), encoding="utf-8") as fh:
            data = json.load(fh)
    except FileNotFoundError:
        return {}
    return data if isinstance(data, dict) else {}


def get_setting(key: str, default: Any = None) -> Any:
    return _load_settings().get(key, default)


def set_setting(key: str, value: Any) -> None:
    settings = _load_settings()
    settings[key] = value
    path = settings_path()
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(path.name + ".tmp")
    with open(tmp, "w", encoding="utf-8") as fh:
        json.dump(settings, fh, indent=2)
    os.replace(tmp, path)


def get_projects_dir() -> Path:
    return app_home() / "projects"


# --- Duplicate-run policies -------------------------------------------------

# How a duplicate's own GPS position that differs from its group's is treated:
# overwritten by the group's, or kept and counted as a conflict.
LOCATION_CONFLICT_OVERWRITE = "overwrite"
LOCATION_CONFLICT_KEEP = "keep"


def inherit_duplicate_location() -> bool:
    return bool(get_setting("duplicates_inherit_location", True))


def duplicate_location_conflict() -> str:
    value = get_setting("duplicates_location_conflict", LOCATION_CONFLICT_KEEP)
    return value if value in (LOCATION_CONFLICT_OVERWRITE, LOCATION_CONFLICT_KEEP) else LOCATION_CONFLICT_KEEP


def match_duplicate_faces_by_position() -> bool:
    return bool(get_setting("duplicates_match_faces_by_position", True))


def assign_nested_faces() -> bool:
    return bool(get_setting("duplicates_assign_nested_faces", True))
