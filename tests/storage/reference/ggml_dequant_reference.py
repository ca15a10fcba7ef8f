#!/usr/bin/python3
"""Independent numpy reference for the published GGML block formats Q5_0, Q8_0, Q2_K, Q4_K,
Q5_K and Q6_K, written from the format descriptions (block field order and the reference
dequantisation formulas), not from any implementation's source.

Usage: ggml_dequant_reference.py OUT_DIR [BLOCKS]
Writes OUT_DIR/<type>.in (random blocks with finite half-precision scales) and OUT_DIR/<type>.out
(the expected float32 values, little-endian). All arithmetic is float32, one rounding per
operation, in the order the reference formulas state.
"""
import sys

import numpy as np

F32 = np.float32


def halves(rng, count):
    """Finite half-precision scales of both signs, spread over many binades, plus some zeros."""
    mag = np.exp2(rng.uniform(-14, 4, count)).astype(np.float16)
    sign = np.where(rng.random(count) < 0.5, -1, 1).astype(np.float16)
    vals = mag * sign
    vals[rng.random(count) < 0.05] = 0
    return vals


def put_half(blocks, offset, values):
    blocks[:, offset:offset + 2] = values.astype("<f2").view(np.uint8).reshape(-1, 2)


def get_half(blocks, offset):
    return blocks[:, offset:offset + 2].copy().view("<f2").reshape(-1).astype(F32)


def q8_0(rng, nb):
    b = rng.integers(0, 256, (nb, 34), dtype=np.uint8)
    put_half(b, 0, halves(rng, nb))
    d = get_half(b, 0)[:, None]
    q = b[:, 2:].view(np.int8).astype(F32)
    return b, q * d


def q5_0(rng, nb):
    b = rng.integers(0, 256, (nb, 22), dtype=np.uint8)
    put_half(b, 0, halves(rng, nb))
    d = get_half(b, 0)[:, None]
    high = b[:, 2:6].copy().view("<u4").reshape(-1, 1)
    bits = ((high >> np.arange(32, dtype=np.uint32)) & 1).astype(np.int32)  # bit j: element j
    qs = b[:, 6:22].astype(np.int32)
    low = np.concatenate([qs & 0x0F, qs >> 4], axis=1)  # elements 0..15 then 16..31
    q = (low | (bits << 4)) - 16
    return b, q.astype(F32) * d


def unpack_k4_scales(s):
    """Eight 6-bit scales and mins from the 12 packed bytes of Q4_K / Q5_K."""
    s = s.astype(np.int32)
    sc = np.empty((s.shape[0], 8), np.int32)
    mn = np.empty((s.shape[0], 8), np.int32)
    sc[:, :4] = s[:, 0:4] & 63
    mn[:, :4] = s[:, 4:8] & 63
    sc[:, 4:] = (s[:, 8:12] & 0x0F) | ((s[:, 0:4] >> 6) << 4)
    mn[:, 4:] = (s[:, 8:12] >> 4) | ((s[:, 4:8] >> 6) << 4)
    return sc.astype(F32), mn.astype(F32)


def q2_k(rng, nb):
    b = rng.integers(0, 256, (nb, 84), dtype=np.uint8)
    put_half(b, 80, halves(rng, nb))
    put_half(b, 82, halves(rng, nb))
    d, dmin = get_half(b, 80)[:, None], get_half(b, 82)[:, None]
    scales = b[:, :16].astype(np.int32)
    dl = d * (scales & 0x0F).astype(F32)  # one scale per 16 values
    ml = dmin * (scales >> 4).astype(F32)
    qs = b[:, 16:80].astype(np.int32).reshape(nb, 2, 32)  # two halves of 128 values
    # Within a half, value group g (0..3) takes bits 2g..2g+1 of the 32 bytes.
    q = np.stack([(qs >> (2 * g)) & 3 for g in range(4)], axis=2).reshape(nb, 256).astype(F32)
    return b, np.repeat(dl, 16, axis=1) * q - np.repeat(ml, 16, axis=1)


