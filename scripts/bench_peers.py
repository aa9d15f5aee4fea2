#!/usr/bin/env python3
"""Times the image steps against installed image tools (see bench-peers.sh)."""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

WIDTH, HEIGHT = 2550, 3300
RUNS = int(os.environ.get("L350_PEER_RUNS", "3"))

# Operation -> (our benchmark, input kind)
OPERATIONS = {
    "bilinear 300 to 200 dpi, gray": ("BM_ScaleGrayToLineartCopy/resample200_gray300", "gray"),
    "bilinear 300 to 200 dpi, colour": ("BM_ScaleGrayToLineartCopy/resample200_color300", "colour"),
    "gamma table, gray": ("BM_GammaMapping/gray300", "gray"),
    "gamma table, colour": ("BM_GammaMapping/color300", "colour"),
    "Floyd-Steinberg to one bit": ("BM_ScaleGrayToLineartCopy/errordiffusion_gray300", "gray"),
}


def real_tool(name, version_args, marker):
    """The tool's path when it is installed and is what it claims to be."""
    path = shutil.which(name)
    if not path:
        return None
    try:
        out = subprocess.run([path] + version_args, capture_output=True, text=True, timeout=20)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return path if marker in (out.stdout + out.stderr) else None


def commands(tmp):
    """Per operation, the tools' command lines: (tool label, argv)."""
    gray, colour = os.path.join(tmp, "page.pgm"), os.path.join(tmp, "page.ppm")
    out = os.path.join(tmp, "out")
    src = {"gray": gray, "colour": colour}
    found = {}
    im = real_tool("magick", ["-version"], "Version: ImageMagick") or real_tool(
        "convert", ["-version"], "Version: ImageMagick")
    gm = real_tool("gm", ["version"], "GraphicsMagick")
    pamscale = real_tool("pamscale", ["-version"], "Netpbm")
    pamditherbw = real_tool("pamditherbw", ["-version"], "Netpbm")
    pgmtopbm = real_tool("pgmtopbm", ["-version"], "Netpbm")
    vips = real_tool("vips", ["--version"], "vips")
    for op, (_, kind) in OPERATIONS.items():
        tools = []
        ext = "pgm" if kind == "gray" else "ppm"
        if op.startswith("bilinear"):
            if im:
                tools.append(("ImageMagick", [im, src[kind], "-filter", "Triangle", "-resize",
                                              "1700x2200!", f"{out}.{ext}"]))
            if gm:
                tools.append(("GraphicsMagick", [gm, "convert", src[kind], "-filter", "Triangle",
                                                 "-resize", "1700x2200!", f"{out}.{ext}"]))
            if pamscale:
                tools.append(("netpbm pamscale", [pamscale, "-width", "1700", "-height", "2200",
                                                  "-filter", "triangle", src[kind]]))
            if vips:
                tools.append(("vips", [vips, "resize", src[kind], f"{out}.v", "0.6667",
                                       "--kernel", "linear"]))
        elif op.startswith("gamma"):
            if im:
                tools.append(("ImageMagick", [im, src[kind], "-gamma", "2.2", f"{out}.{ext}"]))
            if gm:
                tools.append(("GraphicsMagick", [gm, "convert", src[kind], "-gamma", "2.2",
                                                 f"{out}.{ext}"]))
            if vips:
                tools.append(("vips", [vips, "gamma", src[kind], f"{out}.v"]))
        else:
            if im:
                tools.append(("ImageMagick", [im, src[kind], "-dither", "FloydSteinberg",
                                              "-monochrome", f"{out}.pbm"]))
            if gm:
                tools.append(("GraphicsMagick", [gm, "convert", src[kind], "-dither",
                                                 "-monochrome", f"{out}.pbm"]))
            if pamditherbw:
                tools.append(("netpbm pamditherbw", [pamditherbw, "-fs", src[kind]]))
            elif pgmtopbm:
                tools.append(("netpbm pgmtopbm", [pgmtopbm, "-fs", src[kind]]))
        found[op] = tools
    return found


def write_pages(tmp):
    samples = os.urandom(WIDTH * HEIGHT * 3)
    with open(os.path.join(tmp, "page.pgm"), "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (WIDTH, HEIGHT))
        f.write(samples[: WIDTH * HEIGHT])
    with open(os.path.join(tmp, "page.ppm"), "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (WIDTH, HEIGHT))
        f.write(samples)


def time_tool(argv):
    seconds = []
    for _ in range(RUNS):
        start = time.perf_counter()
        result = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        seconds.append(time.perf_counter() - start)
        if result.returncode != 0:
            return None
    return statistics.median(seconds)


def our_speeds(program):
    names = "|".join(name for name, _ in OPERATIONS.values())
    out = subprocess.run([program, f"--benchmark_filter=^({names})$",
                          f"--benchmark_repetitions={RUNS}",
                          "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
                         capture_output=True, text=True, check=True)
    speeds = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        if b.get("aggregate_name", "median") == "median":
            speeds[b.get("run_name", b["name"])] = b["bytes_per_second"] / 1e6
    return speeds


def main():
    ours = our_speeds(sys.argv[1])
    with tempfile.TemporaryDirectory() as tmp:
        write_pages(tmp)
        tools = commands(tmp)
        print(f"{'operation':34} {'ours MB/s':>10}  {'tool':20} {'tool MB/s':>10} {'ours/tool':>10}")
        for op, (name, kind) in OPERATIONS.items():
            mine = ours.get(name)
            mine_text = f"{mine:10.0f}" if mine else f"{'-':>10}"
            if not tools[op]:
                print(f"{op:34} {mine_text}  {'(no tool installed)':20}")
                continue
            size = WIDTH * HEIGHT * (1 if kind == "gray" else 3)
            for label, argv in tools[op]:
                seconds = time_tool(argv)
                if seconds is None:
                    print(f"{op:34} {mine_text}  {label:20} {'failed':>10}")
                    continue
                theirs = size / seconds / 1e6
                ratio = f"{mine / theirs:9.1f}x" if mine else "-"
                print(f"{op:34} {mine_text}  {label:20} {theirs:10.0f} {ratio:>10}")


if __name__ == "__main__":
    main()
