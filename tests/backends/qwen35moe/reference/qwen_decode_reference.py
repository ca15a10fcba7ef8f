#!/usr/bin/python3
"""Independent float64 reference of Qwen3.5-MoE decode steps, read from a model image's bytes.

Written from the published model definitions (hybrid gated DeltaNet / gated full attention,
softmax top-k mixture of experts with a gated shared expert) and the image formats (GGUF, the
embedded "DORV" expert store, the 4-bit ROCmFP4 formats and their tile16 expert layout). It has
its own readers and decoders for all of them and uses nothing of the engine.

Usage:
  qwen_decode_reference.py decode IMAGE TOKENS ROUTES OUT_DIR
      TOKENS: int32 little-endian, the token fed at each position 0 .. n-1.
      ROUTES: int32 [n][layers][k] expert ids to use (teacher-forced routing), or "-" to route
      by the reference's own top-k.
      Writes to OUT_DIR:
        norms.f64    [n][layers]  L2 norm of the residual stream after each layer
        logits.f64   [n][vocab]
        margins.f64  [n][layers]  probability gap between the k-th and (k+1)-th expert of the
                                  reference's own ranking
        agree.i32    [n][layers]  1 when the used ids are the reference's own top-k set
        step_seconds.txt          mean wall time of one decode step (weights already decoded)
  qwen_decode_reference.py dump IMAGE NAME OUT
      Writes the decoded values of a tensor, or of routed expert part "expert.L.E.gate|up|down",
      as float64 row-major to OUT.
"""
import struct
import sys
import time

import numpy as np

EPS = 1e-6
ROPE_BASE = 10000000.0
F16_TYPE, ROCMFP4_TYPE, ROCMFP4_FAST_TYPE = 1, 100, 101


# ---- GGUF ------------------------------------------------------------------------------------

class Reader:
    def __init__(self, data, pos=0):
        self.data, self.pos = data, pos

    def take(self, fmt):
        values = struct.unpack_from("<" + fmt, self.data, self.pos)
        self.pos += struct.calcsize("<" + fmt)
        return values[0] if len(values) == 1 else values

    def string(self):
        n = self.take("Q")
        text = bytes(self.data[self.pos:self.pos + n]).decode("utf-8")
        self.pos += n
        return text


SCALARS = {0: "B", 1: "b", 2: "H", 3: "h", 4: "I", 5: "i", 6: "f", 7: "?", 10: "Q", 11: "q", 12: "d"}


def read_value(r, kind):
    if kind in SCALARS:
        return r.take(SCALARS[kind])
    if kind == 8:
        return r.string()
    if kind == 9:
        inner, n = r.take("I"), r.take("Q")
        return [read_value(r, inner) for _ in range(n)]
    raise ValueError("unknown GGUF value kind %d" % kind)


class Gguf:
    def __init__(self, path):
        self.data = np.memmap(path, dtype=np.uint8, mode="r")
        r = Reader(self.data)
        magic, version = r.take("I"), r.take("I")
        if magic != 0x46554747 or version not in (2, 3):
            raise ValueError("not a GGUF v2/v3 file")
        n_tensors, n_kv = r.take("q"), r.take("q")
        self.meta = {}
        for _ in range(n_kv):
            key = r.string()
            self.meta[key] = read_value(r, r.take("I"))
        self.tensors = {}
        for _ in range(n_tensors):
            name = r.string()
            dims = [r.take("Q") for _ in range(r.take("I"))]
            kind, offset = r.take("I"), r.take("Q")
            self.tensors[name] = (dims, kind, offset)
        alignment = self.meta.get("general.alignment", 32)
        self.data_start = (r.pos + alignment - 1) // alignment * alignment

    def tensor(self, name):
        """Values of a tensor as float64, shaped [rows][row length] (or 1-D)."""
        dims, kind, offset = self.tensors[name]
        count = int(np.prod(dims))
        start = self.data_start + offset
        if kind == F16_TYPE:
            raw = np.frombuffer(self.data, dtype="<f2", count=count, offset=start)
            values = raw.astype(np.float64)
        elif kind in (ROCMFP4_TYPE, ROCMFP4_FAST_TYPE):
            block = 18 if kind == ROCMFP4_TYPE else 17
            nbytes = count // 32 * block
            values = decode_fp4_rows(self.data[start:start + nbytes], kind == ROCMFP4_FAST_TYPE)
        else:
            raise ValueError("tensor %s has unsupported type %d" % (name, kind))
        return values.reshape(dims[::-1]) if len(dims) > 1 else values


