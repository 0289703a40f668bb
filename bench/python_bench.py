"""Benchmark of the Python package (not a test).

  sh scripts/setup.sh bench
  PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py [--runs N]
      [--baseline OTHER_BUILD/python]

1. What a call costs: hlsfilter.adjust, to_hls and from_hls on one thread
   on images of 8 x 8, 64 x 64, 512 x 512 and 4096 x 4096 pixels, in BGR
   order (OpenCV's) and RGB order (Pillow's), beside OpenCV from Python: its
   usual HLS adjustment (cvtColor to HLS, a change per channel, cvtColor
   back) and cvtColor with COLOR_BGR2HLS and COLOR_HLS2BGR. Microseconds a
   call, with RGB's time as a multiple of BGR's. With --baseline, the same
   calls of another build's package (its python/ folder), loaded into the
   same process and timed in the same rounds, for before and after figures.
2. hlsfilter.adjust on one 4096 x 4096 array on every core.
Batches of files on Dask are timed by bench/dask_bench.py.
Every figure is the median of --runs rounds, each timing every variant once.
"""
import argparse
import glob
import importlib.util
import os
import statistics
import time

import cv2
import numpy

import hlsfilter
from bench_common import cpu_name, photo_like

VALUES = dict(hue=30, lightness=-10, saturation=20)


def opencv_adjust(bgr, hue, lightness, saturation):
    """The usual recipe: to HLS, shift hue, add to lightness and saturation, back."""
    hls = cv2.cvtColor(bgr, cv2.COLOR_BGR2HLS)
    h, l, s = cv2.split(hls)
    h = ((h.astype(numpy.int16) + hue // 2) % 180).astype(numpy.uint8)
    l = cv2.add(l, int(round(lightness * 2.55)) if lightness > 0 else 0)
    l = cv2.subtract(l, int(round(-lightness * 2.55)) if lightness < 0 else 0)
    s = cv2.add(s, int(round(saturation * 2.55)) if saturation > 0 else 0)
    s = cv2.subtract(s, int(round(-saturation * 2.55)) if saturation < 0 else 0)
    return cv2.cvtColor(cv2.merge([h, l, s]), cv2.COLOR_HLS2BGR)


def load_baseline(folder):
    """The extension module of another build, beside this one."""
    path = glob.glob(os.path.join(folder, "hlsfilter", "_hlsfilter*.so"))[0]
    spec = importlib.util.spec_from_file_location("baseline._hlsfilter", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def calls_for(call, seconds=0.02):
    """How many calls take about `seconds`."""
    start = time.perf_counter()
    call()
    once = max(time.perf_counter() - start, 1e-7)
    return max(1, int(seconds / once))


def round_robin(variants, runs):
    """Median microseconds a call of each variant, the variants timed in turn
    in every round so that the machine's moods fall on all of them."""
    counts = {name: calls_for(call) for name, call in variants.items()}
    times = {name: [] for name in variants}
    for _ in range(runs):
        for name, call in variants.items():
            start = time.perf_counter()
            for _ in range(counts[name]):
                call()
            times[name].append((time.perf_counter() - start) / counts[name])
    return {name: statistics.median(t) * 1e6 for name, t in times.items()}


def bench_calls(runs, baseline):
    modules = {"": hlsfilter}
    if baseline is not None:
        modules["baseline "] = baseline
    print("microseconds a call, one thread (RGB/BGR: RGB's time over BGR's):")
    for size in (8, 64, 512, 4096):
        bgr = photo_like(size, size, size)[..., ::-1].copy()
        rgb = bgr[..., ::-1].copy()
        out = numpy.empty_like(bgr)
        packed = hlsfilter.to_hls(bgr, order="bgr")
        cv2.setNumThreads(1)
        variants = {}
        for label, module in modules.items():
            variants[label + "adjust bgr"] = lambda m=module: m.adjust(
                bgr, **VALUES, order="bgr", out=out, threads=1)
            variants[label + "adjust rgb"] = lambda m=module: m.adjust(
                rgb, **VALUES, order="rgb", out=out, threads=1)
            variants[label + "to_hls bgr"] = lambda m=module: m.to_hls(bgr, order="bgr", threads=1)
            variants[label + "to_hls rgb"] = lambda m=module: m.to_hls(rgb, order="rgb", threads=1)
            variants[label + "from_hls bgr"] = lambda m=module: m.from_hls(
                packed, order="bgr", threads=1)
            variants[label + "from_hls rgb"] = lambda m=module: m.from_hls(
                packed, order="rgb", threads=1)
        variants["OpenCV recipe"] = lambda: opencv_adjust(bgr, **VALUES)
        variants["OpenCV BGR2HLS"] = lambda: cv2.cvtColor(bgr, cv2.COLOR_BGR2HLS)
        variants["OpenCV HLS2BGR"] = lambda: cv2.cvtColor(packed, cv2.COLOR_HLS2BGR)
        t = round_robin(variants, runs)
        print(f"  {size} x {size}:")
        for label in modules:
            for call, opencv in (("adjust", "recipe"), ("to_hls", "BGR2HLS"),
                                 ("from_hls", "HLS2BGR")):
                b, r = t[f"{label}{call} bgr"], t[f"{label}{call} rgb"]
                print(f"    {label + call:18} BGR {b:10.2f}  RGB {r:10.2f}  RGB/BGR {r / b:5.2f}"
                      f"   OpenCV {opencv} {t['OpenCV ' + opencv]:10.2f}")


def bench_array(runs):
    image = photo_like(4096, 4096, 1)[..., ::-1].copy()  # BGR, as OpenCV reads it
    rgb = image[..., ::-1].copy()  # as Pillow reads it
    pixels = image.shape[0] * image.shape[1] / 1e6
    cores = os.cpu_count()
    cv2.setNumThreads(cores)
    t = round_robin({
        "bgr": lambda: hlsfilter.adjust(image, **VALUES, order="bgr", threads=cores),
        "rgb": lambda: hlsfilter.adjust(rgb, **VALUES, threads=cores),
        "opencv": lambda: opencv_adjust(image, **VALUES),
    }, runs)
    print(f"one 4096 x 4096 array on {cores} threads, Mpixel/s: adjust BGR {pixels / t['bgr'] * 1e6:7.1f}"
          f"  RGB {pixels / t['rgb'] * 1e6:7.1f}   OpenCV cvtColor recipe"
          f" {pixels / t['opencv'] * 1e6:6.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--baseline", help="another build's python/ folder, to compare with")
    arguments = parser.parse_args()
    print(f"{cpu_name()}, {os.cpu_count()} logical CPUs, hlsfilter {hlsfilter.__version__}, "
          f"OpenCV {cv2.__version__}")
    baseline = load_baseline(arguments.baseline) if arguments.baseline else None
    bench_calls(arguments.runs, baseline)
    bench_array(arguments.runs)


if __name__ == "__main__":
    main()
