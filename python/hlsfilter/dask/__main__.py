"""python3 -m hlsfilter.dask: adjust image files on a Dask cluster, as
hlsadjust would, one task per file.

Exit status: 0 when every file was adjusted (or was done before, with
--resume), 1 when one failed (the others are still done), 2 for a usage
error, 4 when the cluster could not be reached or stopped working (no
workers for the stall timeout) and 130 when interrupted.
"""
import argparse
import logging
import os
import signal
import sys

EXIT_FILE = 1
EXIT_USAGE = 2
EXIT_CLUSTER = 4
EXIT_INTERRUPTED = 128 + signal.SIGINT


def _count(flag, low, high=None):
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"'{text}' is not a whole number") from None
        if value < low or (high is not None and value > high):
            raise argparse.ArgumentTypeError(
                f"{value} is out of range ({low} to {high})" if high is not None else f"at least {low}")
        return value
    return parse


def _seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a number of seconds") from None
    if not value > 0:
        raise argparse.ArgumentTypeError("must be more than 0")
    return value


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        """A usage error in one line, as hlsadjust gives it."""
        self.exit(EXIT_USAGE, f"{self.prog}: {message} (see --help)\n")


def parser():
    p = _Parser(
        prog="python3 -m hlsfilter.dask",
        description="Adjust image files into a folder on a Dask cluster, one task per file, each "
                    "written as hlsadjust writes it.",
        epilog="Exit status: 0 done, 1 a file failed, 2 usage error, 4 cluster unreachable or "
               "stalled, 130 interrupted. Outputs keep their inputs' folders below the folder the "
               "inputs share.")
    p.add_argument("files", nargs="*", metavar="INPUT",
                   help="image files, folders, glob patterns (quoted) or fsspec URLs")
    p.add_argument("-o", "--output-dir", required=True, metavar="DIR",
                   help="the folder the outputs go to (it must exist)")
    p.add_argument("--from", dest="lists", action="append", default=[], metavar="FILE",
                   help="read more inputs from FILE, one a line ('-': standard input)")
    p.add_argument("-r", "--recursive", action="store_true",
                   help="take the image files of folders below the folders given too")
    adjust = p.add_argument_group("adjustments (values beyond -100..100 percent act as -100 and 100)")
    adjust.add_argument("--hue", type=int, metavar="DEGREES", help="rotate every hue")
    adjust.add_argument("--lightness", type=int, metavar="PERCENT",
                        help="lighten (+) or darken (-)")
    adjust.add_argument("--saturation", type=int, metavar="PERCENT",
                        help="saturate (+) or desaturate (-)")
    adjust.add_argument("--params", metavar="RECORD",
                        help='a whole parameter record, e.g. "HLS  HVAL30 LVAL-10 SVAL20;", applied '
                             "before the flags above")
    files = p.add_argument_group("outputs (as hlsadjust's options of the same names)")
    files.add_argument("--format", metavar="FORMAT",
                       help="write every output as png, jpg, tif, webp, bmp, ppm or gif (default: the "
                            "input's own extension)")
    files.add_argument("--quality", type=_count("--quality", 1, 100), metavar="N",
                       help="JPEG and lossy WebP quality 1..100 (default 92)")
    files.add_argument("--png-level", type=_count("--png-level", 0, 9), metavar="N",
                       help="PNG compression 0 (none) ..9 (default 6)")
    files.add_argument("--lossless", action="store_true", help="write WebP losslessly")
    files.add_argument("--strip", action="store_true",
                       help="write no metadata (profiles, EXIF, XMP, text)")
    files.add_argument("--force", action="store_true",
                       help="replace existing outputs that no earlier batch recorded")
    files.add_argument("--resume", action="store_true",
                       help="skip outputs an earlier batch wrote from the same input with the same "
                            "settings, and do the rest")
    files.add_argument("--max-pixels", type=_count("--max-pixels", 1), metavar="N",
                       help="refuse larger images (default 268435456)")
    files.add_argument("--max-memory", metavar="SIZE",
                       help="refuse images that need more memory, e.g. 512M or 4G (default: half "
                            "the worker machine's)")
    running = p.add_argument_group("running")
    running.add_argument("--scheduler", metavar="ADDRESS",
                         help="a running scheduler, e.g. tcp://10.0.0.5:8786 (default: a cluster of "
                              "worker processes on this machine)")
    running.add_argument("--workers", type=_count("--workers", 1), metavar="N",
                         help="worker processes of the local cluster (default: one per core)")
    running.add_argument("--threads", type=_count("--threads", 1, 1024), default=1, metavar="N",
                         help="threads for each file's filter and compression (default 1)")
    running.add_argument("--connect-timeout", type=_seconds, default=5.0, metavar="SECONDS",
                         help="give up on a scheduler that does not answer within this (default 5)")
    running.add_argument("--stall-timeout", type=_seconds, default=60.0, metavar="SECONDS",
                         help="stop when the scheduler has had no workers this long (default 60)")
    running.add_argument("--report", metavar="FILE",
                         help="write a JSON line per file to FILE: input, output, settings, status, "
                              "seconds, worker")
    running.add_argument("--progress-interval", type=_seconds, default=10.0, metavar="SECONDS",
                         help="when stderr is no terminal, a progress line this often (default 10)")
    running.add_argument("-q", "--quiet", action="store_true",
                         help="no progress or summary (failures are still printed)")
    return p


