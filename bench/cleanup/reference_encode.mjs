// Times the reference tokenizer on a corpus: prints the mean nanoseconds of one pass over all lines.
// Usage: node reference_encode.mjs <tokenizer.json> <corpus.jsonl> <passes>
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, "../../tests/cleanup/tokref/package.json"));
const { Tokenizer } = require("@huggingface/tokenizers");

const [definitionPath, corpusPath, passesText] = process.argv.slice(2);
const tokenizer = new Tokenizer(JSON.parse(readFileSync(definitionPath, "utf8")), {});
const texts = readFileSync(corpusPath, "utf8").split("\n").filter((l) => l.length > 0).map((l) => JSON.parse(l));
const pass = () => {
  let n = 0;
  for (const t of texts) n += tokenizer.encode(t, { add_special_tokens: true }).ids.length;
  return n;
};
for (let i = 0; i < 20; i++) pass();  // warm-up for the JIT
const passes = Number(passesText);
const start = process.hrtime.bigint();
for (let i = 0; i < passes; i++) pass();
const elapsed = process.hrtime.bigint() - start;
process.stdout.write(String(Number(elapsed) / passes) + "\n");
