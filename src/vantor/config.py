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


# Faces detected with a lower score are left out of clustering by default.
DEFAULT_DETECTION_FLOOR = 0.5


def detection_floor() -> float:
    """The detection-score floor for clustering (setting "detection_floor"); 0.0 means none."""
    value = get_setting("detection_floor", DEFAULT_DETECTION_FLOOR)
    return float(value) if value else 0.0
