#!/usr/bin/env python3
"""Prints the image pipeline's ratios and throughputs beside their targets.

Reads the JSON output of bench_image (run with repetitions) and takes the
median of each benchmark. A step's ratio is its throughput over that of a
memory copy of the same page in the same run. Exit status 1 when a target
that could be measured is missed.
"""
import json
import sys

# (label, benchmark, reference memory copy or None, target, unit)
# A reference of None means an absolute target in MB/s of scanned input.
CHECKS = [
    ("colour registration, 300 dpi page", "BM_ColorRegAdjust/color300", "BM_MemoryCopy/color300", 0.10),
    ("colour registration, 1200 dpi strip", "BM_ColorRegAdjust/color1200strip", "BM_MemoryCopy/color1200strip", 0.10),
    ("gamma, gray 300 dpi page", "BM_GammaMapping/gray300", "BM_MemoryCopy/gray300", 0.40),
    ("gamma, colour 300 dpi page", "BM_GammaMapping/color300", "BM_MemoryCopy/color300", 0.40),
    ("gamma, colour 1200 dpi strip", "BM_GammaMapping/color1200strip", "BM_MemoryCopy/color1200strip", 0.40),
    ("resampling 300 to 200 dpi, gray", "BM_ScaleGrayToLineartCopy/resample200_gray300", "BM_MemoryCopy/gray300", 0.20),
    ("resampling 300 to 200 dpi, colour", "BM_ScaleGrayToLineartCopy/resample200_color300", "BM_MemoryCopy/color300", 0.20),
    ("resampling 1200 to 800 dpi, colour strip", "BM_ScaleGrayToLineartCopy/resample200_color1200strip", "BM_MemoryCopy/color1200strip", 0.20),
    ("threshold", "BM_ScaleGrayToLineartCopy/threshold_gray300", "BM_MemoryCopy/gray300", 0.10),
    ("ordered dither", "BM_ScaleGrayToLineartCopy/dither_gray300", "BM_MemoryCopy/gray300", 0.10),
    ("error diffusion", "BM_ScaleGrayToLineartCopy/errordiffusion_gray300", "BM_MemoryCopy/gray300", 0.03),
    ("colour pipeline 300 to 200 dpi (MB/s)", "BM_Pipeline/colour300_to200", None, 266.0),
    ("colour pipeline 1200 to 1000 dpi (MB/s)", "BM_Pipeline/colour1200strip_to1000", None, 266.0),
    ("gray pipeline with error diffusion (MB/s)", "BM_Pipeline/gray300_errordiffusion", None, 150.0),
]


def medians(path):
    with open(path) as f:
        data = json.load(f)
    result = {}
    singles = {}
    for b in data.get("benchmarks", []):
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                result[name] = b["bytes_per_second"]
        else:
            singles.setdefault(name, []).append(b["bytes_per_second"])
    for name, values in singles.items():
        if name not in result:
            values.sort()
            result[name] = values[len(values) // 2]
    return result


def main():
    speed = medians(sys.argv[1])
    failed = False
    print(f"{'measure':44} {'value':>10} {'target':>10}  result")
    for label, name, reference, target in CHECKS:
        if name not in speed or (reference and reference not in speed):
            print(f"{label:44} {'-':>10} {'':>10}  not run")
            continue
        if reference:
            value = speed[name] / speed[reference]
            text, goal = f"{100 * value:9.1f}%", f"{100 * target:9.0f}%"
        else:
            value = speed[name] / 1e6
            text, goal = f"{value:10.0f}", f"{target:10.0f}"
        ok = value >= target
        failed |= not ok
        print(f"{label:44} {text:>10} {goal:>10}  {'pass' if ok else 'FAIL'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
