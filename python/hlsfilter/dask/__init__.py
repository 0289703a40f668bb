"""hlsfilter on Dask: chunked arrays block by block, and batches of image
files spread over a cluster.

    import dask.array, hlsfilter.dask
    adjusted = hlsfilter.dask.adjust_array(dask.array.from_array(image, chunks=(512, -1, -1)), 30)
    results = hlsfilter.dask.adjust_files(paths, "out/", hue=30, client=client)

A batch is one task per file, and each task runs hlsadjust on its file
(:func:`hlsfilter.adjust_file`), so a batch writes the bytes hlsadjust
writes. Inputs are paths that the client and every worker see alike (a
shared file system) or fsspec URLs; the output folder is a shared path.
Outputs appear complete or not at all, and the output folder keeps a
record of what made each one, so that a rerun with ``resume=True`` skips
what is done. A file that fails is reported by name and does not stop the
others.
"""
import os
import typing

import numpy
import dask.array
import distributed

import hlsfilter
from ._batch import Batch, ClusterError, FileResult, Settings

__all__ = ["ClusterError", "FileResult", "adjust_array", "adjust_files", "local_cluster"]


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


def local_cluster(workers: typing.Optional[int] = None, **options) -> distributed.LocalCluster:
    """A cluster of worker processes on this machine, one thread each (every
    file is a task of its own; the filter itself then runs on one core).
    ``options`` go to ``distributed.LocalCluster``."""
    # No dashboard; the scheduler's HTTP routes on a free port rather than
    # on 8787, which another cluster may hold.
    return distributed.LocalCluster(n_workers=workers or os.cpu_count() or 1,
                                    threads_per_worker=1, processes=True, dashboard_address=None,
                                    scheduler_kwargs={"dashboard_address": ":0"}, **options)


def adjust_files(inputs: typing.Iterable[typing.Union[str, os.PathLike]],
                 output_dir: typing.Union[str, os.PathLike], *, hue: int = 0, lightness: int = 0,
                 saturation: int = 0, format: typing.Optional[str] = None,
                 quality: typing.Optional[int] = None, png_level: typing.Optional[int] = None,
                 lossless: bool = False, strip: bool = False, threads: typing.Optional[int] = 1,
                 max_pixels: typing.Optional[int] = None,
                 max_memory: typing.Optional[typing.Union[int, str]] = None,
                 recursive: bool = False, force: bool = False, resume: bool = False,
                 client: typing.Optional[distributed.Client] = None, progress: bool = False,
                 report: typing.Optional[typing.Union[str, os.PathLike]] = None,
                 stall_timeout: float = 60.0,
                 progress_interval: float = 10.0) -> typing.List[FileResult]:
    """Adjusts every input into ``output_dir``, one Dask task per file, as
    hlsadjust would, and returns a :class:`FileResult` per file in order.

    ``inputs`` are files, folders (their image files; below them too with
    ``recursive``), glob patterns and fsspec URLs of any of these. Each
    output keeps its input's path below the folder all inputs share, with
    its extension replaced by ``format`` when given. ``quality``,
    ``png_level``, ``lossless``, ``strip``, ``threads`` (per task; default
    1), ``max_pixels`` and ``max_memory`` are hlsadjust's options, each
    passed to the files whose format it applies to.

    An existing output is refused unless ``force``; with ``resume``, outputs
    that an earlier batch wrote from the same input with the same settings
    are skipped and the rest are done again. ``client`` is a
    ``distributed.Client``; None uses the current one, or a local cluster
    for the call. With ``progress``, progress lines, each failure and a
    summary go to stderr; ``report`` names a file that gets a JSON line per
    file. With no workers for ``stall_timeout`` seconds, raises
    :class:`ClusterError`; interrupted, cancels what has not started."""
    _check_arguments(hue, lightness, saturation)
    settings = Settings(hue, lightness, saturation, format, quality, png_level, lossless, strip,
                        threads, max_pixels, max_memory)
    batch = Batch(inputs, output_dir, settings, recursive=recursive, force=force, resume=resume)
    options = dict(progress=progress, report=report, stall_timeout=stall_timeout,
                   progress_interval=progress_interval)
    if client is None:
        try:
            client = distributed.get_client()
        except ValueError:  # none: a local cluster for the call
            with local_cluster() as cluster, distributed.Client(cluster) as local:
                return batch.run(local, **options)
    return batch.run(client, **options)
