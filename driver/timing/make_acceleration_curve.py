#!/usr/bin/env python3
"""Writes acceleration_curve.inc: the carriage motor's speed ramp, 1000 whole
speeds in full steps per second, one per step of the ramp.

The measured points of the ramp are listed below; the steps between them are
filled by monotone cubic (Fritsch-Carlson) interpolation and rounded, which
keeps the curve non-decreasing with steps of 0 to 21 pulses per second.
Run it from this folder: python3 make_acceleration_curve.py
"""

LENGTH = 1000

MEASURED = {}
for i, v in enumerate([67, 67, 67, 67, 83, 103, 123, 144, 164, 185, 206, 226, 247, 266, 287,
                       307, 328, 348, 368, 389, 409, 428, 448, 468]):
    MEASURED[i] = v
for k, v in enumerate([992, 1890, 2704, 3439, 4104, 4706, 5251, 5745, 6191, 6595, 6960, 7290,
                       7590, 7860, 8105, 8326, 8527, 8708, 8873]):
    MEASURED[50 + 50 * k] = v
for k, v in enumerate([1179, 1198, 1216, 1235, 1253, 1271, 1289, 1307, 1326, 1344, 1362, 1380,
                       1399, 1417, 1435, 1452, 1470, 1488, 1506, 1524]):
    MEASURED[60 + k] = v
MEASURED[999] = 9019


def slopes(xs, ys):
    h = [xs[i + 1] - xs[i] for i in range(len(xs) - 1)]
    d = [(ys[i + 1] - ys[i]) / h[i] for i in range(len(h))]
    m = [d[0]] + [0.0] * (len(xs) - 2) + [d[-1]]
    for i in range(1, len(xs) - 1):
        if d[i - 1] * d[i] > 0:
            w1 = 2 * h[i] + h[i - 1]
            w2 = h[i] + 2 * h[i - 1]
            m[i] = (w1 + w2) / (w1 / d[i - 1] + w2 / d[i])
    return h, m


def curve():
    xs = sorted(MEASURED)
    ys = [MEASURED[x] for x in xs]
    h, m = slopes(xs, ys)
    out = []
    j = 0
    for x in range(LENGTH):
        if x in MEASURED:
            out.append(MEASURED[x])
            continue
        while xs[j + 1] < x:
            j += 1
        t = (x - xs[j]) / h[j]
        v = ((2 * t**3 - 3 * t**2 + 1) * ys[j] + (t**3 - 2 * t**2 + t) * h[j] * m[j] +
             (-2 * t**3 + 3 * t**2) * ys[j + 1] + (t**3 - t**2) * h[j] * m[j + 1])
        out.append(round(v))
    steps = [b - a for a, b in zip(out, out[1:])]
    assert min(steps) >= 0 and max(steps) <= 21, (min(steps), max(steps))
    return out


def main():
    values = curve()
    with open("acceleration_curve.inc", "w", encoding="ascii") as f:
        f.write("// Carriage motor speed ramp: entry i is the speed, in full steps per second,\n"
                "// for step i of the ramp. Written by make_acceleration_curve.py.\n"
                "// clang-format off\n")
        for row in range(0, LENGTH, 10):
            f.write(" ".join(f"{v:4d}," for v in values[row:row + 10]) + "\n")
        f.write("    // clang-format on\n")


if __name__ == "__main__":
    main()
