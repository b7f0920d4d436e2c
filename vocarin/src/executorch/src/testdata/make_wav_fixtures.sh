#!/usr/bin/env bash
# Makes the WAV test fixtures in this folder with sox and Python's wave module, and for each
# file the WAV readers must decode, sox's own decoding as raw little-endian float32 (<name>.f32).
#   sox_pcm16.wav       16-bit PCM, mono, 16 kHz
#   sox_float32.wav     32-bit IEEE float (18-byte fmt chunk and a fact chunk)
#   sox_extensible.wav  32-bit PCM written in the extensible format (tag 65534)
#   sox_stereo_44k.wav  16-bit PCM, two channels, 44.1 kHz
#   py_pcm16.wav        16-bit PCM from Python's wave, with the extreme sample values
#   py_pcm32.wav        32-bit integer PCM (format tag 1) from Python's wave
# Needs the Debian package sox (installed when missing) and /usr/bin/python3.
set -euo pipefail
cd "$(dirname "$0")"
../../../../../scripts/install-missing sox

# -R: repeatable output (fixed seed for the noise).
sox -R -n -r 16000 -c 1 -b 16 -e signed-integer sox_pcm16.wav synth 0.05 sine 440 sine 1250 \
  whitenoise remix - gain -3
sox -R -n -r 16000 -c 1 -b 32 -e floating-point sox_float32.wav synth 0.05 sine 300 whitenoise \
  remix - gain -6
sox -R -n -r 16000 -c 1 -b 32 -e signed-integer sox_extensible.wav synth 0.01 sine 440
sox -R -n -r 44100 -c 2 -b 16 -e signed-integer sox_stereo_44k.wav synth 0.01 sine 440

/usr/bin/python3 - <<'PY'
import struct, wave
pcm16 = [0, 1, -1, 16384, -16384, 32767, -32768, 12345, -23456] + \
        [(i * 611) % 65536 - 32768 for i in range(300)]
with wave.open("py_pcm16.wav", "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000)
    w.writeframes(struct.pack("<%dh" % len(pcm16), *pcm16))
pcm32 = [0, 2147483647, -2147483648, 1 << 30, -(1 << 30), 123456789, -987654321] + \
        [(i * 40000003) % (1 << 32) - (1 << 31) for i in range(200)]
with wave.open("py_pcm32.wav", "wb") as w:
    w.setnchannels(1); w.setsampwidth(4); w.setframerate(16000)
    w.writeframes(struct.pack("<%di" % len(pcm32), *pcm32))
PY

for name in sox_pcm16 sox_float32 py_pcm16 py_pcm32; do
  sox -D "$name.wav" -t f32 -e floating-point "$name.f32"
done
echo "WAV fixtures written to $(pwd)"
