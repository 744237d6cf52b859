#!/usr/bin/env python3
"""The whole-file patch a user would write: read the drawing, patch the colour
bytes in memory (1 -> 3, 2 -> 4) with strided slices, write the file back."""
import sys

path = sys.argv[1]
with open(path, "rb") as f:
    data = bytearray(f.read())
fields = data[200:399].split(b"\0")[0].split(b",")
lines, arcs = int(fields[0]), int(fields[1])
table = bytes.maketrans(b"\x01\x02", b"\x03\x04")
start = 2389
end = start + 22 * lines
data[start + 17:end:22] = data[start + 17:end:22].translate(table)
data[end + 27:end + 32 * arcs:32] = data[end + 27:end + 32 * arcs:32].translate(table)
with open(path, "r+b") as f:
    f.write(data)
