"""hlsfilter on Dask: chunked arrays block by block, and batches of image
files spread over a cluster.

    import dask.array, hlsfilter.dask
    adjusted = hlsfilter.dask.adjust_array(dask.array.from_array(image, chunks=(512, -1, -1)), 30)
    results = hlsfilter.dask.adjust_files(paths, "out/", hue=30, client=client)

A batch is one task per file. Inputs and the output folder are paths that
the client and every worker see alike (a shared file system). Each output
is written beside its target under a temporary name and renamed into
place, so it appears complete or not at all; a task that runs again after
its worker died removes what the dead attempt left. A file that fails is
reported by name and does not stop the others.
"""
import glob
import os
import sys
import time
import typing
import uuid

import numpy
import dask.array
import distributed
from PIL import Image

import hlsfilter

__all__ = ["FileResult", "adjust_array", "adjust_files", "local_cluster"]

class FileResult(typing.NamedTuple):
    """One file of a batch: error is None when the output was written, else
    a one-line message."""

    input: str
    output: str
    error: typing.Optional[str]


def _check_arguments(hue, lightness, saturation, order="rgb"):
    """Raises as hlsfilter.adjust would for these arguments."""
    hlsfilter.adjust(numpy.zeros((0, 0, 3), numpy.uint8), hue, lightness, saturation, order=order)


def _adjust_block(block, hue, lightness, saturation, order):
    # Dask runs blocks side by side; each stays on its one thread.
    return hlsfilter.adjust(block, hue, lightness, saturation, order=order, threads=1)


def adjust_array(darray: dask.array.Array, hue: int = 0, lightness: int = 0, saturation: int = 0,
                 *, order: str = "rgb") -> dask.array.Array:
    """A lazy dask array: ``darray`` (uint8, shape (H, W, 3) or (H, W, 4))
    adjusted block by block as :func:`hlsfilter.adjust` does. Chunks may
    split rows and columns; channels split across chunks are joined first."""
    if not isinstance(darray, dask.array.Array):
        raise TypeError(f"darray: expected a dask array, got {type(darray).__name__}")
    if darray.dtype != numpy.uint8:
        raise TypeError(f"darray: expected dtype uint8, got {darray.dtype}")
    if darray.ndim != 3 or darray.shape[2] not in (3, 4):
        raise ValueError(
            f"darray: expected shape (height, width, 3) or (height, width, 4), got {darray.shape}")
    _check_arguments(hue, lightness, saturation, order)
    if len(darray.chunks[2]) > 1:
        darray = darray.rechunk({2: -1})
    return darray.map_blocks(_adjust_block, dtype=numpy.uint8, hue=hue, lightness=lightness,
                             saturation=saturation, order=order)


# Pillow modes adjusted through an RGB(A) array, and the mode they come back in.
_COLOUR_MODES = {"RGB": "RGB", "RGBA": "RGBA", "L": "RGB", "LA": "RGBA"}


def _adjusted_image(image, values):
    """The adjusted Pillow image, in the input's mode where it can hold the result."""
    if image.mode == "P":
        # A palette image's pixels are its palette's colours: adjusting the
        # palette adjusts every pixel, and the indices stay as they are.
        palette = numpy.array(image.getpalette(), numpy.uint8).reshape(1, -1, 3)
        adjusted = image.copy()
        adjusted.putpalette(hlsfilter.adjust(palette, *values, threads=1).tobytes())
        return adjusted
    if image.mode not in _COLOUR_MODES:
        raise ValueError(f"{image.mode} images are not adjusted (RGB, RGBA, L, LA and P are)")
    colour = image.convert(_COLOUR_MODES[image.mode]) if image.mode in ("L", "LA") else image
    pixels = hlsfilter.adjust(numpy.asarray(colour), *values, threads=1)
    if image.mode in ("L", "LA") and (pixels[..., 0] == pixels[..., 1]).all() and (
            pixels[..., 1] == pixels[..., 2]).all():
        grey = pixels[..., 0] if image.mode == "L" else pixels[..., [0, 3]]
        return Image.fromarray(numpy.ascontiguousarray(grey), image.mode)
    return Image.fromarray(pixels, colour.mode)


def _save_options(source, adjusted):
    """What the output keeps of the input: ICC profile, EXIF, resolution,
    transparency, and for JPEG its quantisation tables and subsampling."""
    options = {}
    same_mode = adjusted.mode == source.mode
    # A grey image's transparent level means nothing in colour.
    keys = ("exif", "dpi", "progressive") + (("transparency",) if same_mode else ())
    for key in keys:
        if key in source.info:
            options[key] = source.info[key]
    profile = source.info.get("icc_profile")
    # A grey image that became colour cannot keep a grey profile.
    if profile and (same_mode or profile[16:20] != b"GRAY"):
        options["icc_profile"] = profile
    if source.format == "JPEG" and same_mode:
        from PIL import JpegImagePlugin

        options["qtables"] = source.quantization
        sampling = JpegImagePlugin.get_sampling(source)
        if sampling != -1:
            options["subsampling"] = sampling
    return options


def _remove_parts(folder, name, batch):
    for part in glob.glob(os.path.join(glob.escape(folder), f".{glob.escape(name)}.{batch}.*.part")):
        try:
            os.remove(part)
        except FileNotFoundError:
            pass


def _write(image, target, batch, **options):
    folder, name = os.path.split(target)
    part = os.path.join(folder, f".{name}.{batch}.{uuid.uuid4().hex[:8]}.part")
    try:
        with open(part, "xb") as f:
            image.save(f, **options)
            f.flush()
            os.fsync(f.fileno())
        os.replace(part, target)
    except BaseException:
        try:
            os.remove(part)
        except FileNotFoundError:
            pass
        raise


