#!/usr/bin/env python3
"""Writes tools/demo.mid: five bars at 120 bpm on one channel, for the headless host's demo.

Chords under a melody (C, Am, F, G, C), the sustain pedal caught at every bar line, a pitch bend up
a whole tone and back on the last beat of the G bar, and a program change to the triangle wave.
Run it again after changing it: the .mid is checked in next to it.
"""
import os
import struct

PPQ = 480
BAR = 4 * PPQ
events = []  # (tick, order, bytes); order keeps offs before ons at the same tick


def note(start, length, pitch, velocity):
    events.append((start, 1, bytes([0x90, pitch, velocity])))
    events.append((start + length, 0, bytes([0x80, pitch, 0])))


def pedal(tick, down):
    events.append((tick, 0 if not down else 2, bytes([0xB0, 64, 127 if down else 0])))


def bend(tick, value):
    events.append((tick, 2, bytes([0xE0, value & 0x7F, value >> 7])))


events.append((0, 0, bytes([0xC0, 1])))  # program 1: triangle

chords = [[48, 52, 55, 60], [45, 52, 57, 60], [41, 53, 57, 60], [43, 50, 55, 59], [48, 55, 60, 64]]
melody = [[72, 76, 79, 76], [72, 76, 81, 76], [72, 77, 81, 77], [74, 79, 83, 86], [84]]

for bar, (chord, tune) in enumerate(zip(chords, melody)):
    start = bar * BAR
    pedal(start + 10, True)
    for pitch in chord:
        note(start, BAR // 2, pitch, 64)
    for beat, pitch in enumerate(tune):
        length = PPQ - 80 if len(tune) > 1 else BAR - 40
        note(start + beat * PPQ, length, pitch, 96 if beat == 0 else 84)
    if bar < len(chords) - 1:
        pedal(start + BAR - 10, False)

# Bend the last melody note of the G bar up a whole tone and back.
bend_start = 3 * BAR + 3 * PPQ
for step in range(9):
    bend(bend_start + step * 20, 8192 + min(8191, step * 1024))
for step in range(9):
    bend(bend_start + 240 + step * 20, 16383 - min(8191, step * 1024))

end = 5 * BAR
pedal(end + PPQ, False)  # let the last chord ring a beat, then let go


def varlen(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.insert(0, 0x80 | (value & 0x7F))
        value >>= 7
    return bytes(out)


track = bytearray()
track += varlen(0) + bytes([0xFF, 0x51, 0x03]) + (500000).to_bytes(3, "big")  # 120 bpm
name = b"Lyrebend demo"
track += varlen(0) + bytes([0xFF, 0x03, len(name)]) + name
last = 0
for tick, _, data in sorted(events, key=lambda e: (e[0], e[1])):
    track += varlen(tick - last) + data
    last = tick
track += varlen(0) + bytes([0xFF, 0x2F, 0x00])

midi = b"MThd" + struct.pack(">IHHH", 6, 0, 1, PPQ) + b"MTrk" + struct.pack(">I", len(track)) + bytes(track)

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "demo.mid"), "wb") as f:
    f.write(midi)