# ---- ROCmFP4 ---------------------------------------------------------------------------------
# A block holds 32 values: bytes 0..15 carry value j in the low nibble and value j + 16 in the
# high nibble; a code is a sign bit (8) and a magnitude index into 0, 1, 2, 3, 4, 6, 8, 10. The
# FAST form has one scale byte (16) for the block, the plain form one per half (16 and 17). A
# scale byte is an unsigned float with 4 exponent and 3 mantissa bits, bias 8: m / 1024 when the
# exponent is 0, else 2^(e - 8) (1 + m / 8); bytes above 126 mean 0.

MAGNITUDES = np.array([0, 1, 2, 3, 4, 6, 8, 10], dtype=np.float64)


def scale_table():
    table = np.zeros(256, dtype=np.float64)
    for s in range(127):
        e, m = s >> 3, s & 7
        table[s] = m / 1024.0 if e == 0 else 2.0 ** (e - 8) * (1.0 + m / 8.0)
    return table


SCALES = scale_table()


def decode_fp4_blocks(blocks, fast):
    """blocks: uint8 [n][17 or 18] -> float64 [n][32]."""
    codes = blocks[:, :16].astype(np.int64)
    nibbles = np.concatenate([codes & 0xF, codes >> 4], axis=1)
    values = MAGNITUDES[nibbles & 7] * np.where(nibbles & 8, -1.0, 1.0)
    if fast:
        return values * SCALES[blocks[:, 16]][:, None]
    scales = np.repeat(SCALES[blocks[:, 16:18]], 16, axis=1)
    return values * scales


def decode_fp4_rows(raw, fast):
    block = 17 if fast else 18
    return decode_fp4_blocks(np.asarray(raw).reshape(-1, block), fast).reshape(-1)


def decode_tile16(raw, rows, cols, fast):
    """A tile16 matrix: tiles of 16 rows by one block column, row groups first, then block
    columns, the tile's 16 blocks in row order."""
    block = 17 if fast else 18
    per_row = cols // 32
    blocks = np.asarray(raw).reshape(rows // 16, per_row, 16, block)
    blocks = blocks.transpose(0, 2, 1, 3).reshape(-1, block)
    return decode_fp4_blocks(blocks, fast).reshape(rows, cols)


# ---- Expert store ----------------------------------------------------------------------------

class ExpertStore:
    def __init__(self, gguf):
        offset = gguf.meta["parvelin.expert_store.offset"]
        d = gguf.data
        magic, version, rows, experts = struct.unpack_from("<4I", d, offset)
        if magic != 0x56524F44 or version != 4:
            raise ValueError("unexpected expert store header")
        self.default_stride = struct.unpack_from("<Q", d, offset + 48)[0]
        self.rows = {}
        for i in range(rows):
            at = offset + 64 + 64 * i
            layer, n, data_offset, stride, gate, up, down = struct.unpack_from("<IIQQQQQ", d, at)
            flags = struct.unpack_from("<I", d, at + 60)[0]
            if flags != 1:
                raise ValueError("expert row %d is not ROCmFP4 tile16" % i)
            self.rows[layer] = (data_offset, stride or self.default_stride, gate, up, down)
        self.data = d

    def matrices(self, layer, expert, hidden, width):
        """gate [hidden][width], up [hidden][width], down [width][hidden]."""
        data_offset, stride, gate_bytes, up_bytes, down_bytes = self.rows[layer]
        at = data_offset + expert * stride
        gate = decode_tile16(self.data[at:at + gate_bytes], hidden, width, True)
        at += gate_bytes
        up = decode_tile16(self.data[at:at + up_bytes], hidden, width, True)
        at += up_bytes
        down = decode_tile16(self.data[at:at + down_bytes], width, hidden, True)
        return gate, up, down


# ---- Model -----------------------------------------------------------------------------------

def rms_norm(x, weight):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + EPS) * weight


def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def softplus(x):
    return np.log1p(np.exp(x))


def l2_normalise(x):
    return x / np.sqrt(np.sum(x * x, axis=-1, keepdims=True) + EPS)


def rotate_half_split(x, position, dims):
    """Rotary embedding on the first `dims` values of each row, value i paired with i + dims/2."""
    half = dims // 2
    inverse = ROPE_BASE ** (-np.arange(half, dtype=np.float64) * 2.0 / dims)
    angle = position * inverse
    cos, sin = np.cos(angle), np.sin(angle)
    out = x.copy()
    a, b = x[..., :half], x[..., half:dims]
    out[..., :half] = a * cos - b * sin
    out[..., half:dims] = b * cos + a * sin
    return out


