"""Defaults of the face clustering parameters (scikit-learn `HDBSCAN`).

Face embeddings are unit vectors; a person is worth a cluster from three
faces on, and two close neighbours are enough to call a face a core point.
"""

MIN_CLUSTER_SIZE = 3
MIN_SAMPLES = 2
SELECTION_METHOD = "eom"
SELECTION_EPSILON = 0.0
MAX_CLUSTER_SIZE = None
