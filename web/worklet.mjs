// The audio worklet: plays a song from pelodrine.wasm on the audio thread, 128
// frames a call. The page hands over the compiled module; messages from the
// page start a song ({play: 'builtin'} or {play: 'midi', bytes}) or stop it.
// process() makes no allocation of its own: the samples come through a view
// into the module's memory.
import { instantiate } from './pelodrine.mjs';

class PelodrineProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.pel = null;
    this.song = null;
    this.port.onmessage = (e) => this.receive(e.data);
    instantiate(options.processorOptions.module).then((pel) => {
      this.port.postMessage({ ready: pel.version(), midi: typeof pel.x.pel_song_from_midi === 'function' });
      this.pel = pel;
    }).catch((e) => this.port.postMessage({ error: `the module does not start: ${e.message}` }));
  }

  receive(message) {
    if (this.pel === null) return;
    try {
      if (this.song) this.song.close();
      this.song = null;
      if (message.play === 'builtin') this.song = this.pel.openSong(this.pel.builtinSongImage());
      else if (message.play === 'midi') this.song = this.pel.songFromMidi(new Uint8Array(message.bytes));
      if (this.song && message.seed !== undefined) this.song.setNoiseSeed(message.seed);
      this.check = message.checkSeconds ? { seconds: message.checkSeconds, hashes: [], h: 0x811c9dc5, frames: 0 } : null;
      if (this.song) this.port.postMessage({ playing: message.name ?? message.play, seconds: this.song.length / 44100 });
    } catch (e) {
      this.port.postMessage({ error: e.message });
    }
  }

  process(_inputs, outputs) {
    const [left, right] = outputs[0];
    if (this.song === null) return true;  // silence until a song starts
    // 128 frames a call today; a browser with larger calls gets them in parts.
    for (let at = 0; at < left.length; at += this.song.maxFrames) {
      const frames = Math.min(this.song.maxFrames, left.length - at);
      const samples = this.song.render(frames);
      for (let i = 0; i < frames; i++) {
        left[at + i] = samples[2 * i];
        right[at + i] = samples[2 * i + 1];
      }
      if (this.check) this.hash(samples);
    }
    // The song has ended and its ring-out has fallen silent.
    if (this.song.finished) {
      this.song.close();
      this.song = null;
      this.port.postMessage({ finished: true });
    }
    return true;
  }
}

// The page's self-check (index.html?check=SECONDS): FNV-1a of the float bytes
// of every second played, which the test compares with the native render's.
PelodrineProcessor.prototype.hash = function (samples) {
  const c = this.check;
  const bytes = new Uint8Array(samples.buffer, samples.byteOffset, samples.byteLength);
  for (let at = 0; at < bytes.length && this.check;) {
    // A second of stereo floats is 352,800 bytes; a 128-frame call may cross one.
    const end = Math.min(bytes.length, at + 8 * (44100 - (c.frames % 44100)));
    let h = c.h;
    for (let i = at; i < end; i++) h = Math.imul(h ^ bytes[i], 0x01000193) >>> 0;
    c.h = h;
    c.frames += (end - at) / 8;
    at = end;
    if (c.frames % 44100 !== 0) continue;
    c.hashes.push(h.toString(16).padStart(8, '0'));
    c.h = 0x811c9dc5;
    if (c.hashes.length === c.seconds) {
      this.port.postMessage({ checked: c.hashes });
      this.check = null;
    }
  }
};

registerProcessor('pelodrine', PelodrineProcessor);
