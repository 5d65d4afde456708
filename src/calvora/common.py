"""Small helpers that every part of the package may use: the one-line text
of an error, the hint naming an extra to install, and the warning that
carries a comparison's notes to Python callers. It imports nothing of the
package."""

VERSION = "0.1.0"


def first_line(error):
    """The first line of an error's message (its type's name if it has none):
    what a one-line report of a failure says."""
    text = str(error).strip().splitlines()
    return text[0] if text else type(error).__name__


def extra_hint(extra):
    """How to install the optional dependencies of `extra`."""
    return f"pip install 'calvora[{extra}]' (or pip install '.[{extra}]' in a clone)"


class ComparisonNote(UserWarning):
    """What a comparison has to say besides its rows (files skipped, layers
    holding NaN or infinities, tensors not compared), as Python callers of
    compare_folders and compare_models hear it."""


def note_nowhere(message):
    """The `note` of a caller that wants no notes."""


def plural(count, thing):
    """'1 tensor', '2 tensors'."""
    return f"{count} {thing}" if count == 1 else f"{count} {thing}s"
