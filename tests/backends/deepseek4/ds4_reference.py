#!/usr/bin/python3
"""Float64 reference of the DeepSeek-4 ("deepseek4") decode step, for checking the engine's logits.

It reads the model image itself (GGUF v3, the embedded "DORV" expert store, through the GGUF and
store reader of the GLM reference beside it) and decodes every tensor with its own decoders (I32
and MXFP4 in the tile16 expert layout here; F32, F16, Q8_0, Q4_K, Q5_K and Q6_K through the GLM
reference's decoders). The step follows the published
model with the decisions the engine's layout headers record:
  - four hyper-connection streams; per half, mixing logits from the RMS-normalised streams,
    z = scale[group] * logit + base, pre = sigmoid(z) + 1e-6, post = 2 sigmoid(z), combination by
    Sinkhorn (softmax along rows + 1e-6, then columns and rows alternately divided by their sum +
    1e-6, starting with the columns, 20 column steps), next[s] = post[s] y + sum_t C[t][s] x[t];
  - low-rank query with a normalised latent and per-head RMS normalisation, one key-value row per
    position that serves as key and value, rotary embedding of the last n_rot dimensions in
    adjacent pairs (plain on layers 0 and 1, YaRN with the compress base after them), attention
    scale 1/sqrt(head width), one sink logit per head, the sliding window over raw rows, and the
    output heads' rotary dimensions rotated back;
  - compressed attention: ratio 128 pools each closed group of 128 positions with a per-channel
    softmax over the scores (position embedding added); ratio 4 pools 8 entries per channel (the
    previous group's 4 rows through the first half of the 2 x width channels, this group's
    4 through the second half, nothing before group 0); then RMSNorm and rotary at the group's
    first position; a position sees the groups complete at it;
  - the lightning indexer of ratio-4 layers: its own compressor (ratio 4, width 128) whose rows
    after RMSNorm and rotary pass through the 128-point Walsh-Hadamard transform scaled by
    128^-1/2 and an FP4 round trip (blocks of 32, scale the power of two at or above max|x|/6,
    E2M1 values rounded to nearest, ties to the even code); 64 query heads of 128 from the
    normalised query latent, rotated at the position and put through the same transform and
    round trip; head weights from the layer input times 128^-1/2 64^-1/2; score of compressed
    row r = sum over heads of weight x max(0, query . key r); once a layer holds more than 512
    compressed rows its attention reads the 512 highest-scoring ones (lower index first among
    equal scores) instead of all of them;
  - grouped low-rank output projection; shared expert; SwiGLU of every expert: when the image
    carries a limit L > 0 ("deepseek4.swiglu_clamp_exp", one f32), routed and shared experts
    alike bound their inputs as the published model does, gate <= L and -L <= up <= L, before
    SiLU(gate) x up (a routed expert's weight multiplies afterwards); no limit, no bound;
  - router score sqrt(softplus(logit)), the
    bias only for choosing, weights the unbiased scores of the chosen experts scaled to sum 1.5;
    the first hash layers take their experts from the token's table row;
  - output head: stream weights sigmoid(t S + B) + 1e-6 from the RMS-normalised streams, their
    weighted sum, RMSNorm and the output matrix.
Where the engine feeds a product with 8-bit activations (Q8_0 weights of 8 rows or more, and
MXFP4 experts: groups of 32, scale max|x|/127, round half away from zero), the reference rounds
the same activations, so the remaining differences are single-precision arithmetic.

Positions before --from are primed: every layer takes as input at such a position the embedding
streams of its token (each layer on its own, as a layer-level check feeds it), which fills the
latent, compressed and indexer caches and the compressor windows; --caches writes what a decode
step at --from reads of them (f32). From --from on, each token runs the full model, or with
--layer L only layer L, again fed the embedding streams, reporting its attention output, the
indexer scores and its own selection.

Usage: ds4_reference.py IMAGE --tokens 3,14,15 --out ref.json [--forced-routes routes.json]
           [--from N [--caches caches.bin]] [--layer L] [--forced-selection selection.json]
The forced routes map "position" -> "layer" -> list of expert ids, the forced selection
"position" -> list of compressed rows (of the indexer layer checked with --layer, or of every
indexer layer); both replace the reference's own choice there, and the output reports each own
choice with what shows its margin (the last pick's margin, the indexer scores).
"""

