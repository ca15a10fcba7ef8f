#!/usr/bin/python3
"""Model fingerprints computed from the documented message, independently of the engine.

Usage: fingerprint_reference.py FILE...   prints one 64-digit hex fingerprint per file.
Reads the GGUF metadata itself; tensor descriptions and data are not needed.
"""
import hashlib
import os
import struct
import sys

SCALARS = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?",
           10: "<Q", 11: "<q", 12: "<d"}
STRING, ARRAY = 8, 9
U32_KINDS = (0, 2, 4)  # uint8, uint16 and uint32 all read as a u32
PREFIXES = ("parvelin", "turnal", "vebrik")


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def unpack(self, fmt):
        (value,) = struct.unpack_from(fmt, self.data, self.pos)
        self.pos += struct.calcsize(fmt)
        return value

    def bytes_(self):
        n = self.unpack("<Q")
        value = self.data[self.pos:self.pos + n]
        self.pos += n
        return value

    def value(self, kind):
        if kind in SCALARS:
            return self.unpack(SCALARS[kind])
        if kind == STRING:
            return self.bytes_()
        if kind == ARRAY:
            elem, count = self.unpack("<I"), self.unpack("<Q")
            return (elem, [self.value(elem) for _ in range(count)])
        raise ValueError("unknown metadata type %d" % kind)


def metadata(data):
    assert data[:4] == b"GGUF", data[:4]
    r = Reader(data)
    r.pos = 4
    version = r.unpack("<I")
    r.unpack("<q")  # tensor count
    kv_count = r.unpack("<q")
    meta = {}
    for _ in range(kv_count):
        key = r.bytes_().decode()
        kind = r.unpack("<I")
        meta[key] = (kind, r.value(kind))
    return version, meta


def product(meta, key):
    for prefix in PREFIXES:
        if prefix + "." + key in meta:
            return meta[prefix + "." + key]
    return None


def with_length(b):
    return struct.pack("<Q", len(b)) + b


def fingerprint(path):
    with open(path, "rb") as f:
        version, meta = metadata(f.read())
    kind, arch = meta["general.architecture"]
    assert kind == STRING
    quant = product(meta, "expert_store.quant_profile")
    quant = quant[1] if quant and quant[0] == STRING else b""
    pack = product(meta, "pack.version")
    pack = pack[1] if pack and pack[0] in U32_KINDS else 0
    msg = b"parvelin-model-fingerprint-v1" + b"\0" + struct.pack("<I", version)
    msg += struct.pack("<Q", os.stat(path).st_size)
    msg += with_length(arch) + with_length(quant) + struct.pack("<I", pack)
    tokens = meta.get("tokenizer.ggml.tokens")
    if tokens and tokens[0] == ARRAY and tokens[1][0] == STRING:
        msg += struct.pack("<Q", len(tokens[1][1]))
        msg += b"".join(with_length(t) for t in tokens[1][1])
    return hashlib.sha256(msg).hexdigest()


if __name__ == "__main__":
    for p in sys.argv[1:]:
        print(fingerprint(p))
