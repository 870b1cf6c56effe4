// Copies the built pages and adds the given scripts to each, in order, ahead of the page's own script.
// Usage: node make_pages.mjs <dist> <out> <script.js>...
import { cp, readFile, rm, writeFile } from 'node:fs/promises';
import { basename, join } from 'node:path';

const [dist, out, ...scripts] = process.argv.slice(2);
await rm(out, { recursive: true, force: true });
await cp(dist, out, { recursive: true });
for (const script of scripts) await cp(script, join(out, 'assets', basename(script)));
const tags = scripts.map((s) => `<script src="assets/${basename(s)}"></script>\n`).join('');
for (const page of ['index.html', 'hud.html', 'panel.html', 'settings.html']) {
  const file = join(out, page);
  const html = await readFile(file, 'utf8');
  const withScripts = html.replace('<script src="assets/', `${tags}<script src="assets/`);
  if (withScripts === html) throw new Error(`${page}: no page script found`);
  await writeFile(file, withScripts);
}
