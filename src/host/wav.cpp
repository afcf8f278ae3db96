/*
 * Streams stereo samples into a RIFF/WAVE file whose length is not known at the start. wav_open
 * writes a provisional header, each wav_write appends converted samples and adds to the frame
 * count in WavWriter, and wav_finish rebuilds the header from that count. Both headers come from
 * build_header and have the same length for a given format, so the second overlays the first
 * exactly.
 */
#include "host/wav.h"

#include <bit>
#include <cstring>

#include "audio/convert.h"

namespace pel {

namespace {

inline constexpr uint16_t kTagPcm = 1;
inline constexpr uint16_t kTagFloat = 3;

uint32_t bytes_per_frame(WavFormat f) { return f == WavFormat::kPcm16 ? 4 : 8; }

// Everything before the sample data: RIFF, fmt and, for float, the fact chunk
// that non-PCM formats carry.
uint32_t header_bytes(WavFormat f) { return f == WavFormat::kPcm16 ? 44 : 58; }

uint8_t* put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  return p + 2;
}

uint8_t* put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  return p + 4;
}

uint8_t* put_tag(uint8_t* p, const char* tag) {
  std::memcpy(p, tag, 4);
  return p + 4;
}

size_t build_header(uint8_t* out, WavFormat f, uint32_t rate, uint64_t frames) {
  const uint32_t frame_bytes = bytes_per_frame(f);
  // The cast loses nothing as long as frames stays within wav_max_frames, which wav_write
  // enforces.
  const uint32_t data = static_cast<uint32_t>(frames * frame_bytes);
  const bool pcm = f == WavFormat::kPcm16;
  uint8_t* p = out;
  p = put_tag(p, "RIFF");
  // The RIFF size leaves out its own tag and size field, 8 bytes: an empty PCM file stores 36.
  p = put32(p, header_bytes(f) - 8 + data);
  p = put_tag(p, "WAVE");
  p = put_tag(p, "fmt ");
  p = put32(p, pcm ? 16 : 18);
  p = put16(p, pcm ? kTagPcm : kTagFloat);
  p = put16(p, 2);
  p = put32(p, rate);
  p = put32(p, rate * frame_bytes);
  p = put16(p, static_cast<uint16_t>(frame_bytes));
  // Bits per sample: two channels of 8 bits per byte make frame_bytes * 4, so 4 gives 16 and 8
  // gives 32.
  p = put16(p, static_cast<uint16_t>(frame_bytes * 4));
  if (!pcm) {
    p = put16(p, 0);
    p = put_tag(p, "fact");
    p = put32(p, 4);
    p = put32(p, static_cast<uint32_t>(frames));
  }
  p = put_tag(p, "data");
  p = put32(p, data);
  return static_cast<size_t>(p - out);
}

}  // namespace

bool wav_open(WavWriter& w, std::FILE* file, WavFormat format, uint32_t rate) {
  // A seek that moves nowhere serves as the test for a seekable file.
  w = {file, format, 0, rate, std::fseek(file, 0, SEEK_CUR) == 0};
  // A pipe or a terminal cannot take the sizes afterwards: its header says as
  // long as the format can hold, and the stream's end is the end of the data.
  uint8_t header[64];
  const size_t n = build_header(header, format, rate, w.seekable ? 0 : wav_max_frames(format));
  return std::fwrite(header, 1, n, file) == n;
}

uint64_t wav_max_frames(WavFormat format) {
  return (0xffffffffull - header_bytes(format)) / bytes_per_frame(format);
}

bool wav_write(WavWriter& w, const StereoSample* samples, uint32_t count) {
  // Checked before anything is written, so a refused call leaves the file and the count unchanged.
  if (w.frames + count > wav_max_frames(w.format)) return false;
  if (w.format == WavFormat::kPcm16) {
    // 16-bit little-endian samples are the converted values as they lie in memory.
    static_assert(std::endian::native == std::endian::little);
    int16_t block[2048];
    for (uint32_t done = 0; done < count;) {
      const uint32_t n = count - done < 1024 ? count - done : 1024;
      // Left and right are converted as one run of 2 * n floats, so StereoSample must hold them
      // adjacent, left first.
      audio_convert_block(&samples[done].left, block, 2 * n, 32768.0f);
      if (std::fwrite(block, 4, n, w.file) != n) return false;
      done += n;
    }
    w.frames += count;
    return true;
  }
  uint8_t block[4096];
  size_t used = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (used + 8 > sizeof block) {
      if (std::fwrite(block, 1, used, w.file) != used) return false;
      used = 0;
    }
    uint32_t left, right;
    // Copying the bits keeps each float exactly as it is.
    std::memcpy(&left, &samples[i].left, 4);
    std::memcpy(&right, &samples[i].right, 4);
    put32(block + used, left);
    put32(block + used + 4, right);
    used += 8;
  }
  if (std::fwrite(block, 1, used, w.file) != used) return false;
  w.frames += count;
  return true;
}

bool wav_finish(WavWriter& w) {
  if (!w.seekable) return std::fflush(w.file) == 0;
  uint8_t header[64];
  const size_t n = build_header(header, w.format, w.rate, w.frames);
  // Offset 0 is absolute, so the WAV must begin at the start of the file.
  if (std::fseek(w.file, 0, SEEK_SET) != 0) return false;
  if (std::fwrite(header, 1, n, w.file) != n) return false;
  if (std::fseek(w.file, 0, SEEK_END) != 0) return false;
  return std::fflush(w.file) == 0;
}

}  // namespace pel
