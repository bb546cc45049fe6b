"""Face engine of the host: vector store, tuning defaults, face models and clustering."""
