// The page: loads pelodrine.wasm, starts the audio worklet that plays it and
// passes it the built-in song or a dropped MIDI file.
const status = document.querySelector('#status');
const playButton = document.querySelector('#play');
const stopButton = document.querySelector('#stop');
const drop = document.querySelector('#drop');

let context = null;
let node = null;
let ready = null;

function show(text) { status.textContent = text; }

// The audio context needs a user's gesture; the module is compiled once, here,
// and handed to the worklet. Songs are made for 44.1 kHz: the context runs
// there and the browser converts for the device.
async function start() {
  if (ready) return ready;
  ready = (async () => {
    context = new AudioContext({ sampleRate: 44100 });
    // The worklet's scope runs on the audio thread, which a suspended context
    // does not run: the module would never answer.
    const resumed = context.resume();
    const module = await WebAssembly.compileStreaming(fetch('pelodrine.wasm'));
    await context.audioWorklet.addModule('pelodrine-worklet.mjs');
    node = new AudioWorkletNode(context, 'pelodrine', {
      numberOfInputs: 0, outputChannelCount: [2], processorOptions: { module, sampleRate: context.sampleRate },
    });
    node.connect(context.destination);
    await resumed;
    await new Promise((resolve, reject) => {
      node.port.onmessage = (e) => {
        if (e.data.type === 'ready') resolve(e.data);
        else if (e.data.type === 'error') reject(new Error(e.data.message));
      };
    }).then(({ version }) => {
      document.querySelector('#version').textContent = `pelodrine ${version}`;
    });
    node.port.onmessage = (e) => {
      const m = e.data;
      if (m.type === 'checked') document.body.dataset.check = JSON.stringify(m.hashes);
      if (m.type === 'checked' || m.type === 'position') return;
      if (m.type === 'error') show(`Cannot play: ${m.message}`);
      else if (m.type === 'song') show(`Playing ${m.name} (${(m.length / 44100).toFixed(0)} s)`);
      else if (m.type === 'finished') show('Finished');
      document.body.dataset.state = m.type === 'error' ? 'error' : m.type === 'song' ? 'playing' : 'stopped';
    };
  })();
  return ready;
}

// index.html?check=SECONDS: every song plays with a fixed noise seed and the
// worklet reports the hashes of its first seconds (for the test in tests/web;
// the browser must allow audio without a gesture).
const checkSeconds = Number(new URLSearchParams(location.search).get('check'));

async function play(message) {
  if (checkSeconds > 0) Object.assign(message, { seed: 1, check: checkSeconds });
  try {
    await start();
    await context.resume();
    node.port.postMessage(message, message.bytes ? [message.bytes] : []);
  } catch (e) {
    show(`Cannot play: ${e.message}`);
    document.body.dataset.state = 'error';
  }
}

playButton.addEventListener('click', () => play({ type: 'song', source: 'builtin', name: 'the built-in song' }));
stopButton.addEventListener('click', () => {
  if (node) node.port.postMessage({ type: 'stop' });
  show('Stopped');
  document.body.dataset.state = 'stopped';
});

drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
async function playFile(file) {
  if (!file) return;
  let bytes;
  try {
    bytes = await file.arrayBuffer();
  } catch (e) {
    show(`Cannot read ${file.name}: ${e.message}`);
    document.body.dataset.state = 'error';
    return;
  }
  play({ type: 'song', source: 'midi', name: file.name, bytes });
}

drop.addEventListener('drop', (e) => {
  e.preventDefault();
  drop.classList.remove('over');
  playFile(e.dataTransfer.files[0]);
});
document.querySelector('#file').addEventListener('change', (e) => playFile(e.target.files[0]));

// The check starts with the built-in song at once.
if (checkSeconds > 0) play({ type: 'song', source: 'builtin', name: 'the built-in song' });
