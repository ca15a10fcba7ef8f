#!/usr/bin/python3
"""Writes a few small valid model files as a starting corpus for the model-file fuzz target."""
import os
import struct
import sys


def s(text):
    return struct.pack("<Q", len(text)) + text


def kv(key, wire, payload):
    return s(key) + struct.pack("<I", wire) + payload


def gguf(kvs, tensors, tail=b"", align=32):
    head = b"GGUF" + struct.pack("<Iqq", 3, len(tensors), len(kvs)) + b"".join(kvs)
    data = b""
    for name, dims, dtype, nbytes in tensors:
        head += s(name) + struct.pack("<I", len(dims)) + b"".join(struct.pack("<q", d) for d in dims)
        head += struct.pack("<IQ", dtype, len(data))
        data += bytes(nbytes) + bytes((-nbytes) % align)
    head += bytes((-len(head)) % align)
    return head + data + tail


def store_image(version, flags, qtype):
    kvs = [kv(b"general.architecture", 8, s(b"qwen35moe")),
           kv(b"parvelin.pack.version", 4, struct.pack("<I", 1)),
           kv(b"parvelin.expert_store.offset", 10, struct.pack("<Q", 0))]
    tensors = [(b"w", [32], 8, 34)]
    base = len(gguf(kvs, tensors))
    kvs[-1] = kv(b"parvelin.expert_store.offset", 10, struct.pack("<Q", base))
    index_end = base + 64 + 2 * 64
    header = b"DORV" + struct.pack("<IIII", version, 2, 4, qtype) + bytes(28) + struct.pack("<Q", 32) + bytes(8)
    rows = b""
    for i in range(2):
        rows += struct.pack("<IIQQQQQIIII", i, 4, index_end + i * 128, 0, 1, 2, 3, qtype, qtype, qtype, flags)
    return gguf(kvs, tensors, header + rows + bytes(256))


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    seeds = {
        "all_kinds": gguf([kv(b"u8", 0, b"\x05"), kv(b"i16", 3, b"\xff\xff"), kv(b"f32", 6, struct.pack("<f", 1.5)),
                           kv(b"str", 8, s(b"hello")), kv(b"f64", 12, bytes(8)),
                           kv(b"tok", 9, struct.pack("<IQ", 8, 2) + s(b"a") + s(b"bc")),
                           kv(b"ids", 9, struct.pack("<IQ", 5, 2) + struct.pack("<ii", 1, -1)),
                           kv(b"general.alignment", 4, struct.pack("<I", 32))],
                          [(b"a", [256], 12, 144), (b"b", [4, 8], 0, 128)]),
        # Arrays of arrays (one empty), integer arrays of other kinds, the alignment as a u64.
        "other_forms": gguf([kv(b"nested", 9, struct.pack("<IQ", 9, 2) + struct.pack("<IQii", 5, 2, 1, 2)
                                + struct.pack("<IQ", 8, 1) + s(b"x")),
                             kv(b"empty_nested", 9, struct.pack("<IQ", 9, 0)),
                             kv(b"u16s", 9, struct.pack("<IQHHHH", 2, 4, 0, 0, 4, 128)),
                             kv(b"i64s", 9, struct.pack("<IQq", 11, 1, -1)),
                             kv(b"general.alignment", 10, struct.pack("<Q", 64))],
                            [(b"a", [32], 8, 34)], align=64),
        "store_v4": store_image(4, 1, 101),
        "store_v3": store_image(3, 0, 10),
    }
    for name, data in seeds.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
