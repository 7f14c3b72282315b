#!/usr/bin/env python3
"""Reference for the picture resampler, computed with numpy apart from the product.

    resample_reference.py SW SH TW TH   -> the TW x TH x 4 result as hex
    resample_reference.py fit SW SH BW BH -> the fitted "W H"

The source is the pattern the test builds: byte (x, y, c) =
(x * 31 + y * 17 + c * 57 + (x * y) % 13 * 5) % 256.

Filter: a tent of support e = max(n / m, 1) around g = (x + 0.5) * n / m - 0.5,
weights made in double, kept as float32 and normalised by their double sum;
each pass accumulates in float32 tap by tap and rounds half up, clamped to
0..255. Horizontal first over the full source height, then vertical.
"""
import math
import sys

import numpy as np


def pattern(w, h):
    y, x, c = np.meshgrid(np.arange(h), np.arange(w), np.arange(4), indexing="ij")
    return ((x * 31 + y * 17 + c * 57 + (x * y) % 13 * 5) % 256).astype(np.uint8)


def taps(n, m):
    d = n / m
    e = max(d, 1.0)
    out = []
    for x in range(m):
        g = (x + 0.5) * d - 0.5
        lo = max(0, math.floor(g - e) + 1)
        hi = min(n, math.ceil(g + e)) - 1
        idx = list(range(lo, hi + 1))
        wd = [max(0.0, 1.0 - abs(i - g) / e) for i in idx]
        total = sum(wd)
        if total <= 0:
            i = 0 if g < 0 else n - 1 if g > n - 1 else int(g + 0.5)
            out.append(([i], np.array([1.0], dtype=np.float32)))
            continue
        wf = np.array(wd, dtype=np.float32)
        out.append((idx, (wf.astype(np.float64) / total).astype(np.float32)))
    return out


def rounded(acc):
    return np.where(acc < 0, 0, np.where(acc > 255, 255, np.floor(acc + np.float32(0.5)))).astype(np.uint8)


def resample(src, axis, m):
    n = src.shape[axis]
    src = np.moveaxis(src, axis, 0).astype(np.float32)
    out = []
    for idx, w in taps(n, m):
        acc = np.zeros(src.shape[1:], dtype=np.float32)
        for i, wt in zip(idx, w):
            acc = (acc + src[i] * wt).astype(np.float32)
        out.append(rounded(acc))
    return np.moveaxis(np.stack(out), 0, axis)


def fit(w, h, bw, bh):
    if w > bw or h > bh:
        s = min(bw / w, bh / h)
        h, w = min(bh, max(1, int(h * s + 0.5))), min(bw, max(1, int(w * s + 0.5)))
    return w, h


def main(argv):
    if argv[0] == "fit":
        print(*fit(*map(int, argv[1:5])))
        return
    sw, sh, tw, th = map(int, argv[:4])
    img = pattern(sw, sh)
    if (sw, sh) != (tw, th):
        img = resample(resample(img, 1, tw), 0, th)
    print(img.tobytes().hex())


if __name__ == "__main__":
    main(sys.argv[1:])
