// WAV files from the page's renders: stereo, 16-bit PCM converted as the player
// converts what it plays, or the engine's 32-bit float samples unchanged. The
// header is the one pelodrine-render writes (RIFF, fmt, for float a fact chunk).

// Not the 16-bit limits: the player's conversion stays a little inside them.
const CEILING = 32600;

// Round to nearest, halves to even, as the native conversion instruction does
// (Math.round sends halves up).
function roundEven(v) {
  const f = Math.floor(v);
  const d = v - f;
  if (d < 0.5) return f;
  if (d > 0.5) return f + 1;
  return f % 2 === 0 ? f : f + 1;
}

// One sample as the player converts it: scaled to 16 bits (exact: a power of
// two), clamped, rounded; NaN is silence.
export function toS16(x) {
  const v = x * 32768;
  if (v !== v) return 0;
  return roundEven(Math.min(CEILING, Math.max(-CEILING, v)));
}

function header(view, float, frames, rate) {
  const frameBytes = float ? 8 : 4;
  const headerBytes = float ? 58 : 44;
  const data = frames * frameBytes;
  let at = 0;
  const tag = (s) => { for (const c of s) view.setUint8(at++, c.charCodeAt(0)); };
  const u16 = (v) => { view.setUint16(at, v, true); at += 2; };
  const u32 = (v) => { view.setUint32(at, v, true); at += 4; };
  tag('RIFF'); u32(headerBytes - 8 + data); tag('WAVE');
  tag('fmt '); u32(float ? 18 : 16); u16(float ? 3 : 1); u16(2); u32(rate); u32(rate * frameBytes);
  u16(frameBytes); u16(frameBytes * 4);
  if (float) { u16(0); tag('fact'); u32(4); u32(frames); }
  tag('data'); u32(data);
  return at;
}

// The bytes of a WAV file of the first frames of left and right (Float32Arrays).
export function encodeWav(left, right, { float = false, rate = 44100, frames = left.length } = {}) {
  const frameBytes = float ? 8 : 4;
  const bytes = new ArrayBuffer((float ? 58 : 44) + frames * frameBytes);
  const view = new DataView(bytes);
  let at = header(view, float, frames, rate);
  if (float) {
    for (let i = 0; i < frames; i++, at += 8) {
      view.setFloat32(at, left[i], true);
      view.setFloat32(at + 4, right[i], true);
    }
  } else {
    for (let i = 0; i < frames; i++, at += 4) {
      view.setInt16(at, toS16(left[i]), true);
      view.setInt16(at + 2, toS16(right[i]), true);
    }
  }
  return bytes;
}
