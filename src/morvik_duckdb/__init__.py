"""Declarative modelling over DuckDB, with the vesk engine."""
