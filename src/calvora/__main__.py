"""``python -m calvora``: the calvora-snr command line."""

import sys

from calvora.cli import main

sys.exit(main(prog="python -m calvora"))
