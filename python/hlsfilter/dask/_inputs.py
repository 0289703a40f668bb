"""A batch's inputs: paths, folders, glob patterns and fsspec URLs expanded
to files, and the output path each one gets under the output folder."""
import glob
import os
import posixpath
import re
import typing

from .._files import OUTPUT_FORMATS

# What a folder contributes: files with a name hlsadjust's readers expect
# (it reads by content; the extension only keeps other files out).
IMAGE_EXTENSIONS = frozenset(OUTPUT_FORMATS)
_GLOB_CHARACTERS = frozenset("*?[")


class Input(typing.NamedTuple):
    """One file of a batch: ``path`` is a local path or a URL, ``relative``
    its output path below the output folder ("/"-separated), ``error`` what
    was found wrong before anything ran."""

    path: str
    relative: str
    error: typing.Optional[str] = None


def is_url(text: str) -> bool:
    return re.match(r"[A-Za-z][A-Za-z0-9+.-]*://", text) is not None


def _filesystem(url):
    import fsspec.core

    return fsspec.core.url_to_fs(url)


def local_path(text: str) -> typing.Optional[str]:
    """The local path of a plain path or a file:// URL, else None."""
    if not is_url(text):
        return text
    if text.startswith("file://"):
        fs, path = _filesystem(text)
        return path
    return None


def _is_image_name(name):
    _, dot, extension = name.rpartition(".")
    return bool(dot) and extension.lower() in IMAGE_EXTENSIONS and not name.startswith(".")


def _walk_local(folder, recursive, skip):
    """The image files in a folder (and below, when recursive), hidden names
    and the folders in ``skip`` left out, in the order of their paths in the
    folder (as hlsadjust takes them)."""
    found = []
    for root, folders, files in os.walk(folder):
        folders[:] = sorted(f for f in folders if not f.startswith(".")
                            and os.path.realpath(os.path.join(root, f)) not in skip) if recursive else []
        found += [os.path.join(root, f) for f in files if _is_image_name(f)]
    return sorted(found, key=lambda path: os.path.relpath(path, folder))


def _walk_remote(fs, protocol, folder, recursive):
    paths = fs.find(folder) if recursive else fs.ls(folder, detail=False)
    return [_unstrip(fs, protocol, p) for p in sorted(paths)
            if _is_image_name(posixpath.basename(p.rstrip("/"))) and
            not any(part.startswith(".") for part in posixpath.relpath(p, folder).split("/"))]


def _unstrip(fs, protocol, path):
    return fs.unstrip_protocol(path) if hasattr(fs, "unstrip_protocol") else f"{protocol}://{path}"


class _Entry(typing.NamedTuple):
    path: str  # the file
    root: str  # the folder its output path is relative to
    given: str  # what named it


def _expand(text, recursive, skip):
    """The entries one argument names, or why it names none. A file that
    does not exist is kept, for its task to report by name."""
    path = local_path(text)
    if path is not None:
        if os.path.isdir(path):
            return [_Entry(f, path, text) for f in _walk_local(path, recursive, skip)], \
                "folder holds no image files"
        if not os.path.exists(path) and _GLOB_CHARACTERS & set(path):
            return [_Entry(f, os.path.dirname(f), text) for f in sorted(glob.glob(path, recursive=True))
                    if os.path.isfile(f)], "matches no file"
        return [_Entry(path, os.path.dirname(path), text)], None
    fs, remote = _filesystem(text)
    protocol = text.split("://", 1)[0]
    if _GLOB_CHARACTERS & set(remote) and not fs.exists(remote):
        return [_Entry(_unstrip(fs, protocol, p), _unstrip(fs, protocol, posixpath.dirname(p)), text)
                for p in sorted(fs.glob(remote)) if fs.isfile(p)], "matches no file"
    if fs.isdir(remote):
        return [_Entry(p, text.rstrip("/"), text)
                for p in _walk_remote(fs, protocol, remote, recursive)], "folder holds no image files"
    return [_Entry(text, text.rsplit("/", 1)[0], text)], None


def _common_root(entries):
    """The folder every entry's root lies in, when there is one."""
    roots = [entry.root for entry in entries]
    if all(local_path(root) is not None for root in roots):
        try:
            return os.path.commonpath([os.path.abspath(root) for root in roots])
        except ValueError:
            return None
    prefixes = {root.split("://", 1)[0] + "://" + root.split("://", 1)[1].split("/", 1)[0]
                for root in roots if is_url(root)}
    if len(prefixes) != 1 or not all(is_url(root) for root in roots):
        return None
    prefix = prefixes.pop()
    paths = ["/" + root[len(prefix):].lstrip("/") for root in roots]
    return prefix + posixpath.commonpath(paths).rstrip("/")


def _relative(entry, common):
    if local_path(entry.path) is not None and common is not None:
        return os.path.relpath(os.path.abspath(local_path(entry.path)), common).replace(os.sep, "/")
    base = common if common is not None else entry.root
    if entry.path.startswith(base + "/"):
        return entry.path[len(base) + 1:]
    return entry.path.rstrip("/").rsplit("/", 1)[-1]


def with_format(relative: str, format: typing.Optional[str]) -> str:
    """The output name, with its extension replaced by ``format`` when given."""
    if not format:
        return relative
    folder, _, name = relative.rpartition("/")
    stem = name.rsplit(".", 1)[0] if "." in name else name
    return (folder + "/" if folder else "") + stem + "." + format


def read_list(source: typing.Union[str, typing.TextIO]) -> typing.List[str]:
    """The paths of a file list, one a line (blank lines skipped)."""
    if isinstance(source, str):
        with open(source, encoding="utf-8", errors="surrogateescape") as f:
            return read_list(f)
    return [line.rstrip("\r\n") for line in source if line.rstrip("\r\n")]


def plan(arguments: typing.Iterable[str], output_dir: str, *, recursive: bool = False,
         format: typing.Optional[str] = None) -> typing.List[Input]:
    """The batch's files in order, each with its output path relative to
    ``output_dir``: the path below the folder all inputs share (a folder
    given names its own files relative to itself), so that same-named files
    of different folders stay apart. Two inputs for one output, and an
    input that is its own output, are errors of the later one."""
    local_output = local_path(output_dir)
    skip = {os.path.realpath(local_output)} if local_output is not None else set()
    entries, empty = [], []
    for text in arguments:
        try:
            found, why_none = _expand(text, recursive, skip)
        except (ImportError, ValueError, OSError) as error:  # e.g. a protocol fsspec lacks
            found, why_none = [], f"cannot be read: {str(error).splitlines()[0]}"
        entries += found
        if not found:
            empty.append(Input(text, "", why_none))
    common = _common_root(entries) if entries else None
    planned, seen = [], {}
    for entry in entries:
        relative = with_format(_relative(entry, common), format)
        error = None
        target = os.path.join(local_output, relative) if local_output is not None else None
        source = local_path(entry.path)
        if relative in seen:
            error = f"has the same output ({relative}) as {seen[relative]}"
        elif (source is not None and target is not None and os.path.exists(source)
              and os.path.exists(target) and os.path.samefile(source, target)):
            error = "is its own output (choose another folder)"
        seen.setdefault(relative, entry.path)
        planned.append(Input(entry.path, relative, error))
    return empty + planned
