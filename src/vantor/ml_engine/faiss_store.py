"""Vector store of face embeddings, addressed by int keys (`Face.vector_index_id`)."""
from __future__ import annotations

from collections.abc import Iterable
from pathlib import Path

import faiss
import numpy as np


class FaissStore:
    """Inner-product flat index with explicit int64 ids."""

    def __init__(self, dim: int = 512) -> None:
        self.dim = dim
        self._index: faiss.Index = faiss.IndexIDMap2(faiss.IndexFlatIP(dim))
        self._ids: set[int] = set()

    def __len__(self) -> int:
        return self._index.ntotal

    def stored_ids(self) -> set[int]:
        return set(self._ids)

    def present_ids(self, ids: Iterable) -> set[int]:
        return {int(i) for i in ids if i is not None and int(i) in self._ids}

    def reconstruct(self, ids: list) -> np.ndarray:
        keys = np.fromiter((int(i) for i in ids), dtype=np.int64)
        if not len(keys):
            return np.empty((0, self.dim), dtype=np.float32)
        return self._index.reconstruct_batch(keys)

    def add(self, ids: Iterable[int], vectors: np.ndarray) -> None:
        keys = np.asarray(list(ids), dtype=np.int64)
        vectors = np.ascontiguousarray(vectors, dtype=np.float32).reshape(len(keys), self.dim)
        if any(int(k) in self._ids for k in keys) or len(set(keys.tolist())) != len(keys):
            raise ValueError("vector ids must be new and distinct")
        self._index.add_with_ids(vectors, keys)
        self._ids.update(int(k) for k in keys)

    def remove(self, ids: Iterable[int]) -> int:
        keys = np.asarray([int(i) for i in ids], dtype=np.int64)
        # faiss takes an id array here too; its declarations list only the selector form.
        removed = self._index.remove_ids(keys)  # type: ignore[arg-type]
        self._ids.difference_update(int(k) for k in keys)
        return int(removed)

    def save(self, path: str | Path) -> None:
        faiss.write_index(self._index, str(path))

    @classmethod
    def load(cls, path: str | Path) -> FaissStore:
        index = faiss.read_index(str(path))
        store = cls.__new__(cls)
        store._index = index
        store.dim = index.d
        ids = faiss.vector_to_array(index.id_map) if hasattr(index, "id_map") else np.empty(0, np.int64)
        store._ids = {int(i) for i in ids}
        return store
