"""What the Python benchmarks share: the CPU's name, photo-like pictures and
a median timing."""
import statistics
import time

import numpy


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
