"""Benchmark of the Python package (not a test).

  sh scripts/setup.sh bench
  PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py [--files N] [--runs N]

1. Files a second of hlsfilter.dask.adjust_files on local clusters of 1, 2
   and 4 worker processes (one thread each), on generated photo-like JPEGs.
2. hlsfilter.adjust on one 4096 x 4096 array, in BGR order (OpenCV's, the
   filter's own layout when rows need no padding) and RGB order (Pillow's,
   copied through the cache), against the usual OpenCV HLS adjustment from
   Python: cvtColor to HLS, a change per channel, cvtColor back. On one
   thread and on every core.
Every figure is the median of --runs runs.
"""
import argparse
import os
import statistics
import tempfile
import time

import cv2
import distributed
import numpy
from PIL import Image

import hlsfilter
import hlsfilter.dask

VALUES = dict(hue=30, lightness=-10, saturation=20)


def cpu_name():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown CPU"


def photo_like(height, width, seed):
    """Smooth colour gradients with a little noise, as photographs have."""
    rng = numpy.random.default_rng(seed)
    y, x = numpy.mgrid[0:height, 0:width].astype(numpy.float32)
    phases = rng.uniform(0, 6.3, 3)
    channels = [127 + 100 * numpy.sin(x / (97 + 31 * c) + y / (151 - 17 * c) + phases[c])
                for c in range(3)]
    image = numpy.stack(channels, axis=-1) + rng.normal(0, 6, (height, width, 3))
    return numpy.clip(image, 0, 255).astype(numpy.uint8)


def median_seconds(run, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def bench_files(folder, files, runs):
    inputs = []
    for i in range(files):
        path = os.path.join(folder, f"photo{i:03}.jpg")
        Image.fromarray(photo_like(1200, 1600, i)).save(path, quality=90)
        inputs.append(path)
    out = os.path.join(folder, "out")
    os.mkdir(out)
    print(f"adjust_files: {files} JPEGs of 1600 x 1200")
    for workers in (1, 2, 4):
        with hlsfilter.dask.local_cluster(workers) as cluster, distributed.Client(cluster) as client:
            hlsfilter.dask.adjust_files(inputs[:workers], out, **VALUES, client=client, force=True)

            def batch():
                results = hlsfilter.dask.adjust_files(inputs, out, **VALUES, client=client,
                                                      force=True)
                assert all(r.error is None for r in results)

            seconds = median_seconds(batch, runs)
        print(f"  {workers} worker(s): {files / seconds:7.1f} files/s"
              f"  ({files * 1.92 / seconds:6.1f} Mpixel/s)")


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


def bench_array(runs):
    image = photo_like(4096, 4096, 1)[..., ::-1].copy()  # BGR, as OpenCV reads it
    rgb = image[..., ::-1].copy()  # as Pillow reads it
    pixels = image.shape[0] * image.shape[1] / 1e6
    cores = os.cpu_count()
    print("one 4096 x 4096 array, Mpixel/s (ratio: BGR to OpenCV on as many threads):")
    for threads in (1, cores):
        cv2.setNumThreads(threads)
        bgr_time = median_seconds(lambda: hlsfilter.adjust(image, **VALUES, order="bgr",
                                                           threads=threads), runs)
        rgb_time = median_seconds(lambda: hlsfilter.adjust(rgb, **VALUES, threads=threads), runs)
        opencv_time = median_seconds(lambda: opencv_adjust(image, **VALUES), runs)
        print(f"  {threads:2} thread(s): adjust BGR {pixels / bgr_time:7.1f}"
              f"  RGB {pixels / rgb_time:7.1f}   OpenCV cvtColor recipe {pixels / opencv_time:6.1f}"
              f"   ratio {opencv_time / bgr_time:5.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=48)
    parser.add_argument("--runs", type=int, default=5)
    arguments = parser.parse_args()
    print(f"{cpu_name()}, {os.cpu_count()} logical CPUs, hlsfilter {hlsfilter.__version__}, "
          f"OpenCV {cv2.__version__}")
    bench_array(arguments.runs)
    with tempfile.TemporaryDirectory() as folder:
        bench_files(folder, arguments.files, arguments.runs)


if __name__ == "__main__":
    main()
