"""A batch of files on a Dask cluster: planned against the output folder's
record, one task per file, watched for progress and for a cluster that
stops answering, recorded as results arrive."""
import concurrent.futures
import json
import os
import re
import sys
import time
import typing
import uuid

import distributed


from .._files import output_format
from . import _inputs
from ._manifest import Manifest, remove_leftovers, source_identity
from ._task import adjust_one


class FileResult(typing.NamedTuple):
    """One file of a batch. status is "written", "skipped" (done by an
    earlier run, with --resume), "failed" or "cancelled"; error is None
    unless it failed, else a one-line message that names the file."""

    input: str
    output: str
    error: typing.Optional[str]
    status: str = "written"
    seconds: typing.Optional[float] = None
    worker: typing.Optional[str] = None
    notices: typing.Tuple[str, ...] = ()


class ClusterError(RuntimeError):
    """The cluster stopped doing the batch: no workers (or no scheduler) for
    the stall timeout."""


def escaped(text: str) -> str:
    """Text with control characters as \\xNN, safe to print on a terminal."""
    return re.sub(r"[\x00-\x1f\x7f-\x9f]", lambda m: f"\\x{ord(m.group()):02x}", text)


class Settings(typing.NamedTuple):
    """A batch's settings, as hlsadjust's options."""

    hue: int = 0
    lightness: int = 0
    saturation: int = 0
    format: typing.Optional[str] = None
    quality: typing.Optional[int] = None
    png_level: typing.Optional[int] = None
    lossless: bool = False
    strip: bool = False
    threads: typing.Optional[int] = 1
    max_pixels: typing.Optional[int] = None
    max_memory: typing.Optional[typing.Union[int, str]] = None

    def check(self, formats: typing.Set[str]):
        """Refuses, as hlsadjust does, a format it does not know and an option
        that would change none of the outputs (formats: those the batch writes)."""
        if self.format is not None and output_format("x." + self.format) is None:
            raise ValueError(f"--format: unknown format '{self.format}' "
                             "(png, jpg, tif, webp, bmp, ppm, gif)")
        if not formats:
            return  # none known yet: each file's error comes with it
        wanted = {"jpeg"} | (set() if self.lossless else {"webp"})
        if self.quality is not None and not formats & wanted:
            raise ValueError("--quality does nothing here: no output is JPEG" +
                             ("" if self.lossless else " or WebP"))
        if self.png_level is not None and "png" not in formats:
            raise ValueError("--png-level does nothing here: no output is PNG")
        if self.lossless and "webp" not in formats:
            raise ValueError("--lossless does nothing here: no output is WebP")

    def for_format(self, format: typing.Optional[str]) -> typing.Tuple[dict, dict]:
        """(what is passed to hlsadjust, what is recorded) for an output of
        this format: only the options that apply to it."""
        recorded = {"hue": self.hue, "lightness": self.lightness, "saturation": self.saturation,
                    "format": format, "strip": self.strip}
        if format == "jpeg" or (format == "webp" and not self.lossless):
            recorded["quality"] = self.quality
        if format == "png":
            recorded["png_level"] = self.png_level
        if format == "webp":
            recorded["lossless"] = self.lossless
        passed = {key: value for key, value in recorded.items() if key != "format"}
        passed.update(threads=self.threads, max_pixels=self.max_pixels, max_memory=self.max_memory)
        return passed, recorded


