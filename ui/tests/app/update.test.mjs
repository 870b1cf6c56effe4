// The update banner in the real program: a release host on loopback answers the check at start at once,
// while a fresh start's onboarding shows. The announcement is the only one of the run; the main view
// shown after the onboarding must not have missed it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { LONG, launch } from './program.mjs';

const APP = process.env.VELNOR_UI_APP;
const services = APP && process.env.VELNOR_MODEL_DIR && process.env.DISPLAY && process.env.PULSE_SERVER;

test('an update found at start shows its banner', { skip: !services }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'velnor-ui-update-'));
  // A signing key made as a release's is; the check reads only the manifest, the key must be valid.
  const made = spawnSync('minisign', ['-G', '-W', '-f', '-p', join(root, 'key.pub'), '-s', join(root, 'key.sec')], { timeout: 20_000 });
  assert.equal(made.status, 0, 'minisign -G');
  const key = readFileSync(join(root, 'key.pub')).toString('base64');
  const manifest = JSON.stringify({
    version: '0.2.17',
    platforms: { 'linux-x86_64': { url: 'http://127.0.0.1:1/velnor', signature: Buffer.from('not checked until installing').toString('base64') } },
  });
  const server = createServer((req, res) => res.writeHead(200, { 'content-type': 'application/json' }).end(manifest));
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const app = launch(APP, root, {
    VELNOR_TEST_UPDATE_ENDPOINT: `http://127.0.0.1:${server.address().port}/releases/latest.json`,
    VELNOR_TEST_UPDATE_PUBKEY: key,
  });
  try {
    assert.equal(await app.report('index', 'announced', LONG), '0.2.17', 'heard while the onboarding showed');
    assert.equal(await app.report('index', 'update_banner', LONG), 'velnor 0.2.17 is available.');
    assert.ok(app.lines.includes('[update] available: 0.2.17'), 'announced once by the check at start');
  } finally {
    await app.stop();
    server.close();
    rmSync(root, { recursive: true, force: true });
  }
});
