#!/usr/bin/python3
"""Helpers of the model preparation's agreement check.

  model_check.py input FILE N,H,W,C     write the fixed check input (float32 NHWC, values 0..255)
  model_check.py compare TOL REF GOT [REF GOT]...
                                        exit 1 unless every max |GOT - REF| <= TOL * max |REF|
"""

import sys

import numpy as np


def check_input(shape):
    """Smooth gradients with noise and a few bright blobs: a picture-like input that wakes up the
    heatmap, the same on every run."""
    n, h, w, c = shape
    rng = np.random.default_rng(20240604)
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    base = np.stack([x / w * 200, y / h * 200, (x + y) / (w + h) * 255], axis=-1)[..., :c]
    for _ in range(6):
        cy, cx, r = rng.uniform(0, h), rng.uniform(0, w), rng.uniform(h / 16, h / 4)
        blob = np.exp(-((y - cy) ** 2 + (x - cx) ** 2) / (2 * r * r))[..., None]
        base = base * (1 - blob) + rng.uniform(0, 255, c) * blob
    noisy = base + rng.normal(0, 12, base.shape)
    return np.clip(noisy, 0, 255).astype(np.float32).reshape(n, h, w, c)


def relative_difference(ref, got):
    if ref.shape != got.shape:
        return float("inf")
    scale = float(np.abs(ref).max()) or 1.0
    return float(np.abs(got - ref).max()) / scale


def main(argv):
    if len(argv) >= 3 and argv[0] == "input":
        shape = [int(s) for s in argv[2].split(",")]
        check_input(shape).tofile(argv[1])
        return 0
    if len(argv) >= 4 and argv[0] == "compare" and len(argv[2:]) % 2 == 0:
        tolerance = float(argv[1])
        worst = 0.0
        for ref_path, got_path in zip(argv[2::2], argv[3::2]):
            diff = relative_difference(np.fromfile(ref_path, np.float32), np.fromfile(got_path, np.float32))
            print(f"{got_path}: max difference {diff:.3g} of the reference's range (tolerance {tolerance:g})")
            worst = max(worst, diff)
        return 0 if worst <= tolerance else 1
    print(__doc__.strip(), file=sys.stderr if argv[:1] not in (["-h"], ["--help"]) else sys.stdout)
    return 0 if argv[:1] in (["-h"], ["--help"]) else 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
