// The page in headless Chromium: served from the wasm build's page/ folder, it
// plays the built-in song and then a MIDI file chosen in its file field
// through its audio worklet with a fixed seed, and reports the hash of every
// second played; the first seconds must be the native render's
// (pelodrine-wasm-fixtures' cases.json).
//   node --experimental-websocket page_test.mjs PAGE_DIR FIXTURES_DIR
// Chromium is the one on PATH, or PELODRINE_CHROMIUM.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';

const [pageDir, fixtures] = process.argv.slice(2);
const SECONDS = 3;
const TIMEOUT_MS = 90000;
const types = { '.html': 'text/html', '.mjs': 'text/javascript', '.wasm': 'application/wasm' };

const server = createServer((req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
  try {
    const body = readFileSync(join(pageDir, path === '/' ? 'index.html' : path));
    res.writeHead(200, { 'content-type': types[extname(path)] ?? 'application/octet-stream' });
    res.end(body);
  } catch {
    res.writeHead(404);
    res.end();
  }
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const url = `http://127.0.0.1:${server.address().port}/index.html?check=${SECONDS}`;

const profile = mkdtempSync(join(tmpdir(), 'pelodrine-page-'));
const flags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`, '--remote-debugging-port=0',
  '--autoplay-policy=no-user-gesture-required', 'about:blank'];
// Chromium refuses to start as root with its sandbox on.
if (process.getuid?.() === 0) flags.unshift('--no-sandbox');
// In a process group of its own, so that its helper processes stop with it.
const browser = spawn(process.env.PELODRINE_CHROMIUM || 'chromium', flags,
  { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
const stopBrowser = () => {
  try {
    process.kill(-browser.pid, 'SIGTERM');
  } catch {}  // already gone
};
const browserGone = () => {
  try {
    process.kill(-browser.pid, 0);
    return false;
  } catch {
    return true;
  }
};
// Stopped from outside (a test timeout), the test still stops its browser.
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => {
    stopBrowser();
    process.exit(1);
  });
}

let log = '';
let exitCode = 1;
try {
  const endpoint = await new Promise((resolve, reject) => {
    browser.on('error', reject);
    browser.on('exit', (code) => reject(new Error(`chromium exited (${code}): ${log}`)));
    browser.stderr.on('data', (d) => {
      log += d;
      const m = /DevTools listening on (ws:\S+)/.exec(log);
      if (m) resolve(m[1]);
    });
  });
  const ws = new WebSocket(endpoint);
  await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = () => reject(new Error('no DevTools connection')); });
  let next = 1;
  const waiting = new Map();
  ws.onmessage = (e) => {
    const m = JSON.parse(e.data);
    if (m.method === 'Runtime.consoleAPICalled') console.log(`page: ${m.params.args.map((a) => a.value ?? a.description).join(' ')}`);
    if (m.method === 'Runtime.exceptionThrown') console.log(`page: ${m.params.exceptionDetails.exception?.description ?? m.params.exceptionDetails.text}`);
    if (m.id && waiting.has(m.id)) {
      waiting.get(m.id)(m);
      waiting.delete(m.id);
    }
  };
  const send = (method, params = {}, sessionId = undefined) => new Promise((resolve, reject) => {
    const id = next++;
    waiting.set(id, (m) => (m.error ? reject(new Error(`${method}: ${m.error.message}`)) : resolve(m.result)));
    ws.send(JSON.stringify({ id, method, params, sessionId }));
  });

  // Attached before the page loads, so that its messages and errors show.
  const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
  await send('Runtime.enable', {}, sessionId);
  await send('Page.navigate', { url }, sessionId);
  const read = async (expression) => (await send('Runtime.evaluate', { expression, returnByValue: true }, sessionId)).result.value;

  // The hashes the worklet reports for the song playing now.
  const report = async () => {
    const deadline = Date.now() + TIMEOUT_MS;
    let reported = '';
    while (!reported && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 250));
      reported = await read("document.body?.dataset.check ?? ''");
      const state = await read("document.body?.dataset.state ?? ''");
      if (state === 'error') throw new Error(`the page says: ${await read("document.querySelector('#status').textContent")}`);
    }
    assert.ok(reported, `no report within ${TIMEOUT_MS / 1000} s; the page says: ${await read("document.querySelector('#status').textContent")}`);
    await read('delete document.body.dataset.check');
    return JSON.parse(reported);
  };
  const { cases } = JSON.parse(readFileSync(join(fixtures, 'cases.json'), 'utf8'));
  const native = (name) => {
    const c = cases.find((x) => x.name === name);
    assert.equal(c.seed, 1, `the page plays with seed 1, ${name} was rendered with ${c.seed}`);
    return c.hashes.slice(0, SECONDS);
  };

  assert.deepEqual(await report(), native('builtin'), 'the built-in song');
  console.log(`ok   the page plays the built-in song in Chromium as the native render, ${SECONDS} s`);

  // A MIDI file chosen in the page is compiled by the module in the worklet.
  const { root } = await send('DOM.getDocument', {}, sessionId);
  const { nodeId } = await send('DOM.querySelector', { nodeId: root.nodeId, selector: '#file' }, sessionId);
  await send('DOM.setFileInputFiles', { nodeId, files: [resolve(fixtures, 'lanternfall_gm.mid')] }, sessionId);
  assert.deepEqual(await report(), native('lanternfall_gm'), 'the MIDI file');
  console.log(`ok   a MIDI file chosen in the page compiles and plays as the native render, ${SECONDS} s`);
  exitCode = 0;
  ws.close();
} catch (e) {
  console.log(`FAIL the page in Chromium: ${e.message}`);
} finally {
  stopBrowser();
  for (let i = 0; i < 100 && !browserGone(); i++) await new Promise((r) => setTimeout(r, 100));
  server.close();
  rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
}
process.exit(exitCode);