class _Progress:
    """A line redrawn on a terminal, else a plain line every `interval`
    seconds; failures and the summary in both cases."""

    def __init__(self, total, visible, interval, client):
        self.total = total
        self.visible = visible
        self.terminal = visible and sys.stderr.isatty()
        self.interval = interval
        self.client = client
        self.start = time.monotonic()
        # A terminal's line is drawn at once; plain lines come at intervals.
        self.shown = float("-inf") if self.terminal else self.start
        self.counts = {"written": 0, "skipped": 0, "failed": 0, "cancelled": 0}
        self.current = ""

    def elapsed(self):
        return time.monotonic() - self.start

    def count(self, result):
        self.counts[result.status] += 1
        self.current = result.input
        if result.error is not None and self.visible:
            self.clear()
            print(f"hlsfilter.dask: {escaped(result.error)}", file=sys.stderr, flush=True)

    def done(self):
        return sum(self.counts.values())

    def rate(self):
        written = self.counts["written"] + self.counts["failed"]
        return written / self.elapsed() if self.elapsed() >= 1 else None

    def tick(self, workers, force=False):
        now = time.monotonic()
        if not self.visible or (now - self.shown < (0.2 if self.terminal else self.interval)
                                and not force):
            return
        self.shown = now
        rate = self.rate()
        rate = f", {rate:.1f} files/s" if rate is not None else ""
        if self.terminal:
            filled = 24 * self.done() // max(self.total, 1)
            sys.stderr.write(f"\r\033[K[{'#' * filled}{' ' * (24 - filled)}] {self.done()}/{self.total} "
                             f"{escaped(os.path.basename(self.current))}{rate}, {workers} workers")
        else:
            failed = f", {self.counts['failed']} failed" if self.counts["failed"] else ""
            sys.stderr.write(f"hlsfilter.dask: {self.done()} of {self.total} files done{failed}"
                             f"{rate}, {workers} workers, {self.elapsed():.0f} s\n")
        sys.stderr.flush()

    def clear(self):
        if self.terminal:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()

    def summary(self, output_dir):
        self.clear()
        if not self.visible:
            return
        done = self.counts["written"] + self.counts["skipped"]
        text = f"adjusted {done} of {self.total} files into {escaped(output_dir)} in {self.elapsed():.1f} s"
        if self.counts["skipped"]:
            text += f" ({self.counts['skipped']} done before)"
        for status in ("failed", "cancelled"):
            if self.counts[status]:
                text += f"; {self.counts[status]} {status}"
        print(text, file=sys.stderr, flush=True)


class _Report:
    """--report: a JSON line per file as its result arrives."""

    def __init__(self, path):
        self.file = open(path, "w", encoding="utf-8") if path is not None else None

    def add(self, result, settings):
        if self.file is not None:
            record = {"input": result.input, "output": result.output, "settings": settings,
                      "status": result.status, "seconds": result.seconds, "worker": result.worker}
            if result.error is not None:
                record["error"] = result.error
            if result.notices:
                record["notices"] = list(result.notices)
            self.file.write(json.dumps(record) + "\n")
            self.file.flush()

    def close(self):
        if self.file is not None:
            self.file.close()


def _workers(client):
    """The number of workers the client last heard of; 0 when it has lost
    its scheduler."""
    if client.status != "running":
        return 0
    try:
        return len(client.scheduler_info().get("workers", {}))
    except (OSError, AttributeError):
        return 0


class Batch:
    """A batch planned against its output folder's record, before any
    cluster is involved: the errors found meanwhile (a usage error raises
    ValueError) come before a cluster starts."""

    def __init__(self, inputs, output_dir, settings: Settings, *, recursive=False, force=False,
                 resume=False):
        self.output_dir, self.planned, self.identities, self.results, self.recorded, \
            self.submit, self.manifest = _prepare(inputs, os.fspath(output_dir), settings,
                                                  recursive, force, resume)

    def run(self, client, *, progress=False, report=None, stall_timeout=60.0,
            progress_interval=10.0) -> typing.List[FileResult]:
        """Runs the batch's tasks on the client's cluster."""
        return _run(self, client, progress, report, stall_timeout, progress_interval)


def _prepare(inputs, output_dir, settings, recursive, force, resume):
    if not os.path.isdir(output_dir):
        raise NotADirectoryError(f"{output_dir}: not a directory")
    planned = _inputs.plan([os.fspath(i) for i in inputs], output_dir, recursive=recursive,
                           format=settings.format)
    formats = [output_format(p.relative) for p in planned]
    settings.check({f for f in formats if f is not None})
    manifest = Manifest(output_dir)
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        identities = list(pool.map(lambda p: source_identity(p.path) if p.error is None else None,
                                   planned))

    results: typing.List[typing.Optional[FileResult]] = [None] * len(planned)
    recorded_settings = [None] * len(planned)
    submit = []  # (index, options, replace)
    for index, (item, fmt, identity) in enumerate(zip(planned, formats, identities)):
        target = os.path.join(output_dir, item.relative)
        options, recorded = settings.for_format(fmt)
        recorded_settings[index] = recorded
        if item.error is not None:
            results[index] = FileResult(item.path, target, f"{item.path}: {item.error}", "failed")
        elif resume and manifest.is_done(item.relative, identity, recorded, target):
            results[index] = FileResult(item.path, target, None, "skipped")
        elif os.path.lexists(target) and not force and not (resume and manifest.knows(item.relative)):
            results[index] = FileResult(item.path, target, f"{target}: already exists (use --force to "
                                        "replace it, or --resume to finish an earlier batch)", "failed")
        else:
            submit.append((index, options, os.path.lexists(target)))
    return output_dir, planned, identities, results, recorded_settings, submit, manifest


