"""vantor: photo organiser core (native modules) and its host layer."""

__version__ = "0.1.0"