def q4_k(rng, nb):
    b = rng.integers(0, 256, (nb, 144), dtype=np.uint8)
    put_half(b, 0, halves(rng, nb))
    put_half(b, 2, halves(rng, nb))
    d, dmin = get_half(b, 0)[:, None], get_half(b, 2)[:, None]
    sc, mn = unpack_k4_scales(b[:, 4:16])
    qs = b[:, 16:144].astype(np.int32).reshape(nb, 4, 32)
    q = np.stack([qs & 0x0F, qs >> 4], axis=2).reshape(nb, 256).astype(F32)  # sub-blocks of 32
    return b, np.repeat(d * sc, 32, axis=1) * q - np.repeat(dmin * mn, 32, axis=1)


def decode_q5_k(b):
    """Values of Q5_K blocks, one block of 176 bytes a row."""
    nb = b.shape[0]
    d, dmin = get_half(b, 0)[:, None], get_half(b, 2)[:, None]
    sc, mn = unpack_k4_scales(b[:, 4:16])
    qh = b[:, 16:48].astype(np.int32)
    qs = b[:, 48:176].astype(np.int32).reshape(nb, 4, 32)
    low = np.stack([qs & 0x0F, qs >> 4], axis=2).reshape(nb, 8, 32)
    fifth = np.stack([(qh >> k) & 1 for k in range(8)], axis=1)  # sub-block k uses bit k
    q = (low + 16 * fifth).reshape(nb, 256).astype(F32)
    return np.repeat(d * sc, 32, axis=1) * q - np.repeat(dmin * mn, 32, axis=1)


def q5_k(rng, nb):
    b = rng.integers(0, 256, (nb, 176), dtype=np.uint8)
    put_half(b, 0, halves(rng, nb))
    put_half(b, 2, halves(rng, nb))
    return b, decode_q5_k(b)


def decode_q6_k(b):
    """Values of Q6_K blocks, one block of 210 bytes a row."""
    nb = b.shape[0]
    d = get_half(b, 208)[:, None]
    ql = b[:, :128].astype(np.int32).reshape(nb, 2, 64)
    qh = b[:, 128:192].astype(np.int32).reshape(nb, 2, 32)
    scales = b[:, 192:208].view(np.int8).astype(F32).reshape(nb, 2, 8)
    out = np.empty((nb, 2, 4, 32), F32)
    for half in range(2):
        lo, hi = ql[:, half], qh[:, half]
        quads = [
            (lo[:, :32] & 0x0F) | (((hi >> 0) & 3) << 4),
            (lo[:, 32:] & 0x0F) | (((hi >> 2) & 3) << 4),
            (lo[:, :32] >> 4) | (((hi >> 4) & 3) << 4),
            (lo[:, 32:] >> 4) | (((hi >> 6) & 3) << 4),
        ]
        for k, quad in enumerate(quads):
            q = (quad - 32).astype(F32)
            # Each group of 32 has two 16-value scales: index 2k and 2k + 1 of this half.
            sc = np.repeat(scales[:, half, 2 * k:2 * k + 2], 16, axis=1)
            out[:, half, k] = d * sc * q
    return out.reshape(nb, 256)


def q6_k(rng, nb):
    b = rng.integers(0, 256, (nb, 210), dtype=np.uint8)
    put_half(b, 208, halves(rng, nb))
    return b, decode_q6_k(b)


TYPES = {"q5_0": q5_0, "q8_0": q8_0, "q2_K": q2_k, "q4_K": q4_k, "q5_K": q5_k, "q6_K": q6_k}


def main():
    out_dir = sys.argv[1]
    blocks = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    for name, make in TYPES.items():
        rng = np.random.default_rng(sum(map(ord, name)))
        with np.errstate(over="ignore"):
            data, values = make(rng, blocks)
        data.tofile(f"{out_dir}/{name}.in")
        values.astype("<f4").tofile(f"{out_dir}/{name}.out")


if __name__ == "__main__":
    main()