class Model:
    def __init__(self, path):
        g = Gguf(path)
        m = g.meta
        self.layers = m["qwen35moe.block_count"]
        self.hidden = m["qwen35moe.embedding_length"]
        self.vocab = m["qwen35moe.vocab_size"]
        self.heads = m["qwen35moe.attention.head_count"]
        self.kv_heads = m["qwen35moe.attention.head_count_kv"]
        self.head_dim = m["qwen35moe.attention.key_length"]
        self.experts = m["qwen35moe.expert_count"]
        self.top_k = m["qwen35moe.expert_used_count"]
        self.expert_width = m["qwen35moe.expert_feed_forward_length"]
        self.interval = m["qwen35moe.full_attention_interval"]
        self.rope_dims = m["qwen35moe.rope.dimension_count"]
        self.conv_kernel = m["qwen35moe.ssm.conv_kernel"]
        self.value_width = m["qwen35moe.ssm.inner_size"]
        self.state = m["qwen35moe.ssm.state_size"]
        self.value_heads = m["qwen35moe.ssm.time_step_rank"]
        self.key_heads = m["qwen35moe.ssm.group_count"]
        self.g = g
        self.store = ExpertStore(g)
        self.w = {name: g.tensor(name) for name in g.tensors}
        self.expert_weights = [
            [self.store.matrices(l, e, self.expert_width, self.hidden) for e in range(self.experts)]
            for l in range(self.layers)]

    def is_full_attention(self, layer):
        return (layer + 1) % self.interval == 0

    def fresh_state(self):
        state = []
        channels = 2 * self.key_heads * self.state + self.value_width
        for l in range(self.layers):
            if self.is_full_attention(l):
                state.append({"keys": [], "values": []})
            else:
                state.append({"conv": np.zeros((channels, self.conv_kernel)),
                              "delta": np.zeros((self.value_heads, self.state, self.state))})
        return state

    def deltanet(self, p, x, st):
        """Gated DeltaNet token mixer for one token."""
        w = self.w
        qkv = w[p + "attn_qkv.weight"] @ x
        # Causal depthwise convolution: the window holds the last inputs, oldest first.
        st["conv"] = np.concatenate([st["conv"][:, 1:], qkv[:, None]], axis=1)
        mixed = silu(np.sum(st["conv"] * w[p + "ssm_conv1d.weight"], axis=1))
        kd = self.key_heads * self.state
        q = l2_normalise(mixed[:kd].reshape(self.key_heads, self.state))
        k = l2_normalise(mixed[kd:2 * kd].reshape(self.key_heads, self.state))
        v = mixed[2 * kd:].reshape(self.value_heads, self.state)
        q = q / np.sqrt(self.state)
        z = (w[p + "attn_gate.weight"] @ x).reshape(self.value_heads, self.state)
        alpha = w[p + "ssm_alpha.weight"] @ x
        beta = w[p + "ssm_beta.weight"] @ x
        # ssm_a holds -exp(A_log): the decay is exp(ssm_a softplus(alpha + dt_bias)).
        decay = np.exp(w[p + "ssm_a"] * softplus(alpha + w[p + "ssm_dt.bias"]))
        strength = sigmoid(beta)
        out = np.empty((self.value_heads, self.state))
        ratio = self.value_heads // self.key_heads
        for h in range(self.value_heads):
            kh = h // ratio
            s = st["delta"][h] * decay[h]  # [key][value]
            remembered = s.T @ k[kh]
            s = s + np.outer(k[kh], (v[h] - remembered) * strength[h])
            st["delta"][h] = s
            out[h] = s.T @ q[kh]
        gated = rms_norm(out, w[p + "ssm_norm.weight"]) * silu(z)
        return w[p + "ssm_out.weight"] @ gated.reshape(-1)

    def attention(self, p, x, position, st):
        """Gated full attention with grouped key/value heads for one token."""
        w, d = self.w, self.head_dim
        qg = (w[p + "attn_q.weight"] @ x).reshape(self.heads, 2 * d)
        q, gate = qg[:, :d], qg[:, d:]
        k = (w[p + "attn_k.weight"] @ x).reshape(self.kv_heads, d)
        v = (w[p + "attn_v.weight"] @ x).reshape(self.kv_heads, d)
        q = rotate_half_split(rms_norm(q, w[p + "attn_q_norm.weight"]), position, self.rope_dims)
        k = rotate_half_split(rms_norm(k, w[p + "attn_k_norm.weight"]), position, self.rope_dims)
        st["keys"].append(k)
        st["values"].append(v)
        keys = np.stack(st["keys"])  # [n][kv heads][d]
        values = np.stack(st["values"])
        out = np.empty((self.heads, d))
        group = self.heads // self.kv_heads
        for h in range(self.heads):
            scores = keys[:, h // group, :] @ q[h] / np.sqrt(d)
            weights = np.exp(scores - scores.max())
            weights /= weights.sum()
            out[h] = weights @ values[:, h // group, :]
        gated = out * sigmoid(gate)
        return w[p + "attn_output.weight"] @ gated.reshape(-1)

    def moe(self, layer, p, x, forced):
        w = self.w
        logits = w[p + "ffn_gate_inp.weight"] @ x
        probs = np.exp(logits - logits.max())
        probs /= probs.sum()
        order = np.argsort(-probs, kind="stable")
        own = order[:self.top_k]
        margin = probs[order[self.top_k - 1]] - probs[order[self.top_k]]
        ids = own if forced is None else np.asarray(forced)
        agree = set(int(i) for i in ids) == set(int(i) for i in own)
        weights = probs[ids] / probs[ids].sum()
        routed = np.zeros(self.hidden)
        for e, weight in zip(ids, weights):
            gate, up, down = self.expert_weights[layer][int(e)]
            routed += weight * (down @ (silu(gate @ x) * (up @ x)))
        shared = w[p + "ffn_down_shexp.weight"] @ (
            silu(w[p + "ffn_gate_shexp.weight"] @ x) * (w[p + "ffn_up_shexp.weight"] @ x))
        shared *= sigmoid(float(w[p + "ffn_gate_inp_shexp.weight"].reshape(-1) @ x))
        return routed + shared, margin, agree

    def step(self, token, position, state, routes):
        w = self.w
        x = w["token_embd.weight"][token].copy()
        norms, margins, agree = [], [], []
        for l in range(self.layers):
            p = "blk.%d." % l
            h = rms_norm(x, w[p + "attn_norm.weight"])
            if self.is_full_attention(l):
                x = x + self.attention(p, h, position, state[l])
            else:
                x = x + self.deltanet(p, h, state[l])
            h = rms_norm(x, w[p + "post_attention_norm.weight"])
            out, margin, same = self.moe(l, p, h, None if routes is None else routes[l])
            x = x + out
            norms.append(np.linalg.norm(x))
            margins.append(margin)
            agree.append(1 if same else 0)
        logits = w["output.weight"] @ rms_norm(x, w["output_norm.weight"])
        return norms, logits, margins, agree


def decode(image, tokens_path, routes_path, out_dir):
    model = Model(image)
    tokens = np.fromfile(tokens_path, dtype="<i4")
    n = len(tokens)
    routes = None
    if routes_path != "-":
        routes = np.fromfile(routes_path, dtype="<i4").reshape(n, model.layers, model.top_k)
    state = model.fresh_state()
    norms, logits, margins, agree = [], [], [], []
    start = time.perf_counter()
    for position, token in enumerate(tokens):
        a, b, c, d = model.step(int(token), position, state,
                                None if routes is None else routes[position])
        norms.append(a)
        logits.append(b)
        margins.append(c)
        agree.append(d)
    seconds = (time.perf_counter() - start) / max(n, 1)
    np.asarray(norms, dtype="<f8").tofile(out_dir + "/norms.f64")
    np.asarray(logits, dtype="<f8").tofile(out_dir + "/logits.f64")
    np.asarray(margins, dtype="<f8").tofile(out_dir + "/margins.f64")
    np.asarray(agree, dtype="<i4").tofile(out_dir + "/agree.i32")
    with open(out_dir + "/step_seconds.txt", "w") as f:
        f.write("%.9f\n" % seconds)


def dump(image, name, out):
    g = Gguf(image)
    if name.startswith("expert."):
        _, layer, expert, part = name.split(".")
        m = g.meta
        mats = ExpertStore(g).matrices(int(layer), int(expert),
                                       m["qwen35moe.expert_feed_forward_length"],
                                       m["qwen35moe.embedding_length"])
        values = mats[["gate", "up", "down"].index(part)]
    else:
        values = g.tensor(name)
    np.asarray(values, dtype="<f8").reshape(-1).tofile(out)


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "decode":
        decode(*sys.argv[2:6])
    elif len(sys.argv) == 5 and sys.argv[1] == "dump":
        dump(*sys.argv[2:5])
    else:
        sys.stderr.write(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()
