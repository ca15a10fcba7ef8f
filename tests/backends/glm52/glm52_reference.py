#!/usr/bin/python3
"""Float64 reference of the GLM-5.2 ("glm-dsa") decode step, for checking the engine's logits.

It reads the model image itself (GGUF v3, the embedded "DORV" expert store) and decodes every
tensor with its own decoders (F32, F16, BF16, Q8_0, Q2_K, Q4_K; Q5_K and Q6_K through the
block-format reference of the storage tests). The step follows the published model:
multi-head latent attention in absorbed form over a cache of normalised latents and rotated keys,
the sparse-attention indexer (LayerNorm key, ReLU head scores weighted per head, top-k) on the
layers that carry it with later layers reusing the token's selection, dense attention below the
top-k, leading dense FFN layers, a sigmoid router whose bias only ranks, routed experts (Q2_K ones
fed, as the engine feeds its integer Q2_K products, with inputs rounded through the Q8_K format;
Q4_K, Q5_K and Q6_K ones, which the engine multiplies in single precision, unrounded) and a
shared expert (none when the image's shared-expert count is 0). Next-token-prediction blocks are
not run.

Usage: glm52_reference.py IMAGE --tokens 3,14,15 --out ref.json
           [--forced-routes routes.json] [--forced-index index.json] [--context N]
The forced files map "position" -> "layer" -> list of ids (experts, or attended positions) and
replace the reference's own choice there; the output reports each own choice and its margin so
that a caller can see which forced choices were near-ties.
"""

import argparse
import json
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "storage",
                                "reference"))
from ggml_dequant_reference import decode_q5_k, decode_q6_k  # noqa: E402

GGML_F32, GGML_F16, GGML_Q8_0, GGML_Q2_K, GGML_BF16 = 0, 1, 8, 10, 30
GGML_Q4_K, GGML_Q5_K, GGML_Q6_K = 12, 13, 14
K_BLOCKS = {GGML_Q5_K: (176, decode_q5_k), GGML_Q6_K: (210, decode_q6_k)}


# ---------------------------------------------------------------- GGUF and expert store reading

class Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, fmt):
        v = struct.unpack_from("<" + fmt, self.data, self.at)
        self.at += struct.calcsize("<" + fmt)
        return v[0] if len(v) == 1 else v

    def string(self):
        n = self.take("Q")
        s = bytes(self.data[self.at:self.at + n]).decode("utf-8", errors="replace")
        self.at += n
        return s


SCALAR = {0: "B", 1: "b", 2: "H", 3: "h", 4: "I", 5: "i", 6: "f", 7: "?", 10: "Q", 11: "q", 12: "d"}


def read_value(r, kind):
    if kind in SCALAR:
        return r.take(SCALAR[kind])
    if kind == 8:
        return r.string()
    if kind == 9:
        inner = r.take("I")
        n = r.take("Q")
        return [read_value(r, inner) for _ in range(n)]
    raise ValueError("unknown metadata type %d" % kind)


class Image:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        r = Reader(self.data)
        if self.data[:4] != b"GGUF":
            raise ValueError("not a GGUF file")
        r.at = 4
        version = r.take("I")
        if version not in (2, 3):
            raise ValueError("GGUF version %d" % version)
        n_tensors = r.take("Q")
        n_kv = r.take("Q")
        self.meta = {}
        for _ in range(n_kv):
            key = r.string()
            self.meta[key] = read_value(r, r.take("I"))
        self.tensors = {}
        for _ in range(n_tensors):
            name = r.string()
            n_dims = r.take("I")
            dims = [r.take("Q") for _ in range(n_dims)]
            kind = r.take("I")
            offset = r.take("Q")
            self.tensors[name] = (dims, kind, offset)
        align = self.meta.get("general.alignment", 32)
        self.data_start = (r.at + align - 1) // align * align
        self.read_store()

    def read_store(self):
        at = self.meta["parvelin.expert_store.offset"]
        magic, version, rows, n_experts = struct.unpack_from("<4sIII", self.data, at)
        if magic != b"DORV":
            raise ValueError("no expert store")
        default_stride = struct.unpack_from("<Q", self.data, at + 48)[0]
        self.store_rows = {}
        for i in range(rows):
            base = at + 64 + 64 * i
            layer, n, offset, stride, gate_b, up_b, down_b = struct.unpack_from("<IIQQQQQ", self.data, base)
            gt, ut, dt, _ = struct.unpack_from("<IIII", self.data, base + 48)
            self.store_rows[layer] = dict(n=n, offset=offset, stride=stride or default_stride,
                                          gate=(gate_b, gt), up=(up_b, ut), down=(down_b, dt))

    def has(self, name):
        return name in self.tensors

    def tensor(self, name):
        """The tensor as float64, shaped with the last GGUF dimension first (rows x row length)."""
        dims, kind, offset = self.tensors[name]
        count = int(np.prod(dims))
        start = self.data_start + offset
        values = decode(kind, memoryview(self.data)[start:], count)
        return values.reshape(list(reversed(dims)))

    def expert(self, layer, e, ne, nff):
        row = self.store_rows[layer]
        base = row["offset"] + e * row["stride"]
        gate_b, gt = row["gate"]
        up_b, ut = row["up"]
        _, dt = row["down"]
        mv = memoryview(self.data)
        gate = decode(gt, mv[base:], nff * ne).reshape(nff, ne)
        up = decode(ut, mv[base + gate_b:], nff * ne).reshape(nff, ne)
        down = decode(dt, mv[base + gate_b + up_b:], nff * ne).reshape(ne, nff)
        return gate, up, down


