"""What a worker does for one file of a batch: hlsadjust on it, with the
input fetched first when it is a URL that is not a local path."""
import os
import shutil
import socket
import tempfile
import time

from .._files import FileError, adjust_file
from ._inputs import local_path, _filesystem
from ._manifest import output_identity, remove_leftovers


def _worker_name():
    try:
        import distributed

        return distributed.get_worker().address
    except (ImportError, ValueError):
        return f"{socket.gethostname()}:{os.getpid()}"


def _fetched(url, folder):
    """A local copy of a remote input, in ``folder``."""
    fs, remote = _filesystem(url)
    handle, path = tempfile.mkstemp(prefix="hlsfilter-input-", dir=folder)
    with os.fdopen(handle, "wb") as copy, fs.open(remote, "rb") as original:
        shutil.copyfileobj(original, copy, 1 << 20)
    return path


def adjust_one(source: str, output_dir: str, relative: str, options: dict, replace: bool) -> dict:
    """Adjusts one file into output_dir/relative; never raises for the
    file's own faults. The result has status ("written" or "failed"),
    error, notices, seconds, worker and, once written, the output's size
    and modification time."""
    start = time.monotonic()
    target = os.path.join(output_dir, relative)
    result = {"status": "failed", "error": None, "notices": [], "worker": _worker_name()}
    fetched = None
    try:
        # What a killed attempt (of this run or an earlier one) left behind.
        remove_leftovers(output_dir, [relative])
        os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
        path = local_path(source)
        if path is None:
            fetched = _fetched(source, None)
            path = fetched
        result["notices"] = adjust_file(path, target, force=replace, **options)
        result["status"] = "written"
        result["written"] = output_identity(target)
    except (FileError, ValueError, RuntimeError) as error:
        message = str(error)
        if fetched is not None:
            message = message.replace(fetched, source)
        result["error"] = message
    except (OSError, ImportError) as error:  # from fetching a URL
        result["error"] = f"{source}: {getattr(error, 'strerror', None) or error}"
    finally:
        if fetched is not None:
            os.remove(fetched)
    result["seconds"] = round(time.monotonic() - start, 6)
    return result
