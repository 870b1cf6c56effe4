// Encodes and decodes every line of a corpus with the reference tokenizer.
// Usage: node reference.mjs <tokenizer.json> <corpus.jsonl>; each corpus line is a JSON string.
// Prints one JSON object per corpus line: {"with": ids, "without": ids, "decoded": text}.
import { readFileSync } from "node:fs";
import { Tokenizer } from "@huggingface/tokenizers";

const [definitionPath, corpusPath] = process.argv.slice(2);
const tokenizer = new Tokenizer(JSON.parse(readFileSync(definitionPath, "utf8")), {});
const lines = readFileSync(corpusPath, "utf8").split("\n").filter((l) => l.length > 0);
for (const line of lines) {
  const text = JSON.parse(line);
  const withSpecial = tokenizer.encode(text, { add_special_tokens: true }).ids;
  const without = tokenizer.encode(text, { add_special_tokens: false }).ids;
  const decoded = tokenizer.decode(withSpecial, { skip_special_tokens: true, clean_up_tokenization_spaces: false });
  process.stdout.write(JSON.stringify({ with: withSpecial, without, decoded }) + "\n");
}
