// The audio worklet 'pelodrine': a song and the instrument of pelodrine.wasm on
// the audio thread, 128 frames a call.
//
//   await context.audioWorklet.addModule('pelodrine-worklet.mjs');
//   const node = new AudioWorkletNode(context, 'pelodrine', { numberOfInputs: 0,
//     outputChannelCount: [2], processorOptions: { module, sampleRate: context.sampleRate } });
//
// module is the compiled pelodrine.wasm (a worklet's scope cannot fetch). The
// page talks to it through node.port (docs/web.md lists the messages). The
// output is the song plus the instrument; the instrument (on the factory bank
// at the context's rate) is mixed in only once it has been sent MIDI, so that
// a song alone comes out bit for bit as the module renders it.
//
// process() allocates nothing: the samples come through views into the
// module's memory made once, and the only objects made on the audio thread
// are the messages posted a few times a second (the position) and the answers
// to the page's own messages.
import { Pelodrine, SONG_RATE } from './pelodrine.mjs';

const QUANTUM = 128;
const FNV_BASIS = 0x811c9dc5;

// A message's bytes as the library's calls take them: they view an ArrayBuffer
// or a typed array themselves; a page may also send an array of numbers.
function bytesOf(data) {
  if (data instanceof ArrayBuffer || ArrayBuffer.isView(data)) return data;
  if (Array.isArray(data)) return Uint8Array.from(data);
  throw new TypeError('bytes: an ArrayBuffer, a Uint8Array or an array of numbers expected');
}

class PelodrineProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const given = options?.processorOptions ?? {};
    this.rate = given.sampleRate ?? globalThis.sampleRate;
    this.pel = null;
    this.song = null;
    this.synth = null;
    this.playing = false;
    this.heard = false;  // the instrument has been sent MIDI
    this.finishedTold = false;
    this.sincePosition = 0;
    this.positionEvery = Math.round(this.rate / 10);
    this.check = null;
    this.broken = '';
    // What arrives while the module starts waits for it, in order.
    this.waiting = [];
    this.port.onmessage = (e) => {
      if (this.waiting !== null) this.waiting.push(e.data);
      else this.receive(e.data);
    };
    const loading = given.module ? Pelodrine.load(given.module)
      : Promise.reject(new Error('processorOptions.module, the compiled pelodrine.wasm, is missing'));
    loading.then((pel) => {
      const bank = pel.factoryBank();
      try {
        this.synth = pel.createSynth(this.rate, bank);
      } finally {
        bank.free();  // the synth holds its own reference
      }
      this.pel = pel;
      this.port.postMessage({ type: 'ready', version: pel.version });
      const waiting = this.waiting;
      this.waiting = null;
      for (const m of waiting) this.receive(m);
    }).catch((e) => {
      this.broken = `the module does not start: ${e.message}`;
      this.port.postMessage({ type: 'error', message: this.broken });
      const waiting = this.waiting;
      this.waiting = null;
      for (const m of waiting) this.receive(m);
    });
  }

  receive(m) {
    if (this.pel === null) {
      this.port.postMessage({ type: 'error', message: this.broken, request: m?.type });
      return;
    }
    try {
      this.take(m ?? {});
    } catch (e) {
      const answer = { type: 'error', message: e.message, request: m?.type };
      if (e.line !== undefined) Object.assign(answer, { line: e.line, file: e.file });
      if (e.warnings) answer.warnings = [...e.warnings];
      this.port.postMessage(answer);
    }
  }

  take(m) {
    const pel = this.pel;
    switch (m.type) {
      case 'song': {
        if (this.rate !== SONG_RATE) {
          throw new Error(`songs play at 44,100 Hz; this context runs at ${this.rate} Hz`);
        }
        let song;
        if (m.source === 'builtin') song = pel.builtinSong();
        else if (m.source === 'midi') {
          song = pel.songFromMidi(bytesOf(m.bytes), { name: m.name ?? 'MIDI file', reverb: m.reverb, chorus: m.chorus });
        } else if (m.source === 'image') song = pel.openSong(bytesOf(m.bytes), { name: m.name ?? '' });
        else throw new Error(`a song from '${m.source}': builtin, midi or image`);
        try {
          if (m.seed !== undefined) song.setNoiseSeed(m.seed);
        } catch (e) {
          song.free();
          throw e;
        }
        this.song?.free();
        this.song = song;
        this.playing = m.play !== false;
        this.finishedTold = false;
        // check: the hashes from the song's first frame (a check message
        // apart may arrive a quantum or more after the song has started).
        this.check = null;
        if (m.check !== undefined) this.startCheck(m.check);
        this.port.postMessage({ type: 'song', name: m.name ?? song.name, length: song.length, warnings: [...song.warnings] });
        this.postPosition();
        return;
      }
      case 'play':
        if (!this.song) return;
        if (this.song.finished) this.song.rewind();  // played to its end: from the start again
        this.playing = true;
        this.finishedTold = false;
        this.postPosition();
        return;
      case 'pause':
        this.playing = false;
        if (this.song) this.postPosition();
        return;
      case 'stop':
        this.playing = false;
        if (!this.song) return;
        this.song.rewind();
        this.finishedTold = false;
        this.postPosition();
        return;
      case 'seek':
        if (!this.song) throw new Error('no song to seek in');
        this.song.seek(m.frame);
        this.finishedTold = false;
        this.postPosition();
        return;
      case 'midi':
        this.synth.midi(0, m.bytes instanceof ArrayBuffer ? new Uint8Array(m.bytes) : m.bytes);
        this.heard = true;
        return;
      case 'bank': {
        let bank;
        if (m.source === 'factory') bank = pel.factoryBank();
        else if (m.source === 'builtin') bank = pel.builtinBank();
        else if (m.source === 'patch') bank = pel.bankFromPatchText(String(m.text ?? ''), m.name ?? 'patch');
        else throw new Error(`a bank from '${m.source}': factory, builtin or patch`);
        try {
          this.synth.useBank(bank);
          this.port.postMessage({ type: 'bank', programs: [...bank.programNames] });
        } finally {
          bank.free();
        }
        return;
      }
      case 'param':
        this.synth.setProgramParam(m.channel, m.index, m.value);
        return;
      case 'check':
        this.startCheck(m.seconds);
        return;
      default:
        throw new Error(`unknown message '${m.type}'`);
    }
  }

  startCheck(seconds) {
    if (!(Number.isInteger(seconds) && seconds > 0)) throw new RangeError(`check ${seconds} seconds`);
    this.check = { seconds, hashes: [], h: FNV_BASIS, frames: 0 };
  }

  postPosition() {
    const song = this.song;
    const finished = song.finished;
    this.sincePosition = 0;
    this.port.postMessage({
      type: 'position', frame: song.position, playing: this.playing, ended: song.ended, finished,
      end: finished ? song.ringOutEnd : null,
    });
  }

  process(_inputs, outputs) {
    const out = outputs[0];
    const left = out[0];
    const right = out.length > 1 ? out[1] : null;
    if (this.pel === null) {
      left.fill(0);
      if (right !== null) right.fill(0);
      return true;
    }
    // 128 frames a call today; larger calls are rendered in parts.
    for (let at = 0; at < left.length; at += QUANTUM) {
      this.renderPart(left, right, at, Math.min(QUANTUM, left.length - at));
    }
    return true;
  }

  renderPart(left, right, at, frames) {
    const song = this.song;
    const playing = song !== null && this.playing;
    if (playing) {
      const s = song.render(frames);
      for (let i = 0; i < frames; i++) left[at + i] = s[2 * i];
      if (right !== null) for (let i = 0; i < frames; i++) right[at + i] = s[2 * i + 1];
      if (this.check !== null) this.hash(s, frames);
    }
    if (this.heard) {
      const sides = this.synth.renderPlanar(frames);
      const l = sides[0];
      const r = sides[1];
      if (playing) {
        for (let i = 0; i < frames; i++) left[at + i] += l[i];
        if (right !== null) for (let i = 0; i < frames; i++) right[at + i] += r[i];
      } else {
        left.set(l, at);
        if (right !== null) right.set(r, at);
      }
    } else if (!playing) {
      left.fill(0, at, at + frames);
      if (right !== null) right.fill(0, at, at + frames);
    }
    if (song === null) return;
    if (playing && !this.finishedTold && song.finished) {
      // The ring-out has fallen silent: the song pauses there.
      this.playing = false;
      this.finishedTold = true;
      this.port.postMessage({ type: 'finished' });
      this.postPosition();
    }
    this.sincePosition += frames;
    if (this.sincePosition >= this.positionEvery) this.postPosition();
  }

  // The test hook: FNV-1a 32 of the float bytes of each second of the song's
  // output, as the native renders are hashed.
  hash(samples, frames) {
    const c = this.check;
    const u8 = this.pel.u8;
    const end = samples.byteOffset + 8 * frames;
    for (let at = samples.byteOffset; at < end;) {
      const stop = Math.min(end, at + 8 * (SONG_RATE - c.frames));
      let h = c.h;
      for (let i = at; i < stop; i++) h = Math.imul(h ^ u8[i], 0x01000193) >>> 0;
      c.h = h;
      c.frames += (stop - at) / 8;
      at = stop;
      if (c.frames < SONG_RATE) continue;
      c.hashes.push(h.toString(16).padStart(8, '0'));
      c.h = FNV_BASIS;
      c.frames = 0;
      if (c.hashes.length === c.seconds) {
        this.port.postMessage({ type: 'checked', hashes: c.hashes });
        this.check = null;
        return;
      }
    }
  }
}

registerProcessor('pelodrine', PelodrineProcessor);
