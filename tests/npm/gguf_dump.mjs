// Prints what the independent GGUF parser reads from a local file, as JSON on standard output:
// {"version", "metadata": {key: {"type", "subType"?, "value"}}, "tensors": [{name, shape, dtype, offset}]}.
// 64-bit integers are printed as decimal strings so that no precision is lost.
import { gguf } from "@huggingface/gguf";

const path = process.argv[2];
const { metadata, typedMetadata, tensorInfos } = await gguf(path, {
  allowLocalFile: true,
  typedMetadata: true,
});

const plain = (v) =>
  typeof v === "bigint" ? v.toString() : Array.isArray(v) ? v.map(plain) : v;

const out = { version: Number(metadata.version), metadata: {}, tensors: [] };
for (const [key, entry] of Object.entries(typedMetadata)) {
  if (key === "version" || key === "tensor_count" || key === "kv_count") continue;
  out.metadata[key] = { type: entry.type, subType: entry.subType, value: plain(entry.value) };
}
for (const t of tensorInfos) {
  out.tensors.push({ name: t.name, shape: t.shape.map(plain), dtype: t.dtype, offset: plain(t.offset) });
}
process.stdout.write(JSON.stringify(out));
