#!/usr/bin/env bash
# Makes the recordings of the voice-prompt levelling test and their integrated loudness as
# ffmpeg's ebur128 filter measures it (loudness_goldens.txt: file, sample rate, LUFS).
# Recordings are raw little-endian 16-bit mono (<name>_<sample rate>.s16): tones and noise from
# sox, speech from espeak-ng. Needs the Debian packages sox, espeak-ng and ffmpeg (installed when missing).
set -euo pipefail
cd "$(dirname "$0")"
../../../../scripts/install-missing sox espeak-ng ffmpeg

raw=(-t raw -e signed-integer -b 16 -c 1)
# -R: repeatable (fixed noise seed); -D: no dither, so reruns give the same bytes.
sox -R -D -n "${raw[@]}" -r 24000 tone_1k_24000.s16 synth 2 sine 1000 gain -20
sox -R -D -n "${raw[@]}" -r 48000 tone_1k_dc_48000.s16 synth 2 sine 1000 gain -12 dcshift 0.2
sox -R -D -n "${raw[@]}" -r 16000 tone_100_16000.s16 synth 2 sine 100 gain -6
sox -R -D -n "${raw[@]}" -r 44100 tone_5k_44100.s16 synth 2 sine 5000 gain -30
sox -R -D -n "${raw[@]}" -r 24000 pink_24000.s16 synth 2 pinknoise gain -25
sox -R -D -n "${raw[@]}" -r 24000 tone_gated_24000.s16 \
  synth 1 sine 440 gain -10 pad 0 2 : synth 1 sine 440 gain -50

text="Voices are levelled before they are cloned."
espeak-ng -v en -s 160 -w speech.wav "$text"
sox -R -D speech.wav "${raw[@]}" -r 22050 speech_en_22050.s16
sox -R -D speech.wav "${raw[@]}" -r 24000 speech_quiet_24000.s16 gain -24 rate 24000
sox -R -D speech.wav "${raw[@]}" -r 16000 speech_loud_dc_16000.s16 gain -6 rate 16000 gain -n -3 \
  dcshift -0.05
rm speech.wav

# The last frame's running integrated loudness is that of the whole recording.
: > loudness_goldens.txt
for f in *.s16; do
  rate=${f##*_}; rate=${rate%.s16}
  lufs=$(ffmpeg -nostdin -hide_banner -loglevel error -f s16le -ar "$rate" -ac 1 -i "$f" \
           -af "ebur128=metadata=1,ametadata=mode=print:key=lavfi.r128.I:file=-" -f null - |
         sed -n 's/^lavfi.r128.I=//p' | tail -n 1)
  echo "$f $rate $lufs" >> loudness_goldens.txt
done
cat loudness_goldens.txt
