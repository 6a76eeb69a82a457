"""Tallowmere development server: a WebDAV/OCS peer for tests, benchmarks and the demo."""

__version__ = "1.0"
