#!/usr/bin/env python3
"""The host's tempo reaches the instrument through the built plug-in: the render tool plays a file
at 150 bpm whose one long note uses the reference instrument's "Pulse" program, which gates its
notes at eighth notes of the host's tempo (on for the first half of each). The rendering must be
loud and quiet by turns, 0.1 s each, in step with the file's beats.

Usage: pulse_follows_the_tempo_map.py <lyrebend_render> <Lyrebend.vst3> <work folder>
"""
import os
import struct
import subprocess
import sys
import wave

from midi_bytes import PPQ, varlen

render, bundle, work = sys.argv[1:4]
os.makedirs(work, exist_ok=True)
midi_path = os.path.join(work, "pulse.mid")
wav_path = os.path.join(work, "pulse.wav")

track = b""
track += varlen(0) + bytes([0xFF, 0x51, 0x03]) + (400000).to_bytes(3, "big")   # 150 bpm
track += varlen(0) + bytes([0xFF, 0x58, 0x04, 4, 2, 24, 8])                     # 4/4
track += varlen(0) + bytes([0xC0, 4])                                            # program 4: Pulse
track += varlen(0) + bytes([0x90, 69, 110])
track += varlen(8 * PPQ) + bytes([0x80, 69, 0])                                  # two bars
track += varlen(0) + bytes([0xFF, 0x2F, 0x00])
with open(midi_path, "wb") as f:
    f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, PPQ))
    f.write(b"MTrk" + struct.pack(">I", len(track)) + track)

result = subprocess.run([render, "--plugin", bundle, "--midi", midi_path, "--out", wav_path, "--block", "256"],
                        capture_output=True, text=True)
print(result.stdout, result.stderr)
if result.returncode != 0:
    sys.exit("the render failed")

with wave.open(wav_path) as w:
    rate, width, channels = w.getframerate(), w.getsampwidth(), w.getnchannels()
    raw = w.readframes(w.getnframes())
assert width == 3, width

def sample(i):   # left channel, 24-bit little-endian
    b = raw[(i * channels) * 3:(i * channels) * 3 + 3]
    return int.from_bytes(b, "little", signed=True) / float(1 << 23)

eighth = int(rate * 60 / 150 / 2)       # 0.2 s
failures = []
for k in range(12):                     # three seconds of the note's two bars
    start = k * eighth
    half = eighth // 2
    margin = rate // 200                # 5 ms either side of each edge
    on = max(abs(sample(i)) for i in range(start + margin, start + half - margin))
    off = max(abs(sample(i)) for i in range(start + half + margin, start + eighth - margin))
    print(f"eighth {k}: open {on:.4f}, shut {off:.4f}")
    if on < 0.01:
        failures.append(f"eighth {k} is silent where its gate is open")
    if off > 0.0:
        failures.append(f"eighth {k} sounds where its gate is shut")

if failures:
    sys.exit("\n".join(failures))
print("the instrument pulses at eighth notes of the file's 150 bpm")
