// Drives a running server with the official OpenAI client: lists the models, asks for one
// completion and streams another with usage, then prints what it saw as one JSON line.
// Usage: node openai_client.mjs <base URL> <API key>
import OpenAI from "openai";

const [baseURL, apiKey] = process.argv.slice(2);
// Sanitized test builds run many times slower; the tests' own limits grow by the same factor.
const timeScale = Math.max(1, Number.parseInt(process.env.PARVELIN_TEST_TIME_SCALE ?? "1", 10) || 1);
const client = new OpenAI({ baseURL, apiKey, maxRetries: 0, timeout: 20000 * timeScale });

const models = [];
for await (const model of client.models.list()) models.push(model.id);

const messages = [{ role: "user", content: "Say something." }];
const completion = await client.chat.completions.create({
  model: models[0],
  messages,
  max_completion_tokens: 5,
});

const stream = await client.chat.completions.create({
  model: models[0],
  messages,
  max_completion_tokens: 6,
  stream: true,
  stream_options: { include_usage: true },
});
let streamed = "";
let finish = null;
let usage = null;
for await (const chunk of stream) {
  for (const choice of chunk.choices) {
    streamed += choice.delta?.content ?? "";
    finish = choice.finish_reason ?? finish;
  }
  if (chunk.usage) usage = chunk.usage;
}

console.log(
  JSON.stringify({
    models,
    id: completion.id,
    content: completion.choices[0].message.content,
    finish_reason: completion.choices[0].finish_reason,
    streamed,
    stream_finish_reason: finish,
    stream_usage: usage,
  }),
);
