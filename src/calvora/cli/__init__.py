"""calvora-snr: which layers and channels of a model lost the most.

    calvora-snr SIG ERR                  one signal and its error
    calvora-snr --as-output REF OUT      one reference and the compared output
    calvora-snr compare REF TEST         every layer of two runs (folders or archives)
    calvora-snr onnx FLOAT QUANT ...     an ONNX model against its quantised form
    calvora-snr sensitivity FLOAT QUANT  which quantisation points cost the most

- :mod:`.args`: the option groups that the commands compose;
- :mod:`.pair`, :mod:`.compare`, :mod:`.onnx`, :mod:`.sensitivity`: one
  module per command, each with its COMMAND (what it takes), its check
  (usage errors the parser alone cannot see) and its run;
- :mod:`.output`: printing rows, and the exit status;
- :mod:`.main`: choosing the command, and the errors that end a run.

Exit status: 0, or 1 when something could not be compared (a usage error is
2), or 3 when --fail-below finds a row below its threshold.
"""

import os

# The command line never multiplies matrices with numpy, so OpenBLAS's pool
# of a thread per core, started as numpy loads, would only cost start-up
# time (a third of it for a small run). Set before numpy is imported; a
# setting of the user's own stands.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from calvora.cli.main import main  # noqa: E402

__all__ = ["main"]
