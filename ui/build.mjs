// Builds the four pages into one directory: <out>/{index,hud,panel,settings}.html
// plus <out>/assets/ (scripts, style sheets, fonts). Usage: node build.mjs --out DIR
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { copyFile, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const argOut = process.argv.indexOf('--out');
const out = resolve(argOut > 0 ? process.argv[argOut + 1] : join(here, 'dist'));
const assets = join(out, 'assets');

// A checkout whose dependency step has not run yet gets the locked packages the
// same way that step installs them: from the lock file, without install scripts.
if (!existsSync(join(here, 'node_modules', 'esbuild', 'package.json'))) {
  execFileSync('npm', ['ci', '--ignore-scripts', '--no-audit', '--no-fund', '--loglevel=error'], {
    cwd: here,
    stdio: 'inherit',
  });
}
const { build } = await import('esbuild');

export const PAGES = [
  { file: 'index.html', entry: 'index', title: 'velnor', bodyClass: '' },
  { file: 'hud.html', entry: 'hud', title: 'velnor HUD', bodyClass: 'hud-body' },
  { file: 'panel.html', entry: 'panel', title: 'velnor — Ask AI', bodyClass: 'panel-body' },
  { file: 'settings.html', entry: 'settings', title: 'velnor — Settings', bodyClass: 'settings-body' },
];

const FONTS = [
  ['@fontsource/jetbrains-mono/files/jetbrains-mono-latin-400-normal.woff2', 'jetbrains-mono-400.woff2'],
  ['@fontsource/jetbrains-mono/files/jetbrains-mono-cyrillic-400-normal.woff2', 'jetbrains-mono-cyrillic-400.woff2'],
  ['@fontsource/jetbrains-mono/files/jetbrains-mono-latin-500-normal.woff2', 'jetbrains-mono-500.woff2'],
  ['@fontsource/jetbrains-mono/files/jetbrains-mono-cyrillic-500-normal.woff2', 'jetbrains-mono-cyrillic-500.woff2'],
  ['@fontsource/instrument-serif/files/instrument-serif-latin-400-italic.woff2', 'instrument-serif-italic.woff2'],
];

function html({ title, bodyClass, entry }) {
  const body = bodyClass ? ` class="${bodyClass}"` : '';
  return `<!doctype html>
<html lang="en" data-dir="graphite" data-appear="dark">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>${title}</title>
<link rel="stylesheet" href="assets/base.css">
<link rel="stylesheet" href="assets/pages.css">
</head>
<body${body}>
<script src="assets/${entry}.js"></script>
</body>
</html>
`;
}

await rm(out, { recursive: true, force: true });
await mkdir(join(assets, 'fonts'), { recursive: true });

// One self-contained classic script per page: no module loading, which keeps the
// pages independent of how the shell's URI scheme treats module requests.
await build({
  entryPoints: Object.fromEntries(PAGES.map((p) => [p.entry, join(here, 'src/pages', `${p.entry}.jsx`)])),
  outdir: assets,
  bundle: true,
  format: 'iife',
  minify: true,
  target: ['es2020', 'chrome100', 'safari15'],
  jsx: 'automatic',
  jsxImportSource: 'preact',
  legalComments: 'eof',
  logLevel: 'warning',
});

for (const sheet of ['base.css', 'pages.css']) await copyFile(join(here, 'src/styles', sheet), join(assets, sheet));
for (const [from, to] of FONTS) await copyFile(join(here, 'node_modules', from), join(assets, 'fonts', to));
for (const page of PAGES) await writeFile(join(out, page.file), html(page));

// A manifest of what was built, for the shell's embedding step.
const files = ['index.html', 'hud.html', 'panel.html', 'settings.html', 'assets/base.css', 'assets/pages.css'];
for (const p of PAGES) files.push(`assets/${p.entry}.js`);
for (const [, to] of FONTS) files.push(`assets/fonts/${to}`);
await writeFile(join(out, 'files.txt'), `${files.join('\n')}\n`);
await readFile(join(assets, 'index.js')); // fails loudly when the bundle is missing
