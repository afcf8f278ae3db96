// Headless Chromium for the page's tests, driven through the DevTools protocol:
// a static server for a folder on 127.0.0.1 (a port of its own), a browser
// with a private profile folder on debugging port 0, in a process group of its
// own so that its helpers stop with it, and one page session to drive.
// Chromium is the one on PATH, or PELODRINE_CHROMIUM.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';

const types = {
  '.html': 'text/html', '.mjs': 'text/javascript', '.js': 'text/javascript', '.css': 'text/css',
  '.wasm': 'application/wasm', '.svg': 'image/svg+xml',
};

export async function serve(dir) {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    try {
      const body = readFileSync(join(dir, path === '/' ? 'index.html' : path));
      res.writeHead(200, { 'content-type': types[extname(path)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

// Starts the browser; stop() ends it (and its process group) and removes its profile.
export async function launch({ width = 1280, height = 900 } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'pelodrine-page-'));
  const flags = ['--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`, '--remote-debugging-port=0',
    '--autoplay-policy=no-user-gesture-required', `--window-size=${width},${height}`, 'about:blank'];
  // Chromium will not start its sandbox as root (CI runs as root), nor where user
  // namespaces are missing, which PELODRINE_CHROMIUM_NO_SANDBOX=1 then says; anyone
  // else keeps the sandbox. The browser only ever loads the page served here.
  if (process.getuid?.() === 0 || process.env.PELODRINE_CHROMIUM_NO_SANDBOX === '1') flags.unshift('--no-sandbox');
  const browser = spawn(process.env.PELODRINE_CHROMIUM || 'chromium', flags,
    { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  const gone = () => {
    try {
      process.kill(-browser.pid, 0);
      return false;
    } catch {
      return true;
    }
  };
  let stopped = false;
  const stop = async () => {
    if (stopped) return;
    stopped = true;
    try {
      process.kill(-browser.pid, 'SIGTERM');
    } catch {}  // already gone
    for (let i = 0; i < 100 && !gone(); i++) await new Promise((r) => setTimeout(r, 100));
    rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  };
  // Stopped from outside (a test timeout), the test still stops its browser.
  for (const signal of ['SIGTERM', 'SIGINT']) {
    process.on(signal, () => {
      try {
        process.kill(-browser.pid, 'SIGTERM');
      } catch {}
      process.exit(1);
    });
  }
  let log = '';
  const endpoint = await new Promise((resolve, reject) => {
    browser.on('error', reject);
    browser.on('exit', (code) => reject(new Error(`chromium exited (${code}): ${log}`)));
    browser.stderr.on('data', (d) => {
      log += d;
      const m = /DevTools listening on (ws:\S+)/.exec(log);
      if (m) resolve(m[1]);
    });
  }).catch(async (e) => {
    await stop();
    throw e;
  });

  const ws = new WebSocket(endpoint);
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = () => reject(new Error('no DevTools connection'));
  });
  let next = 1;
  const waiting = new Map();
  const listeners = [];
  ws.onmessage = (e) => {
    const m = JSON.parse(e.data);
    if (m.method) for (const f of listeners) f(m);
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

  // A tab attached before it loads url, so that the page's messages and errors show.
  const open = async (url) => {
    const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
    const page = (method, params) => send(method, params, sessionId);
    listeners.push((m) => {
      if (m.sessionId !== sessionId) return;
      if (m.method === 'Runtime.consoleAPICalled') {
        console.log(`page: ${m.params.args.map((a) => a.value ?? a.description).join(' ')}`);
      }
      if (m.method === 'Runtime.exceptionThrown') {
        console.log(`page: ${m.params.exceptionDetails.exception?.description ?? m.params.exceptionDetails.text}`);
      }
    });
    await page('Runtime.enable');
    await page('Page.enable');
    await page('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false });
    await page('Page.navigate', { url });
    // The value of a page expression (awaited when it is a promise).
    const evaluate = async (expression) => {
      const r = await page('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
      if (r.exceptionDetails) throw new Error(`${expression}: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
      return r.result.value;
    };
    // Waits until expression is truthy in the page and returns its value.
    const until = async (expression, what, timeoutMs = 60000) => {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const value = await evaluate(expression).catch(() => undefined);
        if (value) return value;
        if (Date.now() > deadline) throw new Error(`${what}: not within ${timeoutMs / 1000} s`);
        await new Promise((r) => setTimeout(r, 100));
      }
    };
    // A real mouse press in an element (low in it, where a white key is
    // not under a black one); the promise gives the call that releases it.
    const press = async (selector) => {
      const box = await evaluate(`(() => { const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
        return { x: r.x + r.width / 2, y: r.y + r.height * 0.75 }; })()`);
      // Pressed where it is: scrolled into view first, which moves the page.
      if (box.y < 0 || box.y > height) {
        await evaluate(`document.querySelector(${JSON.stringify(selector)}).scrollIntoView({ block: 'center' })`);
        return press(selector);
      }
      await page('Input.dispatchMouseEvent', { type: 'mouseMoved', x: box.x, y: box.y });
      await page('Input.dispatchMouseEvent', { type: 'mousePressed', x: box.x, y: box.y, button: 'left', clickCount: 1 });
      return async () => {
        await page('Input.dispatchMouseEvent', { type: 'mouseReleased', x: box.x, y: box.y, button: 'left', clickCount: 1 });
      };
    };
    const click = async (selector) => (await press(selector))();
    const setFiles = async (selector, files) => {
      const { root } = await page('DOM.getDocument', {});
      const { nodeId } = await page('DOM.querySelector', { nodeId: root.nodeId, selector });
      await page('DOM.setFileInputFiles', { nodeId, files });
    };
    // The whole page, also what lies below the window.
    const screenshot = async () => Buffer.from((await page('Page.captureScreenshot',
      { format: 'png', captureBeyondViewport: true })).data, 'base64');
    return { page, evaluate, until, press, click, setFiles, screenshot };
  };
  return { open, send, stop, close: () => ws.close() };
}
