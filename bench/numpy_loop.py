"""The plain numpy loop that calvora-snr compare replaces, as a user would
write it: load both dumps of every layer, take the difference in float32,
and the variance of the reference and of the difference (with --axis A,
the variance and mean of each over every axis but A).

    python bench/numpy_loop.py REF_DIR TEST_DIR [--axis A]

It prints one line per layer, so that the work cannot be skipped.
"""

import os
import sys

import numpy as np


def main(ref_dir, test_dir, axis=None):
    for name in sorted(os.listdir(ref_dir)):
        reference = np.load(os.path.join(ref_dir, name))
        output = np.load(os.path.join(test_dir, name))
        difference = np.subtract(output, reference, dtype=np.float32)
        if axis is None:
            figures = (np.var(reference), np.var(difference))
        else:
            others = tuple(a for a in range(reference.ndim) if a != axis)
            figures = (np.var(reference, axis=others), np.mean(reference, axis=others),
                       np.var(difference, axis=others), np.mean(difference, axis=others))
        print(name, *(float(np.sum(f)) for f in figures))


if __name__ == "__main__":
    arguments = sys.argv[1:]
    axis = None
    if "--axis" in arguments:
        at = arguments.index("--axis")
        axis = int(arguments[at + 1])
        del arguments[at:at + 2]
    main(*arguments, axis=axis)
