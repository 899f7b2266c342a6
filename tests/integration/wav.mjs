// A stereo 16-bit WAV like a session recording: a 440 Hz tone on the left
// (microphone) and a 1 kHz tone on the right (system audio).
export function makeWav(seconds, rate = 16_000) {
  const frames = Math.round(seconds * rate);
  const out = Buffer.alloc(44 + frames * 4);
  out.write('RIFF', 0, 'latin1');
  out.writeUInt32LE(36 + frames * 4, 4);
  out.write('WAVEfmt ', 8, 'latin1');
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);
  out.writeUInt16LE(2, 22);
  out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(rate * 4, 28);
  out.writeUInt16LE(4, 32);
  out.writeUInt16LE(16, 34);
  out.write('data', 36, 'latin1');
  out.writeUInt32LE(frames * 4, 40);
  for (let i = 0; i < frames; i += 1) {
    const t = i / rate;
    out.writeInt16LE(Math.round(Math.sin(2 * Math.PI * 440 * t) * 9000), 44 + i * 4);
    out.writeInt16LE(Math.round(Math.sin(2 * Math.PI * 1000 * t) * 9000), 46 + i * 4);
  }
  return out;
}
