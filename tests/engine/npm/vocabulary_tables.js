// The vocabulary of a published tokenizer.json as a model file holds it: token texts in id order
// (added tokens included), token types, and merges as "left right" lines.
"use strict";

function vocabularyTables(tokenizerJSON) {
  const vocab = tokenizerJSON.model.vocab;
  let size = 0;
  for (const id of Object.values(vocab)) size = Math.max(size, id + 1);
  for (const added of tokenizerJSON.added_tokens) size = Math.max(size, added.id + 1);
  const tokens = new Array(size).fill(null);
  const types = new Array(size).fill(1);
  for (const [text, id] of Object.entries(vocab)) tokens[id] = text;
  for (const added of tokenizerJSON.added_tokens) {
    tokens[added.id] = added.content;
    types[added.id] = added.special ? 3 : 4;
  }
  if (tokens.some((t) => t === null)) throw new Error("vocabulary ids are not contiguous");
  const merges = tokenizerJSON.model.merges.map((m) => (Array.isArray(m) ? m.join(" ") : m));
  return { tokens, types, merges };
}

module.exports = { vocabularyTables };
