// Copies the built pages and adds the driver script to each, ahead of the page's own script.
// Usage: node make_pages.mjs <dist> <out> <driver.js>
import { cp, readFile, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';

const [dist, out, driver] = process.argv.slice(2);
await rm(out, { recursive: true, force: true });
await cp(dist, out, { recursive: true });
await cp(driver, join(out, 'assets', 'driver.js'));
for (const page of ['index.html', 'hud.html', 'panel.html', 'settings.html']) {
  const file = join(out, page);
  const html = await readFile(file, 'utf8');
  const withDriver = html.replace('<script src="assets/', '<script src="assets/driver.js"></script>\n<script src="assets/');
  if (withDriver === html) throw new Error(`${page}: no page script found`);
  await writeFile(file, withDriver);
}