# ---------------------------------------------------------------- block decoders

def decode(kind, buf, count):
    if kind == GGML_F32:
        return np.frombuffer(buf, dtype="<f4", count=count).astype(np.float64)
    if kind == GGML_F16:
        return np.frombuffer(buf, dtype="<f2", count=count).astype(np.float64)
    if kind == GGML_BF16:  # the upper half of an f32
        bits = np.frombuffer(buf, dtype="<u2", count=count).astype(np.uint32) << 16
        return bits.view(np.float32).astype(np.float64)
    if kind == GGML_Q8_0:
        blocks = np.frombuffer(buf, dtype=np.uint8, count=count // 32 * 34).reshape(-1, 34)
        d = blocks[:, :2].copy().view("<f2").astype(np.float64)
        q = blocks[:, 2:].copy().view(np.int8).astype(np.float64)
        return (d * q).reshape(-1)
    if kind == GGML_Q2_K:
        return decode_q2_k(buf, count)
    if kind == GGML_Q4_K:
        return decode_q4_k(buf, count)
    if kind in K_BLOCKS:
        size, blocks_of = K_BLOCKS[kind]
        blocks = np.frombuffer(buf, dtype=np.uint8, count=count // 256 * size).reshape(-1, size)
        return blocks_of(blocks).astype(np.float64).reshape(-1)
    raise ValueError("no decoder for GGML type %d" % kind)


def decode_q2_k(buf, count):
    # Block of 256: scales[16] (low nibble scale, high nibble min), qs[64] (2-bit codes),
    # d and dmin (f16). Each 128-value half reads 32 code bytes at shifts 0, 2, 4, 6; every
    # 16 values take the next scale byte.
    blocks = np.frombuffer(buf, dtype=np.uint8, count=count // 256 * 84).reshape(-1, 84)
    qs = blocks[:, 16:80]
    d = blocks[:, 80:82].copy().view("<f2").astype(np.float64)
    dmin = blocks[:, 82:84].copy().view("<f2").astype(np.float64)
    sc = blocks[:, :16] & 0xF
    mn = blocks[:, :16] >> 4
    out = np.empty((blocks.shape[0], 256))
    for half in range(2):
        q = qs[:, 32 * half:32 * half + 32]
        for j in range(4):
            codes = (q >> (2 * j)) & 3
            for part in range(2):
                s = half * 8 + j * 2 + part
                dl = d[:, 0] * sc[:, s]
                ml = dmin[:, 0] * mn[:, s]
                start = half * 128 + j * 32 + part * 16
                out[:, start:start + 16] = dl[:, None] * codes[:, part * 16:part * 16 + 16] - ml[:, None]
    return out.reshape(-1)


def decode_q4_k(buf, count):
    # Block of 256: d, dmin (f16), 12 bytes of 6-bit scales and mins, 128 code bytes. Sub-block j
    # (32 values) takes scale/min j; chunk c of 64 values reads code bytes 32c..32c+31, low
    # nibbles for sub-block 2c, high nibbles for 2c+1.
    blocks = np.frombuffer(buf, dtype=np.uint8, count=count // 256 * 144).reshape(-1, 144)
    d = blocks[:, 0:2].copy().view("<f2").astype(np.float64)[:, 0]
    dmin = blocks[:, 2:4].copy().view("<f2").astype(np.float64)[:, 0]
    q = blocks[:, 4:16].astype(np.int64)
    sc = np.empty((blocks.shape[0], 8), dtype=np.int64)
    mn = np.empty((blocks.shape[0], 8), dtype=np.int64)
    for j in range(8):
        if j < 4:
            sc[:, j] = q[:, j] & 63
            mn[:, j] = q[:, j + 4] & 63
        else:
            sc[:, j] = (q[:, j + 4] & 0xF) | ((q[:, j - 4] >> 6) << 4)
            mn[:, j] = (q[:, j + 4] >> 4) | ((q[:, j] >> 6) << 4)
    codes = blocks[:, 16:144]
    out = np.empty((blocks.shape[0], 256))
    for c in range(4):
        chunk = codes[:, 32 * c:32 * c + 32].astype(np.float64)
        low = np.floor_divide(chunk, 1) % 16
        high = np.floor_divide(chunk, 16)
        for part, nib in ((0, low), (1, high)):
            j = 2 * c + part
            out[:, 64 * c + 32 * part:64 * c + 32 * part + 32] = \
                (d * sc[:, j])[:, None] * nib - (dmin * mn[:, j])[:, None]
    return out.reshape(-1)


# ---------------------------------------------------------------- model pieces

def rms_norm(x, w, eps):
    return x / np.sqrt(np.mean(x * x) + eps) * w


def layer_norm(x, w, b, eps):
    mu = np.mean(x)
    var = np.mean((x - mu) ** 2)
    return (x - mu) / np.sqrt(var + eps) * w + b


def rope(v, pos, base):
    """Rotates adjacent pairs (2i, 2i+1) of the last axis by pos * base^(-2i/d)."""
    d = v.shape[-1]
    i = np.arange(d // 2)
    theta = pos * base ** (-2.0 * i / d)
    c, s = np.cos(theta), np.sin(theta)
    a, b = v[..., 0::2], v[..., 1::2]
    out = np.empty_like(v)
    out[..., 0::2] = a * c - b * s
    out[..., 1::2] = a * s + b * c
    return out


def q8_k(x):
    """x rounded through the published Q8_K block format (256 values: the value of largest
    magnitude maps to -127, codes rounded to nearest, scale 1/iscale), in single precision as
    the format is defined. The engine feeds its Q2_K experts through it."""
    blocks = np.asarray(x, dtype=np.float32).reshape(-1, 256)
    out = np.zeros_like(blocks)
    for b, v in enumerate(blocks):
        peak = v[np.argmax(np.abs(v))]
        if peak == 0:
            continue
        iscale = np.float32(-127.0) / peak
        q = np.minimum(np.rint(iscale * v), 127)
        out[b] = q * (np.float32(1.0) / iscale)
    return out.reshape(-1).astype(np.float64)


def silu(v):
    return v / (1.0 + np.exp(-v))


def ranked(values, n):
    """The n best entries, best first; of equal values the lower index first."""
    order = sorted(range(len(values)), key=lambda j: (-values[j], j))
    return order[:n]


class Model:
    def __init__(self, image, context=None):
        self.img = image
        m = image.meta
        a = m["general.architecture"] + "."
        g = lambda k, d=None: m.get(a + k, d)
        self.n_layers = g("block_count")
        self.nextn = g("nextn_predict_layers", 1)
        self.n_decode = self.n_layers - self.nextn if self.nextn < self.n_layers else self.n_layers
        self.ne = g("embedding_length")
        self.nh = g("attention.head_count")
        self.eps = g("attention.layer_norm_rms_epsilon")
        self.base = g("rope.freq_base")
        self.q_lora = g("attention.q_lora_rank", 2048)
        self.kvl = g("attention.kv_lora_rank", 512)
        self.rope_dims = g("rope.dimension_count", 64)
        self.qkh = g("attention.key_length_mla", 256)
        self.vh = g("attention.value_length_mla", 256)
        self.nope = self.qkh - self.rope_dims
        self.mi = g("expert_feed_forward_length", 2048)
        # The shared experts act as one MLP whose intermediate width is the expert width times
        # their count.
        self.shared_width = self.mi * g("expert_shared_count", 1)
        self.n_dense = g("leading_dense_block_count", 3)
        self.n_experts = g("expert_count")
        self.n_used = g("expert_used_count")
        self.ih = g("attention.indexer.head_count", 32)
        self.ik = g("attention.indexer.key_length", 128)
        self.top_k = g("attention.indexer.top_k", 2048)
        self.w_norm = bool(g("expert_weights_norm", True))
        self.w_scale = g("expert_weights_scale", 2.5)
        self.ctx = context or g("context_length", 8192)
        self.embd = image.tensor("token_embd.weight")
        self.out_norm = image.tensor("output_norm.weight")
        self.out = image.tensor("output.weight")
        self.layers = [self.load_layer(i) for i in range(self.n_decode)]
        self.experts = {}
        self.reset()

    def load_layer(self, i):
        t = lambda s: self.img.tensor("blk.%d.%s" % (i, s))
        has = lambda s: self.img.has("blk.%d.%s" % (i, s))
        L = dict(attn_norm=t("attn_norm.weight"), ffn_norm=t("ffn_norm.weight"),
                 q_a=t("attn_q_a.weight"), q_a_norm=t("attn_q_a_norm.weight"),
                 q_b=t("attn_q_b.weight"), kv_a=t("attn_kv_a_mqa.weight"),
                 kv_a_norm=t("attn_kv_a_norm.weight"),
                 k_b=t("attn_k_b.weight"),  # heads x kvl x nope
                 v_b=t("attn_v_b.weight"),  # heads x vh x kvl
                 o=t("attn_output.weight"), dense=i < self.n_dense)
        idx = ["indexer.attn_q_b.weight", "indexer.attn_k.weight", "indexer.proj.weight",
               "indexer.k_norm.weight", "indexer.k_norm.bias"]
        L["indexer"] = all(has(s) for s in idx)
        if L["indexer"]:
            L.update(iq_b=t(idx[0]), ik=t(idx[1]), iproj=t(idx[2]), ik_w=t(idx[3]), ik_b=t(idx[4]))
        if L["dense"]:
            L.update(gate=t("ffn_gate.weight"), up=t("ffn_up.weight"), down=t("ffn_down.weight"))
        else:
            L.update(router=t("ffn_gate_inp.weight"),
                     bias=t("exp_probs_b.bias") if has("exp_probs_b.bias") else None)
            if self.shared_width == 0:  # no shared expert
                return L
            L.update(sh_gate=t("ffn_gate_shexp.weight"), sh_up=t("ffn_up_shexp.weight"),
                     sh_down=t("ffn_down_shexp.weight"))
            width = (self.shared_width, self.ne)
            if L["sh_gate"].shape != width or L["sh_up"].shape != width or \
                    L["sh_down"].shape != width[::-1]:
                sys.exit("layer %d: shared expert is not %d wide" % (i, self.shared_width))
        return L

    def reset(self):
        kdim = self.kvl + self.rope_dims
        self.kv = np.zeros((self.n_decode, self.ctx, kdim))
        self.ikeys = np.zeros((self.n_decode, self.ctx, self.ik))

    def expert(self, layer, e):
        key = (layer, e)
        if key not in self.experts:
            self.experts[key] = self.img.expert(layer, e, self.ne, self.mi)
        return self.experts[key]

    def step(self, token, pos, forced_routes=None, forced_index=None, record=None):
        forced_routes = forced_routes or {}
        forced_index = forced_index or {}
        x = self.embd[token].copy()
        slot = min(pos, self.ctx - 1)
        selection = None  # the token's current indexer selection
        indexer_on = self.ctx > self.top_k and self.ik == 128 and self.top_k > 0
        for li, L in enumerate(self.layers):
            h = rms_norm(x, L["attn_norm"], self.eps)
            qa = rms_norm(L["q_a"] @ h, L["q_a_norm"], self.eps)
            q = (L["q_b"] @ qa).reshape(self.nh, self.qkh).copy()
            q[:, self.nope:] = rope(q[:, self.nope:], pos, self.base)
            kv = L["kv_a"] @ h
            c = rms_norm(kv[:self.kvl], L["kv_a_norm"], self.eps)
            kr = rope(kv[self.kvl:], pos, self.base)
            self.kv[li, slot] = np.concatenate([c, kr])

            if indexer_on and L["indexer"]:
                iq = rope((L["iq_b"] @ qa).reshape(self.ih, self.ik), pos, self.base)
                ikey = rope(layer_norm(L["ik"] @ h, L["ik_w"], L["ik_b"], self.eps), pos, self.base)
                # The indexer key cache holds half-precision keys.
                self.ikeys[li, slot] = ikey.astype(np.float16).astype(np.float64)
                iw = L["iproj"] @ h
                if slot >= self.top_k:
                    keys = self.ikeys[li, :slot + 1]
                    scores = (np.maximum(iq @ keys.T, 0.0) * iw[:, None]).sum(axis=0)
                    own = ranked(list(scores), self.top_k)
                    forced = forced_index.get(str(pos), {}).get(str(li))
                    selection = sorted(forced) if forced is not None else sorted(own)
                    if record is not None:
                        srt = np.sort(scores)[::-1]
                        margin = float(srt[self.top_k - 1] - srt[self.top_k]) if len(srt) > self.top_k else float("inf")
                        record["index"][str(li)] = dict(own=sorted(own), used=selection,
                                                        margin=margin)
            use = selection if (indexer_on and slot >= self.top_k and selection is not None) else None
            rows = use if use is not None else list(range(slot + 1))
            K = self.kv[li, rows]
            attn = np.empty((self.nh, self.vh))
            scale = 1.0 / np.sqrt(self.qkh)
            for hh in range(self.nh):
                q_lat = L["k_b"][hh] @ q[hh, :self.nope]
                s = scale * (K[:, :self.kvl] @ q_lat + K[:, self.kvl:] @ q[hh, self.nope:])
                w = np.exp(s - s.max())
                w /= w.sum()
                lat = w @ K[:, :self.kvl]
                attn[hh] = L["v_b"][hh] @ lat
            x = x + L["o"] @ attn.reshape(-1)
            hf = rms_norm(x, L["ffn_norm"], self.eps)
            if L["dense"]:
                x = x + L["down"] @ (silu(L["gate"] @ hf) * (L["up"] @ hf))
                if record is not None:
                    record.setdefault("hidden_l2", []).append(float(np.linalg.norm(x)))
                continue
            probs = 1.0 / (1.0 + np.exp(-(L["router"] @ hf)))
            biased = probs + (L["bias"] if L["bias"] is not None else 0.0)
            own = ranked(list(biased), self.n_used)
            forced = forced_routes.get(str(pos), {}).get(str(li))
            ids = list(forced) if forced is not None else own
            w = np.array([probs[e] for e in ids])
            total = w.sum()
            if self.w_norm:
                w = w * (self.w_scale if self.w_scale != 0 else 1.0) / max(total, 2.0 ** -14)
            else:
                w = w * self.w_scale
            if record is not None:
                srt = np.sort(biased)[::-1]
                margin = float(srt[self.n_used - 1] - srt[self.n_used]) if len(srt) > self.n_used else float("inf")
                record["route"][str(li)] = dict(own=own, used=ids, weights=[float(v) for v in w],
                                                margin=margin)
            routed = np.zeros(self.ne)
            # Q2_K experts take their inputs through Q8_K; the K-quant kernels take them as they are.
            q2_k = self.img.store_rows[li]["gate"][1] == GGML_Q2_K
            feed = q8_k if q2_k else (lambda v: v)
            xq = feed(hf)
            for e, we in zip(ids, w):
                gate, up, down = self.expert(li, e)
                routed += we * (down @ feed(silu(gate @ xq) * (up @ xq)))
            shared = 0.0
            if self.shared_width != 0:
                shared = L["sh_down"] @ (silu(L["sh_gate"] @ hf) * (L["sh_up"] @ hf))
            x = x + routed + shared
            if record is not None:
                record.setdefault("hidden_l2", []).append(float(np.linalg.norm(x)))
                record.setdefault("routed_l2", {})[str(li)] = float(np.linalg.norm(routed))
        return self.out @ rms_norm(x, self.out_norm, self.eps)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("--tokens", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--forced-routes")
    ap.add_argument("--forced-index")
    ap.add_argument("--context", type=int)
    args = ap.parse_args()
    load = lambda p: json.load(open(p)) if p else {}
    model = Model(Image(args.image), args.context)
    routes, index = load(args.forced_routes), load(args.forced_index)
    result = []
    for pos, tok in enumerate(int(t) for t in args.tokens.split(",")):
        record = dict(route={}, index={})
        logits = model.step(tok, pos, routes, index, record)
        result.append(dict(position=pos, token=tok, logits=[float(v) for v in logits],
                           route=record["route"], index=record["index"]))
    with open(args.out, "w") as f:
        json.dump(dict(steps=result), f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