def parse_arguments(argv):
    import hlsfilter

    p = parser()
    arguments = p.parse_args(argv)
    try:
        settings = hlsfilter.Filter.from_params(arguments.params) if arguments.params \
            else hlsfilter.Filter()
        for name in ("hue", "lightness", "saturation"):
            if getattr(arguments, name) is not None:
                setattr(settings, name, getattr(arguments, name))
    except ValueError as error:
        p.error(str(error))
    try:
        for source in arguments.lists:
            from hlsfilter.dask._inputs import read_list

            arguments.files += read_list(sys.stdin if source == "-" else source)
    except OSError as error:
        p.error(f"--from {error.filename}: {error.strerror}")
    if not arguments.files:
        p.error("no input files (give INPUT or --from FILE)")
    return p, arguments, settings


def prepare(arguments, settings):
    """The batch, planned before any cluster starts."""
    from hlsfilter.dask import _batch

    values = _batch.Settings(
        settings.hue, settings.lightness, settings.saturation, arguments.format, arguments.quality,
        arguments.png_level, arguments.lossless, arguments.strip, arguments.threads,
        arguments.max_pixels, arguments.max_memory)
    return _batch.Batch(arguments.files, arguments.output_dir, values, recursive=arguments.recursive,
                        force=arguments.force, resume=arguments.resume)


def run(arguments, batch, client):
    from hlsfilter.dask import _batch

    results = batch.run(client, progress=not arguments.quiet, report=arguments.report,
                        stall_timeout=arguments.stall_timeout,
                        progress_interval=arguments.progress_interval)
    if arguments.quiet:
        for result in results:
            if result.error is not None:
                print(f"hlsfilter.dask: {_batch.escaped(result.error)}", file=sys.stderr)
    return EXIT_FILE if any(result.status == "failed" for result in results) else 0


def _connect(arguments):
    import distributed

    try:
        return distributed.Client(arguments.scheduler, timeout=arguments.connect_timeout)
    except (OSError, TimeoutError) as error:
        raise ConnectionError(f"cannot reach the scheduler at {arguments.scheduler}: {error}") from None


def _local_cluster(workers):
    """The local cluster, whose worker processes ignore SIGINT: Ctrl-C on a
    terminal reaches the whole process group, and the batch, not each
    worker, answers it. The processes started now inherit the ignored
    signal; one started later (in place of a dead one) ignores it once its
    preload runs."""
    import hlsfilter.dask

    # Worker processes read their log levels from the environment as they
    # start; theirs would bury the batch's lines.
    os.environ.setdefault("DASK_LOGGING__DISTRIBUTED", "error")
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        return hlsfilter.dask.local_cluster(workers, preload=["hlsfilter.dask._ignore_interrupts"])
    finally:
        signal.signal(signal.SIGINT, previous)


def main(argv=None):
    p, arguments, settings = parse_arguments(argv)
    # The cluster's own log lines would bury the batch's; its errors reach
    # the user as the batch's.
    logging.getLogger("distributed").setLevel(logging.CRITICAL)
    import distributed
    import hlsfilter.dask

    try:
        batch = prepare(arguments, settings)
        if arguments.scheduler:
            with _connect(arguments) as client:
                return run(arguments, batch, client)
        with _local_cluster(arguments.workers) as cluster, distributed.Client(cluster) as client:
            return run(arguments, batch, client)
    except ValueError as error:
        p.error(str(error))
    except (ConnectionError, hlsfilter.dask.ClusterError) as error:
        print(f"hlsfilter.dask: {error}", file=sys.stderr)
        return EXIT_CLUSTER
    except OSError as error:
        print(f"hlsfilter.dask: {error}", file=sys.stderr)
        return EXIT_FILE
    except KeyboardInterrupt:
        print("hlsfilter.dask: interrupted; what had not started was cancelled (rerun with "
              "--resume to finish)", file=sys.stderr)
        return EXIT_INTERRUPTED


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:  # a second Ctrl-C while shutting down
        sys.exit(EXIT_INTERRUPTED)
