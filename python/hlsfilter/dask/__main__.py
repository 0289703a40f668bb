"""python3 -m hlsfilter.dask: adjust image files on a Dask cluster.

Without --scheduler, a cluster of worker processes on this machine runs
the batch. The exit status is 0 when every file was adjusted, 1 when one
failed (the others are still done) and 2 for a usage error.
"""
import argparse
import sys

import distributed

import hlsfilter
import hlsfilter.dask


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="python3 -m hlsfilter.dask",
        description="Adjust image files into a folder, one Dask task per file.")
    parser.add_argument("files", nargs="+", metavar="FILE")
    parser.add_argument("-o", "--output-dir", required=True, metavar="DIR")
    parser.add_argument("--hue", type=int, metavar="DEGREES")
    parser.add_argument("--lightness", type=int, metavar="PERCENT")
    parser.add_argument("--saturation", type=int, metavar="PERCENT")
    parser.add_argument("--params", metavar="RECORD",
                        help='a whole parameter record, applied before the flags above')
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a running scheduler, e.g. tcp://10.0.0.5:8786 (default: a local cluster)")
    parser.add_argument("--workers", type=int, metavar="N",
                        help="worker processes of the local cluster (default: one per core)")
    parser.add_argument("--force", action="store_true", help="replace existing outputs")
    parser.add_argument("--quiet", action="store_true", help="no progress bar or summary")
    arguments = parser.parse_args(argv)
    try:
        settings = hlsfilter.Filter.from_params(arguments.params) if arguments.params else hlsfilter.Filter()
        for name in ("hue", "lightness", "saturation"):
            if getattr(arguments, name) is not None:
                setattr(settings, name, getattr(arguments, name))
    except ValueError as error:
        parser.error(str(error))
    if arguments.workers is not None and arguments.workers < 1:
        parser.error("--workers: at least 1")
    return arguments, settings


def run(arguments, settings, client):
    results = hlsfilter.dask.adjust_files(
        arguments.files, arguments.output_dir, hue=settings.hue, lightness=settings.lightness,
        saturation=settings.saturation, client=client, force=arguments.force,
        progress=not arguments.quiet)
    if arguments.quiet:
        for result in results:
            if result.error is not None:
                print(f"hlsfilter.dask: {result.input}: {result.error}", file=sys.stderr)
    return 1 if any(result.error is not None for result in results) else 0


def main(argv=None):
    arguments, settings = parse_arguments(argv)
    try:
        if arguments.scheduler:
            with distributed.Client(arguments.scheduler) as client:
                return run(arguments, settings, client)
        with hlsfilter.dask.local_cluster(arguments.workers) as cluster, \
                distributed.Client(cluster) as client:
            return run(arguments, settings, client)
    except (OSError, TimeoutError) as error:
        print(f"hlsfilter.dask: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
