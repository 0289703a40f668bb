"""The record a batch keeps in its output folder, which makes a rerun with
--resume skip what is done: for each output, the input it came from (its
path, size and modification time, or a URL's size and tags), the settings
that made it, and the output's own size and modification time once it was
written. A line is appended per output planned and per output written;
a line cut short by a crash is ignored."""
import json
import os
import re
import typing

NAME = ".hlsfilter-batch.jsonl"

# What hlsadjust leaves where it cannot write unnamed files and is killed
# outright: ".NAME.XXXXXX" beside the output.
_LEFTOVER = re.compile(r"\.(?P<name>.+)\.[0-9a-z]{6}")


def source_identity(path: str) -> typing.Optional[dict]:
    """What identifies an input's content cheaply: size and modification
    time (or what an fsspec file system reports); None when it cannot be
    read."""
    from ._inputs import local_path, _filesystem

    local = local_path(path)
    try:
        if local is not None:
            status = os.stat(local)
            return {"path": os.path.abspath(local), "size": status.st_size,
                    "mtime_ns": status.st_mtime_ns}
        fs, remote = _filesystem(path)
        info = fs.info(remote)
    except (OSError, ValueError, ImportError):
        return None
    identity = {"path": path, "size": info.get("size")}
    for key in ("ETag", "etag", "mtime", "LastModified", "last_modified", "created", "md5"):
        if info.get(key) is not None:
            identity[key] = str(info[key])
    return identity


def output_identity(path: str) -> typing.Optional[dict]:
    try:
        status = os.stat(path)
    except OSError:
        return None
    return {"size": status.st_size, "mtime_ns": status.st_mtime_ns}


class Manifest:
    """The records of one output folder, the latest for each output."""

    def __init__(self, folder: str):
        self.path = os.path.join(folder, NAME)
        self.records: typing.Dict[str, dict] = {}
        try:
            with open(self.path, encoding="utf-8") as f:
                for line in f:
                    try:
                        record = json.loads(line)
                        self.records[record["output"]] = record
                    except (ValueError, KeyError, TypeError):
                        continue  # cut short by a crash
        except FileNotFoundError:
            pass
        self._file = None

    def is_done(self, relative, source, settings, target) -> bool:
        """Whether the output was written from this input, unchanged since,
        with these settings, and is still as it was written."""
        record = self.records.get(relative)
        return (record is not None and record.get("status") == "written"
                and source is not None and record.get("source") == source
                and record.get("settings") == settings
                and record.get("written") == output_identity(target))

    def knows(self, relative) -> bool:
        """Whether an earlier run of a batch planned this output, so that it
        may be replaced on resume."""
        return relative in self.records

    def open(self):
        """Starts this run's records: the file is rewritten with the latest
        record of each output (so it does not grow with every rerun), then
        appended to."""
        temporary = self.path + ".new"
        with open(temporary, "w", encoding="utf-8") as f:
            for record in self.records.values():
                f.write(json.dumps(record, sort_keys=True) + "\n")
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, self.path)
        self._file = open(self.path, "a", encoding="utf-8")

    def add(self, records: typing.Iterable[dict]):
        records = list(records)
        lines = "".join(json.dumps(record, sort_keys=True) + "\n" for record in records)
        if lines:
            self._file.write(lines)
            self._file.flush()
            for record in records:
                self.records[record["output"]] = record

    def close(self):
        if self._file is not None:
            self._file.flush()
            os.fsync(self._file.fileno())
            self._file.close()
            self._file = None


def remove_leftovers(folder: str, relatives: typing.Iterable[str]):
    """Removes what killed runs of hlsadjust left beside these outputs (one
    pass over each folder involved)."""
    by_folder: typing.Dict[str, set] = {}
    for relative in relatives:
        head, _, name = relative.rpartition("/")
        by_folder.setdefault(os.path.join(folder, head), set()).add(name)
    for place, names in by_folder.items():
        try:
            entries = list(os.scandir(place))
        except OSError:
            continue
        for entry in entries:
            match = _LEFTOVER.fullmatch(entry.name)
            if match and match["name"] in names and entry.is_file(follow_symlinks=False):
                try:
                    os.remove(entry.path)
                except FileNotFoundError:
                    pass