def _adjust_file(source, target, values, batch):
    """The task of one file; never raises for a file's own faults."""
    folder, name = os.path.split(target)
    # An attempt on a worker that died may have left its part behind.
    _remove_parts(folder, name, batch)
    try:
        with Image.open(source) as image:
            if getattr(image, "n_frames", 1) > 1:
                raise ValueError(f"has {image.n_frames} frames; only single images are adjusted")
            image.load()
            adjusted = _adjusted_image(image, values)
            _write(adjusted, target, batch, format=image.format,
                   **_save_options(image, adjusted))
    except (OSError, ValueError, SyntaxError, Image.DecompressionBombError) as error:
        return FileResult(source, target, _message(error))
    return FileResult(source, target, None)


def _message(error):
    text = getattr(error, "strerror", None) or str(error) or type(error).__name__
    return text.splitlines()[0] if text else type(error).__name__


class _Progress:
    """A one-line bar on stderr, shown when stderr is a terminal."""

    def __init__(self, total, visible):
        self.total = total
        self.visible = visible and sys.stderr.isatty()
        self.start = time.monotonic()

    def elapsed(self):
        return time.monotonic() - self.start

    def show(self, done, current=""):
        if self.visible:
            filled = 24 * done // max(self.total, 1)
            rate = done / self.elapsed() if self.elapsed() > 0 else 0.0
            sys.stderr.write(f"\r\033[K[{'#' * filled}{' ' * (24 - filled)}] {done}/{self.total} "
                             f"{os.path.basename(current)}  {rate:.1f} files/s")
            sys.stderr.flush()

    def clear(self):
        if self.visible:
            sys.stderr.write("\r\033[K")


def local_cluster(workers: typing.Optional[int] = None) -> distributed.LocalCluster:
    """A cluster of worker processes on this machine, one thread each (every
    file is a task of its own; the filter itself then runs on one core)."""
    return distributed.LocalCluster(n_workers=workers or os.cpu_count() or 1,
                                    threads_per_worker=1, processes=True, dashboard_address=None)


def _plan(inputs, output_dir, force):
    """(input, output, error or None) for every input; the errors are those
    found before anything runs."""
    plan = []
    seen = {}
    for source in inputs:
        target = os.path.join(output_dir, os.path.basename(source))
        error = None
        if not os.path.basename(source):
            error = "is not a file name"
        elif target in seen:
            error = f"has the same output name as {seen[target]}"
        elif os.path.exists(target) and os.path.exists(source) and os.path.samefile(source, target):
            error = "is its own output (choose another folder)"
        elif os.path.exists(target) and not force:
            error = f"{target} exists (replaced only with force)"
        seen.setdefault(target, source)
        plan.append(FileResult(source, target, error))
    return plan


def adjust_files(inputs: typing.Iterable[typing.Union[str, os.PathLike]],
                 output_dir: typing.Union[str, os.PathLike], *, hue: int = 0, lightness: int = 0,
                 saturation: int = 0, client: typing.Optional[distributed.Client] = None,
                 force: bool = False, progress: bool = False) -> typing.List[FileResult]:
    """Adjusts every input file into ``output_dir`` under its own name, one
    Dask task per file, and returns a :class:`FileResult` per input in order.

    Files are read and written with Pillow in their own format, keeping the
    ICC profile, EXIF and resolution (JPEG also its quantisation tables).
    RGB, RGBA, L, LA and palette images are adjusted; a grey image that the
    adjustment makes colourful is written as RGB(A). ``client`` is a
    ``distributed.Client``; None uses the current one, or a local cluster
    for the call. Existing outputs are refused unless ``force``. With
    ``progress``, a bar (on a terminal), each failure and a summary go to
    stderr."""
    values = (hue, lightness, saturation)
    _check_arguments(*values)
    inputs = [os.fspath(source) for source in inputs]
    output_dir = os.fspath(output_dir)
    if not os.path.isdir(output_dir):
        raise NotADirectoryError(f"{output_dir}: not a directory")
    plan = _plan(inputs, output_dir, force)
    if client is None:
        try:
            client = distributed.get_client()
        except ValueError:
            with local_cluster() as cluster, distributed.Client(cluster) as local:
                return adjust_files(inputs, output_dir, hue=hue, lightness=lightness,
                                    saturation=saturation, client=local, force=force,
                                    progress=progress)

    batch = uuid.uuid4().hex[:12]
    results = list(plan)
    bar = _Progress(len(plan), progress)
    futures = {}
    for index, planned in enumerate(plan):
        if planned.error is None:
            future = client.submit(_adjust_file, planned.input, planned.output, values, batch,
                                   key=f"hlsfilter-file-{batch}-{index}")
            futures[future] = index
    done = len(plan) - len(futures)

    def report(result):
        if progress and result.error is not None:
            bar.clear()
            print(f"hlsfilter.dask: {result.input}: {result.error}", file=sys.stderr)

    for result in results:
        report(result)
    for future in distributed.as_completed(futures):
        index = futures[future]
        try:
            result = future.result()
        except Exception as error:  # the task itself failed, e.g. its workers kept dying
            result = FileResult(plan[index].input, plan[index].output,
                                f"{type(error).__name__}: {_message(error)}")
        results[index] = result
        report(result)
        done += 1
        bar.show(done, result.input)
    bar.clear()
    if progress:
        failed = sum(result.error is not None for result in results)
        summary = f"adjusted {len(results) - failed} of {len(results)} files into {output_dir}"
        summary += f" in {bar.elapsed():.1f} s" + (f"; {failed} failed" if failed else "")
        print(summary, file=sys.stderr)
    return results
