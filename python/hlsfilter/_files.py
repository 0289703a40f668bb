"""Image files through the command-line tool's own pipeline: hlsadjust's
decoders, metadata handling, encoders, limits and atomic output, so that a
file adjusted from Python has the bytes hlsadjust writes."""
import ctypes
import functools
import os
import shutil
import signal
import subprocess
import typing

__all__ = ["FileError", "adjust_file", "find_hlsadjust", "output_format"]

# Output extensions hlsadjust knows (host/codecs/codec.cpp) and the format
# each writes, which decides the encoder options that apply to it.
OUTPUT_FORMATS = {
    "png": "png", "jpg": "jpeg", "jpeg": "jpeg", "tif": "tiff", "tiff": "tiff",
    "webp": "webp", "bmp": "bmp", "ppm": "ppm", "pnm": "ppm", "pgm": "ppm", "gif": "gif",
}


class FileError(OSError):
    """A file hlsadjust could not read or write: its one-line message names
    the file and what is wrong."""


def output_format(path: typing.Union[str, os.PathLike]) -> typing.Optional[str]:
    """The format hlsadjust writes for this output name ("png", "jpeg",
    "tiff", "webp", "bmp", "ppm" or "gif"), or None for an unknown extension."""
    name = os.path.basename(os.fspath(path))
    _, dot, extension = name.rpartition(".")
    return OUTPUT_FORMATS.get(extension.lower()) if dot else None


def _candidates():
    """Where hlsadjust is looked for after $HLSADJUST, in order."""
    package = os.path.dirname(os.path.abspath(__file__))
    yield os.path.join(package, "bin", "hlsadjust")  # installed with the package
    # The build tree: <build>/python/hlsfilter beside <build>/host/hlsadjust.
    yield os.path.join(package, os.pardir, os.pardir, "host", "hlsadjust")
    # An installed prefix: <prefix>/lib/pythonX.Y/site-packages/hlsfilter.
    yield os.path.join(package, os.pardir, os.pardir, os.pardir, os.pardir, "bin", "hlsadjust")
    found = shutil.which("hlsadjust")
    if found:
        yield found


def _executable(path):
    return os.path.isfile(path) and os.access(path, os.X_OK)


def find_hlsadjust() -> str:
    """The hlsadjust program: $HLSADJUST when set, else the one installed in
    the package folder (bin/hlsadjust), the build tree's, the installed
    prefix's bin/, then the first on PATH."""
    given = os.environ.get("HLSADJUST")
    if given:
        if not _executable(given):
            raise FileNotFoundError(f"HLSADJUST={given}: not an executable file")
        return given
    for path in _candidates():
        if _executable(path):
            return os.path.normpath(path)
    raise FileNotFoundError("hlsadjust not found: set HLSADJUST to its path, or install it beside "
                            "the package (hlsfilter/bin/), under the package's prefix or on PATH")


_PR_SET_PDEATHSIG = 1
try:
    _prctl = ctypes.CDLL(None, use_errno=True).prctl
except (OSError, AttributeError):
    _prctl = None


def _end_with_parent(parent):
    """In the child: ended (with SIGTERM, which lets hlsadjust remove what it
    was writing) when the process that started it dies, even by SIGKILL."""
    def prepare():
        if _prctl is not None:
            _prctl(_PR_SET_PDEATHSIG, int(signal.SIGTERM), 0, 0, 0)
        if os.getppid() != parent:  # died before the line above
            os._exit(1)
    return prepare


@functools.lru_cache(maxsize=None)
def _setpriv():
    """util-linux's setpriv, when it can give hlsadjust the same parent-death
    signal: a child started through it lets Python use vfork, where code
    run in the child (preexec_fn) needs a full fork, which costs a large
    process (a Dask worker) some 10 ms a file."""
    path = shutil.which("setpriv")
    try:
        if path and subprocess.run([path, "--pdeathsig", "TERM", "--", "true"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            return path
    except OSError:
        pass
    return None


def _arguments(hue, lightness, saturation, quality, png_level, lossless, strip, threads, force,
               max_pixels, max_memory):
    arguments = ["--hue", str(int(hue)), "--lightness", str(int(lightness)),
                 "--saturation", str(int(saturation))]
    for flag, value in (("--quality", quality), ("--png-level", png_level), ("--threads", threads),
                        ("--max-pixels", max_pixels), ("--max-memory", max_memory)):
        if value is not None:
            arguments += [flag, str(value)]
    for flag, value in (("--lossless", lossless), ("--strip", strip), ("--force", force)):
        if value:
            arguments.append(flag)
    return arguments


def _run(command):
    """(exit status, stderr) of hlsadjust; interrupted, it is stopped with
    SIGTERM so that it removes what it was writing, and waited for."""
    setpriv = _setpriv()
    if setpriv:
        command, prepare = [setpriv, "--pdeathsig", "TERM", "--"] + command, None
    else:
        prepare = _end_with_parent(os.getpid())
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, start_new_session=True, preexec_fn=prepare)
    try:
        _, errors = process.communicate()
    except BaseException:
        process.terminate()
        process.wait()
        raise
    return process.returncode, errors.decode("utf-8", "replace")


def adjust_file(source: typing.Union[str, os.PathLike], target: typing.Union[str, os.PathLike],
                hue: int = 0, lightness: int = 0, saturation: int = 0, *,
                quality: typing.Optional[int] = None, png_level: typing.Optional[int] = None,
                lossless: bool = False, strip: bool = False, threads: typing.Optional[int] = None,
                force: bool = False, max_pixels: typing.Optional[int] = None,
                max_memory: typing.Optional[typing.Union[int, str]] = None) -> typing.List[str]:
    """Adjusts the image file ``source`` into ``target`` exactly as
    ``hlsadjust`` does (it runs the program found by :func:`find_hlsadjust`),
    in the format ``target``'s extension names, and returns hlsadjust's
    notices (for instance metadata the format cannot hold).

    ``quality`` (JPEG and lossy WebP), ``png_level``, ``lossless`` (WebP),
    ``strip``, ``threads`` (default: every core), ``force`` (replace an
    existing target), ``max_pixels`` and ``max_memory`` (bytes, or a text
    such as "512M") are hlsadjust's options of the same names. The target
    appears complete or not at all. Raises :class:`FileError` for a file
    that cannot be read or written, ValueError for a setting hlsadjust
    refuses (including an option that does nothing for the target's
    format), RuntimeError when the plug-in cannot be used, and
    FileNotFoundError when hlsadjust cannot be found."""
    arguments = _arguments(hue, lightness, saturation, quality, png_level, lossless, strip, threads,
                           force, max_pixels, max_memory)
    command = [find_hlsadjust()] + arguments + ["--", os.fspath(source), os.fspath(target)]
    status, errors = _run(command)
    notices, messages = [], []
    for line in errors.splitlines():
        if line.startswith("hlsadjust: note: "):
            notices.append(line[len("hlsadjust: note: "):])
        elif line.strip():
            messages.append(line[len("hlsadjust: "):] if line.startswith("hlsadjust: ") else line)
    if status == 0:
        return notices
    message = messages[-1] if messages else f"hlsadjust ended with status {status}"
    if status == 2:
        raise ValueError(message)
    if status == 3:
        raise RuntimeError(message)
    if status < 0:
        message = f"{os.fspath(source)}: hlsadjust ended by signal {-status}"
    raise FileError(message)