def _run(batch, client, progress, report, stall_timeout, progress_interval):
    output_dir, planned, identities, results, recorded_settings, submit, manifest = (
        batch.output_dir, batch.planned, batch.identities, list(batch.results), batch.recorded,
        batch.submit, batch.manifest)
    remove_leftovers(output_dir, [p.relative for p, r in zip(planned, results)
                                  if r is None or r.status == "skipped"])
    manifest.open()
    manifest.add({"output": planned[i].relative, "status": "planned", "input": planned[i].path,
                  "source": identities[i], "settings": recorded_settings[i]} for i, _, _ in submit)
    log = _Report(report)
    bar = _Progress(len(planned), progress, progress_interval, client)
    pending = {}
    try:
        for index, result in enumerate(results):
            if result is not None:
                bar.count(result)
                log.add(result, recorded_settings[index])
        run_id = uuid.uuid4().hex[:12]
        finished = distributed.as_completed(with_results=True, raise_errors=False)
        if submit:
            futures = client.map(
                adjust_one, [planned[i].path for i, _, _ in submit], [output_dir] * len(submit),
                [planned[i].relative for i, _, _ in submit], [o for _, o, _ in submit],
                [r for _, _, r in submit], key=[f"hlsfilter-file-{run_id}-{i}" for i, _, _ in submit],
                pure=False)
            for (index, _, _), future in zip(submit, futures):
                pending[future.key] = (index, future)
            # Results come as the cluster's own thread gathers them: fetching
            # each from here would wait for that thread once per file.
            finished.update(futures)
        workers = _workers(client)
        seen_workers = time.monotonic()
        checked = 0.0
        while pending:
            ready = finished.next_batch(block=False)
            if not ready:
                time.sleep(0.02)
            for future, outcome in ready:
                index, _ = pending.pop(future.key)
                result, written = _result(future, outcome, planned[index].path,
                                          os.path.join(output_dir, planned[index].relative))
                results[index] = result
                if result.status == "written":
                    manifest.add([{"output": planned[index].relative, "status": "written",
                                   "input": planned[index].path, "source": identities[index],
                                   "settings": recorded_settings[index], "written": written}])
                bar.count(result)
                log.add(result, recorded_settings[index])
            now = time.monotonic()
            if now - checked >= 0.5:
                checked = now
                workers = _workers(client)
                if workers:
                    seen_workers = now
                elif now - seen_workers > stall_timeout:
                    raise ClusterError(
                        f"no workers for {stall_timeout:g} s (scheduler {client.scheduler.address}); "
                        f"{len(pending)} of {len(planned)} files not done; rerun with --resume "
                        "to finish")
            bar.tick(workers)
    except BaseException:
        # Interrupted or stalled: what has not started never will, and what
        # runs writes complete outputs or none.
        if pending:
            try:
                client.cancel([future for _, future in pending.values()])
            except Exception:  # the scheduler may be gone
                pass
            for index, _ in pending.values():
                results[index] = FileResult(planned[index].path,
                                            os.path.join(output_dir, planned[index].relative),
                                            None, "cancelled")
                bar.counts["cancelled"] += 1
                log.add(results[index], recorded_settings[index])
        raise
    finally:
        manifest.close()
        log.close()
        bar.summary(output_dir)
    return results


def _result(future, outcome, source, target):
    """The FileResult of a finished task, and the written output's identity;
    outcome is the task's result, or for one that failed, what as_completed
    gives: (type, exception, traceback) or the exception."""
    if future.status == "finished":
        return FileResult(source, target, outcome["error"], outcome["status"], outcome["seconds"],
                          outcome["worker"], tuple(outcome["notices"])), outcome.get("written")
    error = outcome[1] if isinstance(outcome, tuple) else outcome
    if not isinstance(error, BaseException):  # e.g. its workers kept dying
        return FileResult(source, target, f"{source}: task {future.status}", "failed"), None
    text = str(error).splitlines()[0] if str(error) else ""
    return FileResult(source, target, f"{source}: {type(error).__name__}" +
                      (f": {text}" if text else ""), "failed"), None
