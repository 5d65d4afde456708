"""The one error that reports raise."""


class ReportError(Exception):
    """A report that cannot be written; the message says why, in one line."""
