#!/usr/bin/python3
"""Independent numpy reference of the GGML block formats, used as a test oracle.

Usage: ggml_reference.py <operation> <input file> <output file>
  q8_0      f32 values -> int8 quants of every value, then one f32 scale per 32 values
  q8_k      f32 values -> Q8_K blocks (f32 scale, 256 int8 quants, 16 int16 sums)
  f16       f32 values -> binary16 values (round to nearest even)
  q2_k q4_k q5_k q6_k q8_0_blocks
            packed blocks -> f32 values
Every step rounds to binary32 where the published C reference does.
"""
import sys

import numpy as np

F32 = np.float32


def q8_0(x):
    groups = x.reshape(-1, 32)
    amax = np.max(np.abs(groups), axis=1).astype(F32)
    d = (amax / F32(127)).astype(F32)
    inv = np.where(d != 0, F32(1) / np.where(d != 0, d, F32(1)), F32(0)).astype(F32)
    scaled = (groups * inv[:, None]).astype(F32).astype(np.float64)
    # roundf: halves away from zero; exact in float64 for these magnitudes
    q = np.sign(scaled) * np.floor(np.abs(scaled) + 0.5)
    return q.astype(np.int8).tobytes() + d.astype("<f4").tobytes()


def q8_k(x):
    out = bytearray()
    for block in x.reshape(-1, 256):
        mags = np.abs(block)
        amax = mags.max()
        if amax == 0:
            out += np.zeros(1, "<f4").tobytes() + bytes(256) + bytes(32)
            continue
        signed_max = block[int(np.argmax(mags))]  # argmax returns the first on ties
        iscale = F32(F32(-127) / signed_max)
        products = (block * iscale).astype(F32).astype(np.float64)
        q = np.minimum(np.rint(products), 127).astype(np.int8)
        sums = q.astype(np.int32).reshape(16, 16).sum(axis=1).astype("<i2")
        d = F32(F32(1) / iscale)
        out += np.array([d], "<f4").tobytes() + q.tobytes() + sums.tobytes()
    return bytes(out)


def half(raw, offset):
    return F32(np.frombuffer(raw, "<f2", 1, offset)[0])


def scale_min_k4(scales, j):
    if j < 4:
        return scales[j] & 63, scales[j + 4] & 63
    return ((scales[j + 4] & 0xF) | ((scales[j - 4] >> 6) << 4),
            (scales[j + 4] >> 4) | ((scales[j] >> 6) << 4))


def q4_k(raw):
    values = []
    for b in range(len(raw) // 144):
        blk = raw[b * 144:(b + 1) * 144]
        d, dmin, scales, qs = half(blk, 0), half(blk, 2), blk[4:16], blk[16:144]
        for chunk in range(4):
            for nib in range(2):
                sc, m = scale_min_k4(scales, 2 * chunk + nib)
                d1, m1 = F32(d * F32(sc)), F32(dmin * F32(m))
                for l in range(32):
                    q = (qs[chunk * 32 + l] >> (4 * nib)) & 0xF
                    values.append(F32(F32(d1 * F32(q)) - m1))
    return np.array(values, F32)


def q5_k(raw):
    values = []
    for b in range(len(raw) // 176):
        blk = raw[b * 176:(b + 1) * 176]
        d, dmin, scales, qh, qs = half(blk, 0), half(blk, 2), blk[4:16], blk[16:48], blk[48:176]
        for chunk in range(4):
            for nib in range(2):
                sub = 2 * chunk + nib
                sc, m = scale_min_k4(scales, sub)
                d1, m1 = F32(d * F32(sc)), F32(dmin * F32(m))
                for l in range(32):
                    q = ((qs[chunk * 32 + l] >> (4 * nib)) & 0xF) + (16 if qh[l] & (1 << sub) else 0)
                    values.append(F32(F32(d1 * F32(q)) - m1))
    return np.array(values, F32)


def q6_k(raw):
    values = []
    for b in range(len(raw) // 210):
        blk = raw[b * 210:(b + 1) * 210]
        ql, qh = blk[0:128], blk[128:192]
        sc = np.frombuffer(blk, np.int8, 16, 192)
        d = half(blk, 208)
        out = [F32(0)] * 256
        for n in range(2):
            for l in range(32):
                h = qh[n * 32 + l]
                q = [(ql[n * 64 + l] & 0xF) | (((h >> 0) & 3) << 4),
                     (ql[n * 64 + l + 32] & 0xF) | (((h >> 2) & 3) << 4),
                     (ql[n * 64 + l] >> 4) | (((h >> 4) & 3) << 4),
                     (ql[n * 64 + l + 32] >> 4) | (((h >> 6) & 3) << 4)]
                for k in range(4):
                    s = int(sc[n * 8 + l // 16 + 2 * k])
                    out[n * 128 + 32 * k + l] = F32(F32(d * F32(s)) * F32(q[k] - 32))
        values.extend(out)
    return np.array(values, F32)


def q2_k(raw):
    values = []
    for b in range(len(raw) // 84):
        blk = raw[b * 84:(b + 1) * 84]
        scales, qs, d, dmin = blk[0:16], blk[16:80], half(blk, 80), half(blk, 82)
        index = 0
        for n in range(2):
            for shift in range(0, 8, 2):
                for part in range(2):
                    sc = scales[index]
                    index += 1
                    dl, ml = F32(d * F32(sc & 0xF)), F32(dmin * F32(sc >> 4))
                    for l in range(16):
                        q = (qs[n * 32 + part * 16 + l] >> shift) & 3
                        values.append(F32(F32(dl * F32(q)) - ml))
    return np.array(values, F32)


def q8_0_blocks(raw):
    values = []
    for b in range(len(raw) // 34):
        d = half(raw, b * 34)
        qs = np.frombuffer(raw, np.int8, 32, b * 34 + 2)
        values.extend(F32(d * F32(int(q))) for q in qs)
    return np.array(values, F32)


def main():
    op, src, dst = sys.argv[1:4]
    raw = open(src, "rb").read()
    if op in ("q8_0", "q8_k", "f16"):
        x = np.frombuffer(raw, "<f4")
        np.seterr(over="ignore")  # values beyond the half range become infinity, as intended
        out = {"q8_0": q8_0, "q8_k": q8_k, "f16": lambda v: v.astype("<f2").tobytes()}[op](x)
    else:
        decode = {"q2_k": q2_k, "q4_k": q4_k, "q5_k": q5_k, "q6_k": q6_k,
                  "q8_0_blocks": q8_0_blocks}[op]
        out = decode(raw).astype("<f4").tobytes()
    open(dst, "wb").write(out)


if __name__ == "__main__":
    main()
