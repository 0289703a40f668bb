"""Benchmark of batches of files on Dask (not a test).

  PYTHONPATH=build/python HLSADJUST=build/host/hlsadjust \\
      /usr/bin/python3 bench/dask_bench.py [--files N] [--runs N] [--format png]

Files a second for one batch of generated photo-like 1600 x 1200 JPEGs:
hlsadjust alone (one process, -o DIR, on one thread and on every core), a
plain process pool running hlsfilter.adjust_file per file, and
hlsfilter.dask.adjust_files on a local cluster; the pool and the cluster on
1, 2, 4 and every core's worker processes of one thread each. Efficiency per
worker is the rate divided by the workers and by hlsadjust's rate on one
thread. Every figure is the median of --runs runs; the cluster is started
before its runs are timed.
"""
import argparse
import concurrent.futures
import os
import subprocess
import tempfile

import distributed
from PIL import Image

import hlsfilter
import hlsfilter.dask
from bench_common import cpu_name, median_seconds, photo_like

VALUES = dict(hue=30, lightness=-10, saturation=20)
FLAGS = ["--hue", "30", "--lightness", "-10", "--saturation", "20"]


def output_name(source, out, format):
    name = os.path.basename(source)
    return os.path.join(out, os.path.splitext(name)[0] + "." + format if format else name)


def one_file(source, target):
    hlsfilter.adjust_file(source, target, **VALUES, threads=1, force=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=96)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--format", help="output format (default: JPEG, as the inputs)")
    arguments = parser.parse_args()
    cores = os.cpu_count()
    program = hlsfilter.find_hlsadjust()
    print(f"{cpu_name()}, {cores} logical CPUs, hlsfilter {hlsfilter.__version__}, "
          f"{arguments.files} JPEGs of 1600 x 1200 to {arguments.format or 'jpg'}, "
          f"median of {arguments.runs}")
    with tempfile.TemporaryDirectory() as folder:
        inputs = []
        for i in range(arguments.files):
            inputs.append(os.path.join(folder, f"photo{i:03}.jpg"))
            Image.fromarray(photo_like(1200, 1600, i)).save(inputs[-1], quality=90)
        out = os.path.join(folder, "out")
        os.mkdir(out)
        format_flags = ["--format", arguments.format] if arguments.format else []
        rates = {}

        def alone(threads):
            subprocess.run([program, *FLAGS, *format_flags, "--threads", str(threads), "--force",
                            "--quiet", "-o", out, *inputs], check=True)

        for threads in (1, cores):
            rates[("hlsadjust", threads)] = arguments.files / median_seconds(
                lambda: alone(threads), arguments.runs)
        base = rates[("hlsadjust", 1)]
        print(f"  hlsadjust alone, 1 thread:    {base:7.1f} files/s")
        print(f"  hlsadjust alone, {cores:2} threads:  {rates[('hlsadjust', cores)]:7.1f} files/s")
        targets = [output_name(source, out, arguments.format) for source in inputs]
        print("  workers   process pool        Dask           Dask / pool")
        for workers in sorted({1, 2, 4, cores}):
            with concurrent.futures.ProcessPoolExecutor(workers) as pool:
                list(pool.map(one_file, inputs[:workers], targets[:workers]))
                pool_rate = arguments.files / median_seconds(
                    lambda: list(pool.map(one_file, inputs, targets)), arguments.runs)
            with hlsfilter.dask.local_cluster(workers) as cluster, \
                    distributed.Client(cluster) as client:
                client.wait_for_workers(workers)

                def batch():
                    results = hlsfilter.dask.adjust_files(inputs, out, **VALUES,
                                                          format=arguments.format, client=client,
                                                          force=True)
                    assert all(r.error is None for r in results), results

                batch()
                dask_rate = arguments.files / median_seconds(batch, arguments.runs)
            print(f"  {workers:7}   {pool_rate:6.1f} files/s ({pool_rate / workers / base:4.2f})"
                  f"  {dask_rate:6.1f} files/s ({dask_rate / workers / base:4.2f})"
                  f"  {dask_rate / pool_rate:5.2f}")
        print("  (in brackets: efficiency per worker, against hlsadjust alone on 1 thread)")


if __name__ == "__main__":
    main()