import argparse
import json
import os
import struct
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "glm52"))
from glm52_reference import Image, decode as decode_dense  # noqa: E402

GGML_I32, GGML_MXFP4 = 26, 39
HC = 4
HC_EPS = 1e-6
SINKHORN_STEPS = 20
ROUTED_SCALE = 1.5
YARN_CONTEXT = 65536
E2M1 = np.array([0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0])
INDEX_HEADS = 64
INDEX_DIM = 128
INDEX_TOPK = 512
FP4_BLOCK = 32


# ---------------------------------------------------------------- decoders

def decode(kind, buf, count):
    if kind == GGML_I32:
        return np.frombuffer(buf, dtype="<i4", count=count).astype(np.int64)
    return decode_dense(kind, buf, count)


def decode_mxfp4_tile16(buf, rows, cols):
    # Blocks of 32 values in 17 bytes: an E8M0 scale 2^(e-127), then 16 code bytes, element i
    # in the low nibble of byte i (i < 16) or the high nibble of byte i - 16. Tile16: block
    # (r, b) starts at ((r // 16) * blocks_per_row + b) * 16 * 17 + (r % 16) * 17.
    bpr = cols // 32
    raw = np.frombuffer(buf, dtype=np.uint8, count=rows * bpr * 17).reshape(rows // 16, bpr, 16, 17)
    blocks = raw.transpose(0, 2, 1, 3).reshape(rows, bpr, 17)
    scale = np.ldexp(1.0, blocks[:, :, 0].astype(np.int64) - 127)
    codes = np.concatenate([blocks[:, :, 1:] & 0xF, blocks[:, :, 1:] >> 4], axis=2).astype(np.int64)
    mag = E2M1[codes & 7]
    val = np.where(codes & 8, -mag, mag) * scale[:, :, None]
    return val.reshape(rows, cols)


def q8(x):
    """x through 8-bit activations: groups of 32, scale max|x|/127 (single precision), codes
    rounded half away from zero."""
    x = np.asarray(x, dtype=np.float32).reshape(-1, 32)
    amax = np.max(np.abs(x), axis=1)
    scale = (amax / np.float32(127.0)).astype(np.float32)
    inv = np.where(scale != 0, np.float32(1.0) / np.where(scale != 0, scale, 1), 0).astype(np.float32)
    v = (x * inv[:, None]).astype(np.float64)
    codes = np.sign(v) * np.floor(np.abs(v) + 0.5)
    return (codes * scale.astype(np.float64)[:, None]).reshape(-1)


def fp4_round_trip(x):
    """x through FP4 in blocks of 32 along the last axis: scale the power of two at or above
    max|x| / 6, values x / scale rounded to the nearest E2M1 value (ties to the even code)."""
    g = np.asarray(x, dtype=np.float64).reshape(-1, FP4_BLOCK)
    amax = np.maximum(np.abs(g).max(axis=1), 6.0 * 2.0 ** -126)
    scale = np.exp2(np.ceil(np.log2(amax / 6.0)))
    a = np.minimum(np.abs(g) / scale[:, None], 6.0)
    lo = np.clip(np.searchsorted(E2M1, a, side="right") - 1, 0, 7)
    hi = np.minimum(lo + 1, 7)
    mid = (E2M1[lo] + E2M1[hi]) / 2
    up = (a > mid) | ((a == mid) & (lo % 2 == 1))
    mag = np.where(up, E2M1[hi], E2M1[lo])
    return (np.sign(g) * mag * scale[:, None]).reshape(np.shape(x))


def hadamard(x):
    """Walsh-Hadamard transform (Sylvester order) of the last axis, scaled by n^-1/2."""
    x = np.array(x, dtype=np.float64)
    n = x.shape[-1]
    h = 1
    while h < n:
        y = x.reshape(x.shape[:-1] + (n // (2 * h), 2, h))
        a, b = y[..., 0, :].copy(), y[..., 1, :].copy()
        y[..., 0, :], y[..., 1, :] = a + b, a - b
        x = y.reshape(x.shape)
        h *= 2
    return x / np.sqrt(n)


# ---------------------------------------------------------------- model pieces

def sigmoid(v):
    return 1.0 / (1.0 + np.exp(-v))


def silu(v):
    return v / (1.0 + np.exp(-v))


def swiglu(gate, up, limit, stats):
    """SiLU(gate) x up, the inputs bounded first when the image carries a limit; stats counts
    the values the bound changed."""
    if limit > 0:
        stats["clamped"] += int(np.count_nonzero(gate > limit) + np.count_nonzero(np.abs(up) > limit))
        gate = np.minimum(gate, limit)
        up = np.clip(up, -limit, limit)
    return silu(gate) * up


def rms(x, eps):
    """RMS normalisation of the last axis."""
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps)


def yarn_rotate(v, pos, n_rot, rope, inverse=False):
    """Rotates the last n_rot values of each row of v in adjacent pairs; pos is one position
    or one per row (an array shaped to broadcast against the rows, e.g. (rows, 1))."""
    base, freq_scale, ext, ctx = rope
    pos = np.asarray(pos, dtype=np.float64)
    v = v.copy()
    i = np.arange(n_rot // 2, dtype=np.float64)
    theta_extrap = pos * base ** (-2.0 * i / n_rot)
    theta_interp = freq_scale * theta_extrap
    if ext == 0.0:
        theta, mag = theta_interp, 1.0
    else:
        n = float(n_rot)
        corr_fast = n * np.log(ctx / (32.0 * 2 * np.pi)) / (2 * np.log(base))
        corr_slow = n * np.log(ctx / (1.0 * 2 * np.pi)) / (2 * np.log(base))
        low = max(0.0, np.floor(corr_fast))
        high = min(n - 1.0, np.ceil(corr_slow))
        y = (i - low) / max(0.001, high - low)
        ramp = 1.0 - np.clip(y, 0.0, 1.0)
        mix = ramp * ext
        theta = theta_interp * (1 - mix) + theta_extrap * mix
        # The attention factor 1 / (0.1 ln(1/f) + 1) cancels YaRN's magnitude boost.
        mag = 1.0
    c, s = np.cos(theta), np.sin(theta)
    if inverse:
        s = -s
    tail = v[..., -n_rot:]
    a, b = tail[..., 0::2].copy(), tail[..., 1::2].copy()
    tail[..., 0::2] = mag * (a * c - b * s)
    tail[..., 1::2] = mag * (a * s + b * c)
    return v


def sinkhorn(z):
    """Over the last two axes (rows, columns), for any leading axes."""
    c = np.exp(z - z.max(axis=-1, keepdims=True))
    c = c / c.sum(axis=-1, keepdims=True) + HC_EPS
    c = c / (c.sum(axis=-2, keepdims=True) + HC_EPS)
    for _ in range(SINKHORN_STEPS - 1):
        c = c / (c.sum(axis=-1, keepdims=True) + HC_EPS)
        c = c / (c.sum(axis=-2, keepdims=True) + HC_EPS)
    return c


def hc_split(mix, scale, base):
    """Mixing logits (last axis) into pre, post and combination weights, for any leading axes."""
    z = mix.copy()
    z[..., 0:HC] = scale[0] * mix[..., 0:HC] + base[0:HC]
    z[..., HC:2 * HC] = scale[1] * mix[..., HC:2 * HC] + base[HC:2 * HC]
    z[..., 2 * HC:] = scale[2] * mix[..., 2 * HC:] + base[2 * HC:]
    pre = sigmoid(z[..., 0:HC]) + HC_EPS
    post = 2.0 * sigmoid(z[..., HC:2 * HC])
    comb = sinkhorn(z[..., 2 * HC:].reshape(z.shape[:-1] + (HC, HC)))
    return pre, post, comb


def softmax_pool(values, scores):
    """Per-channel softmax over the rows of scores, applied to values (rows x channels)."""
    m = scores.max(axis=0)
    w = np.exp(scores - m)
    w = w / w.sum(axis=0)
    return (w * values).sum(axis=0)


class Model:
    def __init__(self, path):
        self.img = Image(path)
        meta = self.img.meta
        a = "deepseek4."
        self.ne = meta[a + "embedding_length"]
        self.n_layers = meta[a + "block_count"]
        self.heads = meta[a + "attention.head_count"]
        self.hd = meta[a + "attention.key_length"]
        self.n_rot = meta[a + "rope.dimension_count"]
        self.eps = meta[a + "attention.layer_norm_rms_epsilon"]
        self.rope_base = meta[a + "rope.freq_base"]
        self.comp_base = meta[a + "attention.compress_rope_freq_base"]
        self.rope_scaling = meta[a + "rope.scaling.factor"]
        self.window = meta[a + "attention.sliding_window"]
        self.groups = meta[a + "attention.output_group_count"]
        self.n_lora_o = meta[a + "attention.output_lora_rank"]
        self.experts = meta[a + "expert_count"]
        self.used = meta[a + "expert_used_count"]
        self.nff = meta[a + "expert_feed_forward_length"]
        self.hash_layers = meta[a + "hash_layer_count"]
        self.ratios = meta[a + "attention.compress_ratios"]
        self.swiglu_limit = float(meta.get(a + "swiglu_clamp_exp", 0.0))
        self.stats = dict(clamped=0)
        self.read_store_flags()
        self.w = {}
        self.expert_cache = {}
        self.raw_kv = [[] for _ in range(self.n_layers)]
        self.comp_rows = [[] for _ in range(self.n_layers)]
        self.index_rows = [[] for _ in range(self.n_layers)]
        # Compressor windows, per layer and compressor ("attn", "indexer"): slot -> (values,
        # scores) of the open group, and for ratio 4 "prev", the last closed group.
        self.comp_state = [dict(attn=dict(cur={}, prev={}), indexer=dict(cur={}, prev={}))
                           for _ in range(self.n_layers)]
        # What the attention of each layer saw at the last step it ran.
        self.seen = [None] * self.n_layers

    def read_store_flags(self):
        at = self.img.meta["parvelin.expert_store.offset"]
        rows = struct.unpack_from("<I", self.img.data, at + 8)[0]
        self.flags = {}
        for i in range(rows):
            base = at + 64 + 64 * i
            layer = struct.unpack_from("<I", self.img.data, base)[0]
            self.flags[layer] = struct.unpack_from("<I", self.img.data, base + 60)[0]

    def t(self, name):
        if name not in self.w:
            dims, kind, offset = self.img.tensors[name]
            count = int(np.prod(dims))
            start = self.img.data_start + offset
            values = decode(kind, memoryview(self.img.data)[start:], count)
            self.w[name] = values.reshape(list(reversed(dims)))
        return self.w[name]

    def q8_weight(self, name):
        _, kind, _ = self.img.tensors[name]
        return kind == 8 and self.t(name).shape[0] >= 8

    def proj(self, name, x, quantised=None):
        """W x, with x through 8-bit activations where the engine uses them."""
        if quantised is None:
            quantised = self.q8_weight(name)
        return self.t(name) @ (q8(x) if quantised else x)

    def expert(self, layer, e):
        key = (layer, e)
        if key not in self.expert_cache:
            row = self.img.store_rows[layer]
            base = row["offset"] + e * row["stride"]
            gate_b, gt = row["gate"]
            up_b, _ = row["up"]
            mv = memoryview(self.img.data)
            ne, nff = self.ne, self.nff
            if gt == GGML_MXFP4:
                gate = decode_mxfp4_tile16(mv[base:], nff, ne)
                up = decode_mxfp4_tile16(mv[base + gate_b:], nff, ne)
                down = decode_mxfp4_tile16(mv[base + gate_b + up_b:], ne, nff)
            else:
                gate = decode(gt, mv[base:], nff * ne).reshape(nff, ne)
                up = decode(row["up"][1], mv[base + gate_b:], nff * ne).reshape(nff, ne)
                down = decode(row["down"][1], mv[base + gate_b + up_b:], nff * ne).reshape(ne, nff)
            self.expert_cache[key] = (gt, gate, up, down)
        return self.expert_cache[key]

    def rope_params(self, layer):
        if layer < 2:
            return (self.rope_base, 1.0, 0.0, 0)
        return (self.comp_base, 1.0 / self.rope_scaling, 1.0, YARN_CONTEXT)

    def pre_mix(self, X, p, half, norm):
        """Streams X (..., HC, ne) into the block input, post weights and combination."""
        flat = X.reshape(X.shape[:-2] + (-1,))
        mix = rms(flat, self.eps) @ self.t(p + "hc_%s_fn.weight" % half).T
        pre, post, comb = hc_split(mix, self.t(p + "hc_%s_scale.weight" % half),
                                   self.t(p + "hc_%s_base.weight" % half))
        h = (pre[..., :, None] * X).sum(axis=-2)
        return rms(h, self.eps) * self.t(norm), post, comb

    def compressed(self, li, p):
        return self.ratios[li] in (4, 128) and (p + "attn_compressor_kv.weight") in self.img.tensors

    def indexed(self, li, p):
        return self.ratios[li] == 4 and (p + "indexer_compressor_kv.weight") in self.img.tensors

    def kv_rows(self, p, H, positions, rope):
        """Latent rows of layer inputs H (rows x ne) at the given positions."""
        W = self.t(p + "attn_kv.weight")
        X = q8(H).reshape(H.shape) if self.q8_weight(p + "attn_kv.weight") else H
        kv = rms(X @ W.T, self.eps) * self.t(p + "attn_kv_a_norm.weight")
        return yarn_rotate(kv, np.asarray(positions)[:, None], self.n_rot, rope)

    def compress(self, li, p, kind, H, positions, rope):
        """Feeds layer inputs H (rows x ne) at consecutive positions to the layer's attention
        ("attn") or indexer ("indexer") compressor; every group that closes adds a row."""
        prefix = p + ("attn_compressor_" if kind == "attn" else "indexer_compressor_")
        r = self.ratios[li] if kind == "attn" else 4
        d = self.hd if kind == "attn" else INDEX_DIM
        KV = H @ self.t(prefix + "kv.weight").T
        SC = H @ self.t(prefix + "gate.weight").T
        ape = self.t(prefix + "ape.weight")
        norm = self.t(prefix + "norm.weight")
        st = self.comp_state[li][kind]
        out = self.comp_rows[li] if kind == "attn" else self.index_rows[li]
        for kv, sc, pos in zip(KV, SC, positions):
            st["cur"][pos % r] = (kv, sc + ape[pos % r])
            if (pos + 1) % r != 0:
                continue
            cur = [st["cur"][s] for s in range(r)]
            if r == 128:
                row = softmax_pool(np.array([v for v, _ in cur]), np.array([s for _, s in cur]))
            else:
                vals = [v[d:] for v, _ in cur]
                scores = [s[d:] for _, s in cur]
                if st["prev"]:
                    vals = [st["prev"][s][0][:d] for s in range(4)] + vals
                    scores = [st["prev"][s][1][:d] for s in range(4)] + scores
                row = softmax_pool(np.array(vals), np.array(scores))
                st["prev"] = dict(st["cur"])
            row = rms(row, self.eps) * norm
            row = yarn_rotate(row[None, :], pos + 1 - r, self.n_rot, rope)[0]
            if kind == "indexer":
                row = fp4_round_trip(hadamard(row))
            out.append(row)

    def index_scores(self, li, p, h, qr, pos, rope):
        """The indexer's score of every compressed row of the layer for the token at pos."""
        q = (self.t(p + "indexer.attn_q_b.weight") @ qr).reshape(INDEX_HEADS, INDEX_DIM)
        q = fp4_round_trip(hadamard(yarn_rotate(q, pos, self.n_rot, rope)))
        w = self.t(p + "indexer.proj.weight") @ h * (INDEX_DIM ** -0.5 * INDEX_HEADS ** -0.5)
        keys = np.array(self.index_rows[li][:len(self.comp_rows[li])])
        return (np.maximum(q @ keys.T, 0.0) * w[:, None]).sum(axis=0)

    def prime(self, li, H, positions):
        """Caches and compressor windows of layer li after inputs H at the given positions,
        without attending (the layer outputs of those positions are not needed)."""
        p = "blk.%d." % li
        rope = self.rope_params(li)
        self.raw_kv[li].extend(self.kv_rows(p, H, positions, rope))
        if self.compressed(li, p):
            self.compress(li, p, "attn", H, positions, rope)
        if self.indexed(li, p):
            self.compress(li, p, "indexer", H, positions, rope)

    def attention(self, li, p, h, pos, forced_selection=None):
        hd, heads = self.hd, self.heads
        rope = self.rope_params(li)
        qr = rms(self.proj(p + "attn_q_a.weight", h), self.eps) * self.t(p + "attn_q_a_norm.weight")
        q = self.proj(p + "attn_q_b.weight", qr).reshape(heads, hd)
        q = q / np.sqrt(np.mean(q * q, axis=1, keepdims=True) + self.eps)
        q = yarn_rotate(q, pos, self.n_rot, rope)
        self.prime(li, h[None, :], [pos])
        first = max(0, pos - self.window + 1) if self.window > 0 else 0
        comp = self.comp_rows[li]
        seen = dict(selected=None, scores=None)
        if self.indexed(li, p) and len(comp) > INDEX_TOPK:
            scores = self.index_scores(li, p, h, qr, pos, rope)
            order = sorted(range(len(scores)), key=lambda r: (-scores[r], r))
            seen["selected"] = order[:INDEX_TOPK]
            seen["scores"] = scores.tolist()
            chosen = seen["selected"] if forced_selection is None else forced_selection
            comp = [comp[r] for r in chosen]
        keys = np.array(self.raw_kv[li][first:pos + 1] + comp)
        sinks = self.t(p + "attn_sinks.weight")
        logits = q @ keys.T / np.sqrt(hd)
        full = np.concatenate([logits, sinks[:, None]], axis=1)
        full = np.exp(full - full.max(axis=1, keepdims=True))
        full = full / full.sum(axis=1, keepdims=True)
        out = full[:, :-1] @ keys
        out = yarn_rotate(out, pos, self.n_rot, rope, inverse=True)
        seen["heads"] = out.reshape(-1).tolist()
        self.seen[li] = seen
        g = heads // self.groups * hd
        wa = self.t(p + "attn_output_a.weight")
        low = np.concatenate([wa[k * self.n_lora_o:(k + 1) * self.n_lora_o] @ out.reshape(-1)[k * g:(k + 1) * g]
                              for k in range(self.groups)])
        return self.t(p + "attn_output_b.weight") @ low

    def route(self, li, p, token, h):
        logits = self.t(p + "ffn_gate_inp.weight") @ h
        scores = np.sqrt(np.where(logits > 20, logits, np.log1p(np.exp(np.minimum(logits, 20)))))
        table = p + "ffn_gate_tid2eid.weight"
        if li < self.hash_layers and table in self.img.tensors:
            return [int(i) for i in self.t(table)[token]], scores, None
        biased = scores + (self.t(p + "exp_probs_b.bias") if (p + "exp_probs_b.bias") in self.img.tensors else 0)
        order = sorted(range(self.experts), key=lambda e: (-biased[e], e))
        margin = float(biased[order[self.used - 1]] - biased[order[self.used]])
        return order[:self.used], scores, margin

    def experts_out(self, li, h, ids, weights):
        y = np.zeros(self.ne)
        for e, w in zip(ids, weights):
            kind, gate, up, down = self.expert(li, e)
            mxfp4 = kind == GGML_MXFP4
            x = q8(h) if mxfp4 else h
            mid = swiglu(gate @ x, up @ x, self.swiglu_limit, self.stats) * w
            y += down @ (q8(mid) if mxfp4 else mid)
        return y

    def embedding_inputs(self, li, tokens):
        """Layer li's inputs when its streams are the embeddings of the tokens (rows x ne)."""
        E = self.t("token_embd.weight")[np.asarray(tokens)]
        X = np.repeat(E[:, None, :], HC, axis=1)
        p = "blk.%d." % li
        return self.pre_mix(X, p, "attn", p + "attn_norm.weight")[0]

    def round_caches(self):
        """The caches as a device holding them in single precision has them."""
        for caches in (self.raw_kv, self.comp_rows, self.index_rows):
            for li, rows in enumerate(caches):
                caches[li] = [np.float64(np.float32(r)) for r in rows]

    def write_caches(self, path, pos):
        """What a decode step at pos reads: the latent rows of its window before it, every
        compressed and indexer row; per layer four int32 (first latent position, latent row
        count, compressed count, indexer count), then the rows as f32."""
        with open(path, "wb") as f:
            for li in range(self.n_layers):
                first = max(0, pos - self.window) if self.window > 0 else 0
                parts = [self.raw_kv[li][first:pos], self.comp_rows[li], self.index_rows[li]]
                f.write(struct.pack("<4i", first, *[len(rows) for rows in parts]))
                for rows in parts:
                    if rows:
                        f.write(np.asarray(rows, dtype="<f4").tobytes())

    def layer_step(self, li, token, pos, forced_selection=None):
        """Layer li alone at pos, fed the embedding streams of the token."""
        h = self.embedding_inputs(li, [token])[0]
        self.attention(li, "blk.%d." % li, h, pos, forced_selection)
        return dict(position=pos, **self.seen[li])

    def step(self, token, pos, forced=None, forced_selection=None):
        forced = forced or {}
        X = np.tile(self.t("token_embd.weight")[token], (HC, 1))
        record = dict(routes={}, margins={}, attention={})
        for li in range(self.n_layers):
            p = "blk.%d." % li
            h, post, comb = self.pre_mix(X, p, "attn", p + "attn_norm.weight")
            y = self.attention(li, p, h, pos, forced_selection)
            record["attention"][str(li)] = self.seen[li]
            X = post[:, None] * y[None, :] + comb.T @ X
            h, post, comb = self.pre_mix(X, p, "ffn", p + "ffn_norm.weight")
            shared = self.proj(p + "ffn_down_shexp.weight",
                               swiglu(self.proj(p + "ffn_gate_shexp.weight", h),
                                      self.proj(p + "ffn_up_shexp.weight", h),
                                      self.swiglu_limit, self.stats))
            own, scores, margin = self.route(li, p, token, h)
            record["routes"][str(li)] = own
            record["margins"][str(li)] = margin
            ids = forced.get(str(li), own)
            w = scores[ids]
            w = w * ROUTED_SCALE / max(w.sum(), 2.0 ** -14)
            y = self.experts_out(li, h, ids, w) + shared
            X = post[:, None] * y[None, :] + comb.T @ X
        xf = X.reshape(-1)
        r = np.sqrt(np.mean(xf * xf) + self.eps)
        t = self.t("output_hc_fn.weight") @ (xf / r)
        a = t * self.t("output_hc_scale.weight")[0] + self.t("output_hc_base.weight")
        wts = sigmoid(a) + HC_EPS
        y = (wts[:, None] * X).sum(axis=0)
        y = rms(y, self.eps) * self.t("output_norm.weight")
        record["logits"] = (self.t("output.weight") @ y).tolist()
        record["compressed"] = [len(rows) for rows in self.comp_rows]
        record["clamped"] = self.stats["clamped"]  # values bounded so far
        return record


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("--tokens", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--forced-routes")
    ap.add_argument("--forced-selection")
    ap.add_argument("--from", dest="start", type=int, default=0)
    ap.add_argument("--caches")
    ap.add_argument("--layer", type=int)
    args = ap.parse_args()

    def load(path):
        if not path:
            return {}
        with open(path) as f:
            return json.load(f)

    forced, selection = load(args.forced_routes), load(args.forced_selection)
    model = Model(args.image)
    tokens = [int(t) for t in args.tokens.split(",")]
    start = args.start
    layers = range(model.n_layers) if args.layer is None else [args.layer]
    if start > 0:
        for li in layers:
            model.prime(li, model.embedding_inputs(li, tokens[:start]), range(start))
        model.round_caches()
    if args.caches:
        model.write_caches(args.caches, start)
    out = {}
    if args.layer is None:
        out["steps"] = [model.step(tokens[pos], pos, forced.get(str(pos)), selection.get(str(pos)))
                        for pos in range(start, len(tokens))]
    else:
        li = args.layer
        out["steps"] = [model.layer_step(li, tokens[pos], pos, selection.get(str(pos)))
                        for pos in range(start, len(tokens))]
        out["compressed"] = [r.tolist() for r in model.comp_rows[li]]
        out["index"] = [r.tolist() for r in model.index_rows[li]]
    with open(args.out, "w") as f:
        json.dump(out, f)


if __name__ == "__main__":
    main()
