"""Progress on stderr while a long comparison runs."""

import sys


class ProgressBar:
    """A progress bar on stderr (tqdm), only on a terminal, made on its
    first update: subclasses call `bar(total)` to move it."""

    def __init__(self, **options):
        self.options = options
        self._bar = None
        self.enabled = sys.stderr.isatty()

    def bar(self, total):
        """The tqdm bar, made with `total` the first time."""
        if self._bar is None:
            from tqdm import tqdm
            self._bar = tqdm(total=total, file=sys.stderr, leave=False, **self.options)
        return self._bar

    def close(self):
        if self._bar is not None:
            self._bar.close()
