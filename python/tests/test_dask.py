"""hlsfilter.adjust_file and hlsfilter.dask against a real scheduler and
worker processes on 127.0.0.1: the bytes hlsadjust writes, batches that
are interrupted, lose every worker and resume, clusters that cannot be
reached or have no workers, and inputs from folders, lists and URLs."""
import functools
import http.server
import json
import os
import pty
import signal
import socket
import subprocess
import sys
import threading
import time

import dask.array
import distributed
import numpy
import pytest
from PIL import Image, ImageCms

import hlsfilter
import hlsfilter.dask

VALUES = dict(hue=40, lightness=-10, saturation=25)
FLAGS = ["--hue", "40", "--lightness", "-10", "--saturation", "25"]
COMMAND = [sys.executable, "-m", "hlsfilter.dask"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Cluster:
    """A `dask scheduler` and `dask worker` processes (without nannies, so
    that a killed worker stays dead), each a process of its own."""

    def __init__(self, folder, workers):
        self.folder = folder
        self.address = f"tcp://127.0.0.1:{free_port()}"
        self.log = open(folder / "cluster.log", "ab")
        self.env = dict(os.environ, DASK_LOGGING__DISTRIBUTED="error")
        self.scheduler = self._start("distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                     "--port", self.address.rsplit(":", 1)[1], "--no-dashboard")
        self.workers = []
        self.start_workers(workers)

    def _start(self, module, *arguments):
        return subprocess.Popen([sys.executable, "-m", module, *arguments], stdout=self.log,
                                stderr=self.log, env=self.env, cwd=self.folder)

    def start_workers(self, count):
        self.workers += [self._start("distributed.cli.dask_worker", self.address, "--nthreads", "1",
                                     "--no-nanny", "--no-dashboard", "--host", "127.0.0.1")
                         for _ in range(count)]
        if count:
            with distributed.Client(self.address, timeout=30) as client:
                client.wait_for_workers(len(self.alive()), timeout=30)

    def alive(self):
        return [w for w in self.workers if w.poll() is None]

    def kill_workers(self, count=None):
        for worker in self.alive()[:count]:
            worker.kill()
            worker.wait()

    def close(self):
        self.kill_workers()
        self.scheduler.terminate()
        self.scheduler.wait()
        self.log.close()


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    running = Cluster(tmp_path_factory.mktemp("cluster"), workers=2)
    yield running
    running.close()


@pytest.fixture(scope="module")
def client(cluster):
    with distributed.Client(cluster.address) as client:
        yield client


def noise(shape, seed):
    return numpy.random.default_rng(seed).integers(0, 256, shape, dtype=numpy.uint8)


def hlsadjust(arguments, source, target):
    """The bytes hlsadjust itself writes."""
    subprocess.run([os.environ["HLSADJUST"], *arguments, "--quiet", "--force", source, target],
                   check=True)
    return target.read_bytes()


def test_array_matches_single_machine(client):
    image = noise((601, 509, 4), 1)
    chunked = dask.array.from_array(image, chunks=(128, 200, 2))
    for order in ("rgb", "bgr"):
        result = hlsfilter.dask.adjust_array(chunked, **VALUES, order=order).compute()
        numpy.testing.assert_array_equal(result, hlsfilter.adjust(image, **VALUES, order=order))


@pytest.mark.parametrize("darray,error", [
    (numpy.zeros((4, 4, 3), numpy.uint8), TypeError),
    (dask.array.zeros((4, 4, 3), dtype=numpy.int16), TypeError),
    (dask.array.zeros((4, 4, 2), dtype=numpy.uint8), ValueError),
])
def test_array_bad_input_raises(darray, error):
    with pytest.raises(error):
        hlsfilter.dask.adjust_array(darray)


def srgb_profile():
    return ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()


def write_inputs(folder):
    """A tree of the kinds of file a batch meets: same names in two
    folders, metadata, alpha, grey, palette, two pages, a broken file, and
    files a folder's walk leaves out."""
    for sub in ("a", "b", "a/deeper"):
        (folder / sub).mkdir(parents=True)
    rgb = noise((90, 70, 3), 2)
    exif = Image.Exif()
    exif[0x010F] = "hlsfilter test camera"  # Make
    Image.fromarray(rgb).save(folder / "a" / "same.png")
    Image.fromarray(noise((50, 60, 3), 3)).save(folder / "b" / "same.png")
    Image.fromarray(noise((50, 60, 4), 4)).save(folder / "a" / "deeper" / "rgba.png",
                                                icc_profile=srgb_profile())
    Image.fromarray(rgb).save(folder / "photo.jpg", quality=85, icc_profile=srgb_profile(),
                              exif=exif.tobytes())
    Image.fromarray(noise((40, 30), 5)).save(folder / "grey.tif")
    Image.fromarray(noise((20, 30, 3), 8)).save(folder / "pages.tif", save_all=True,
                                                append_images=[Image.fromarray(noise((20, 30, 3), 9))])
    Image.fromarray(rgb).quantize(32).save(folder / "palette.png")
    (folder / "broken.png").write_bytes(b"\x89PNG not really")
    (folder / "notes.txt").write_text("not an image")
    Image.fromarray(rgb).save(folder / ".hidden.png")
    return sorted(p for p in folder.rglob("*") if p.is_file() and p.suffix != ".txt"
                  and not p.name.startswith("."))


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("inputs") / "in"
    return folder, write_inputs(folder)


@pytest.mark.parametrize("name,options", [
    ("a/deeper/rgba.png", dict(png_level=9)),
    ("photo.jpg", dict(quality=70)),
    ("grey.tif", dict(strip=True, threads=2)),
])
def test_adjust_file_writes_what_hlsadjust_writes(inputs, tmp_path, name, options):
    source = inputs[0] / name
    notices = hlsfilter.adjust_file(source, tmp_path / source.name, **VALUES, **options)
    assert notices == []
    flags = []
    for key, value in options.items():
        flags += [f"--{key.replace('_', '-')}"] + ([] if value is True else [str(value)])
    expected = hlsadjust(FLAGS + flags, source, tmp_path / ("expected" + source.suffix))
    assert (tmp_path / source.name).read_bytes() == expected


def test_adjust_file_errors(inputs, tmp_path, monkeypatch):
    folder, _ = inputs
    with pytest.raises(hlsfilter.FileError, match="broken.png"):
        hlsfilter.adjust_file(folder / "broken.png", tmp_path / "out.png")
    with pytest.raises(ValueError, match="--quality does nothing"):
        hlsfilter.adjust_file(folder / "palette.png", tmp_path / "out.png", quality=50)
    with pytest.raises(hlsfilter.FileError, match="above the limit of 10 pixels"):
        hlsfilter.adjust_file(folder / "palette.png", tmp_path / "out.png", max_pixels=10)
    (tmp_path / "kept.png").write_bytes(b"kept")
    with pytest.raises(hlsfilter.FileError, match="already exists"):
        hlsfilter.adjust_file(folder / "palette.png", tmp_path / "kept.png")
    assert (tmp_path / "kept.png").read_bytes() == b"kept"
    monkeypatch.setenv("HLSADJUST", str(tmp_path / "missing"))
    with pytest.raises(FileNotFoundError, match="HLSADJUST=.*missing: not an executable"):
        hlsfilter.adjust_file(folder / "palette.png", tmp_path / "out.png")


def test_adjust_file_ends_hlsadjust_with_its_process(tmp_path):
    """A Dask worker killed outright takes the hlsadjust it runs with it."""
    Image.fromarray(noise((3000, 3000, 3), 6)).save(tmp_path / "big.ppm")
    script = (f"import hlsfilter, os, threading, time\n"
              f"threading.Thread(target=hlsfilter.adjust_file, args=({str(tmp_path / 'big.ppm')!r}, "
              f"{str(tmp_path / 'out.png')!r}), kwargs=dict(png_level=9, threads=1)).start()\n"
              f"time.sleep(0.3)\n"
              f"os.kill(os.getpid(), 9)\n")
    subprocess.run([sys.executable, "-c", script])
    time.sleep(0.5)
    running = subprocess.run(["pgrep", "-f", f"hlsadjust.*{tmp_path}"], capture_output=True)
    assert running.stdout == b""
    assert os.listdir(tmp_path) == ["big.ppm"]


def expected_outputs(inputs, folder, flags, extension=None):
    """What hlsadjust writes for each input, by output path below the
    batch's output folder (where --format gives the extension)."""
    root, files = inputs
    if "--format" in flags:
        at = flags.index("--format")
        flags = flags[:at] + flags[at + 2:]
    expected = {}
    for source in files:
        if source.name == "broken.png":
            continue
        relative = source.relative_to(root)
        if extension:
            relative = relative.with_suffix(extension)
        target = folder / str(relative).replace("/", "_")
        expected[str(relative)] = hlsadjust(FLAGS + flags, source, target)
    return expected


def outputs(folder):
    return {str(p.relative_to(folder)): p.read_bytes() for p in folder.rglob("*") if p.is_file()
            and not p.name.startswith(".")}


def hidden(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob(".*"))


def batch(cluster, *arguments, **options):
    return subprocess.run(COMMAND + ["--scheduler", cluster.address, *arguments],
                          capture_output=True, text=True, **options)


def records(path):
    return [json.loads(line) for line in path.read_text().splitlines()]


@pytest.mark.parametrize("flags,extension", [
    ([], None),
    (["--format", "jpg", "--quality", "70", "--strip"], ".jpg"),
])
def test_batch_writes_what_hlsadjust_writes(cluster, inputs, tmp_path, flags, extension):
    root, files = inputs
    (tmp_path / "out").mkdir()
    (tmp_path / "expected").mkdir()
    run = batch(cluster, "-o", str(tmp_path / "out"), "-r", "--params", "HLS  HVAL40 LVAL-10;",
                "--saturation", "25", *flags, "--report", str(tmp_path / "report.jsonl"), str(root))
    assert run.returncode == 1, run.stderr
    assert f"{root / 'broken.png'}: unknown image format" in run.stderr
    assert f"adjusted {len(files) - 1} of {len(files)} files" in run.stderr
    assert outputs(tmp_path / "out") == expected_outputs(inputs, tmp_path / "expected", flags,
                                                         extension)
    assert hidden(tmp_path / "out") == [".hlsfilter-batch.jsonl"]

    report = {r["input"]: r for r in records(tmp_path / "report.jsonl")}
    assert sorted(report) == sorted(map(str, files))
    broken = report.pop(str(root / "broken.png"))
    assert broken["status"] == "failed" and "unknown image format" in broken["error"]
    with distributed.Client(cluster.address) as client:
        workers = set(client.scheduler_info()["workers"])
    for record in report.values():
        assert record["status"] == "written" and record["worker"] in workers
        assert record["settings"]["hue"] == 40 and record["seconds"] > 0
        assert record["output"].startswith(str(tmp_path / "out"))

    # A rerun refuses what exists; with --resume it skips what is done, and
    # with other settings redoes everything.
    again = batch(cluster, "-o", str(tmp_path / "out"), *FLAGS, *flags, "-r", str(root))
    assert again.returncode == 1 and again.stderr.count("already exists") == len(files) - 1
    resumed = batch(cluster, "-o", str(tmp_path / "out"), *FLAGS, *flags, "-r", "--resume", str(root))
    assert f"({len(files) - 1} done before)" in resumed.stderr, resumed.stderr
    other = batch(cluster, "-o", str(tmp_path / "out"), *FLAGS[:-1], "26", *flags, "-r", "--resume",
                  "--report", str(tmp_path / "other.jsonl"), str(root))
    assert "done before" not in other.stderr
    assert sorted(r["status"] for r in records(tmp_path / "other.jsonl")) == \
        ["failed"] + ["written"] * (len(files) - 1)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *arguments):
        pass


@pytest.fixture(scope="module")
def http_root(inputs):
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(QuietHandler, directory=str(inputs[0] / "a")))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()


@pytest.mark.parametrize("way", ["list", "stdin", "file-url", "http-folder", "http-file", "glob"])
def test_inputs_from_lists_and_urls(cluster, inputs, http_root, tmp_path, way):
    root, _ = inputs
    files = [root / "a" / "same.png", root / "a" / "deeper" / "rgba.png"]
    stdin = None
    arguments = {
        "list": ["--from", str(tmp_path / "list.txt")],
        "stdin": ["--from", "-"],
        "file-url": ["-r", f"file://{root / 'a'}"],
        "http-folder": [http_root + "/"],
        "http-file": [http_root + "/same.png"],
        "glob": [str(root / "a" / "**" / "*.png")],
    }[way]
    if way in ("list", "stdin"):
        (tmp_path / "list.txt").write_text("".join(f"{p}\n" for p in files))
        stdin = (tmp_path / "list.txt").read_text()
    (tmp_path / "out").mkdir()
    run = batch(cluster, "-o", str(tmp_path / "out"), *FLAGS, *arguments, input=stdin)
    assert run.returncode == 0, run.stderr
    # Relative to the folder the inputs share; a plain folder holds only its own files.
    names = {"http-folder": ["same.png"], "http-file": ["same.png"]}.get(
        way, ["same.png", "deeper/rgba.png"])
    assert sorted(outputs(tmp_path / "out")) == sorted(names)
    for name in names:
        expected = hlsadjust(FLAGS, root / "a" / name, tmp_path / "expected.png")
        assert (tmp_path / "out" / name).read_bytes() == expected, name


def test_adjust_files_returns_a_result_per_file(client, inputs, tmp_path):
    root, _ = inputs
    results = hlsfilter.dask.adjust_files([root / "a", root / "broken.png"], tmp_path, **VALUES,
                                          recursive=True, client=client)
    assert [(os.path.relpath(r.output, tmp_path), r.status) for r in results] == [
        ("a/deeper/rgba.png", "written"), ("a/same.png", "written"), ("broken.png", "failed")]
    assert results[2].error.startswith(f"{root / 'broken.png'}: ")
    for result in results[:2]:
        assert result.worker in client.scheduler_info()["workers"] and result.seconds > 0
        expected = hlsadjust(FLAGS, result.input, tmp_path / "expected.png")
        assert open(result.output, "rb").read() == expected


def test_progress_line_on_a_terminal(cluster, inputs, tmp_path):
    controller, terminal = pty.openpty()
    run = subprocess.run(COMMAND + ["--scheduler", cluster.address, "-o", str(tmp_path), "-r",
                                    str(inputs[0] / "a")], stderr=terminal)
    os.close(terminal)
    shown = b""
    while True:
        try:
            chunk = os.read(controller, 4096)
        except OSError:  # the terminal is gone once everything is read
            break
        if not chunk:
            break
        shown += chunk
    os.close(controller)
    assert run.returncode == 0
    assert b"\r\x1b[K[" in shown and b"/2 " in shown, shown
    assert b"adjusted 2 of 2 files" in shown and b"files done" not in shown


def test_output_folder_inside_an_input_folder(cluster, tmp_path):
    """A recursive walk leaves the output folder out, so that a rerun does
    not take outputs for inputs."""
    Image.fromarray(noise((20, 20, 3), 7)).save(tmp_path / "x.png")
    (tmp_path / "out").mkdir()
    for flags in ([], ["--resume"]):
        run = batch(cluster, "-o", str(tmp_path / "out"), "-r", *flags, str(tmp_path))
        assert run.returncode == 0 and "adjusted 1 of 1 files" in run.stderr, run.stderr
    assert outputs(tmp_path / "out") == {"x.png": hlsadjust([], tmp_path / "x.png",
                                                            tmp_path / "expected.png")}


def interruptible_inputs(folder, count):
    """`count` names for a few distinct pictures (hard links), big enough
    that a batch of them takes some seconds."""
    folder.mkdir()
    pictures = []
    for seed in range(4):
        pictures.append(folder / f"picture{seed}.ppm")
        Image.fromarray(noise((700, 700, 3), seed)).save(pictures[-1])
    names = []
    for i in range(count):
        names.append(f"f{i:03}.ppm")
        os.link(pictures[i % 4], folder / names[-1])
    for picture in pictures:
        picture.unlink()
    return names


def wait_for_outputs(folder, count, process):
    while len([n for n in os.listdir(folder) if not n.startswith(".")]) < count:
        assert process.poll() is None, process.communicate()
        time.sleep(0.01)


def assert_complete(inputs, out, names, tmp_path):
    """Every output present holds what hlsadjust writes for its input."""
    expected = {}
    for name in names:
        target = out / name.replace(".ppm", ".png")
        if target.exists():
            source = inputs / name
            key = os.stat(source).st_ino
            if key not in expected:
                expected[key] = hlsadjust(FLAGS, source, tmp_path / "expected.png")
            assert target.read_bytes() == expected[key], name


def test_interrupted_batch_without_workers_resumes(tmp_path):
    """One worker killed mid-batch costs nothing; SIGINT then stops the
    batch, every worker is killed, and a rerun with --resume finishes it."""
    names = interruptible_inputs(tmp_path / "in", 120)
    out = tmp_path / "out"
    out.mkdir()
    cluster = Cluster(tmp_path, workers=3)
    try:
        command = COMMAND + ["--scheduler", cluster.address, "-o", str(out), "--format", "png",
                             *FLAGS, str(tmp_path / "in")]
        process = subprocess.Popen(command + ["--progress-interval", "0.1"], stderr=subprocess.PIPE,
                                   text=True)
        wait_for_outputs(out, 3, process)
        cluster.kill_workers(1)
        wait_for_outputs(out, 10, process)
        process.send_signal(signal.SIGINT)
        _, errors = process.communicate(timeout=60)
        assert process.returncode == 130, errors
        assert "Traceback" not in errors and "interrupted" in errors
        assert f"of {len(names)} files done" in errors  # plain lines, stderr being no terminal
        cluster.kill_workers()
        assert_complete(tmp_path / "in", out, names, tmp_path)
        done = len(outputs(out))
        assert done < len(names)
        # What hlsadjust leaves when killed on a file system without unnamed files.
        (out / ".f005.png.a1b2c3").write_bytes(b"part")

        cluster.start_workers(2)
        resumed = subprocess.run(command + ["--resume", "--report", str(tmp_path / "report.jsonl")],
                                 capture_output=True, text=True, timeout=120)
        assert resumed.returncode == 0, resumed.stderr
        assert len(outputs(out)) == len(names)
        assert_complete(tmp_path / "in", out, names, tmp_path)
        assert hidden(out) == [".hlsfilter-batch.jsonl"]
        statuses = [r["status"] for r in records(tmp_path / "report.jsonl")]
        # Outputs the stopped batch recorded are skipped; those that landed
        # after it stopped recording are done again.
        assert 0 < statuses.count("skipped") <= done
        assert statuses.count("written") == len(names) - statuses.count("skipped")
    finally:
        cluster.close()


def test_ctrl_c_stops_a_local_cluster_cleanly(tmp_path):
    """Ctrl-C on a terminal reaches the whole process group: the batch,
    its local cluster's processes and the hlsadjust they run."""
    names = interruptible_inputs(tmp_path / "in", 120)
    out = tmp_path / "out"
    out.mkdir()
    process = subprocess.Popen(COMMAND + ["--workers", "2", "-o", str(out), "--format", "png",
                                          *FLAGS, str(tmp_path / "in")],
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    wait_for_outputs(out, 3, process)
    os.killpg(process.pid, signal.SIGINT)
    _, errors = process.communicate(timeout=60)
    assert process.returncode == 130, errors
    assert "Traceback" not in errors and "KeyboardInterrupt" not in errors
    deadline = time.monotonic() + 30
    while subprocess.run(["pgrep", "-g", str(process.pid)], capture_output=True).stdout.split() and \
            time.monotonic() < deadline:
        time.sleep(0.1)
    left = subprocess.run(["pgrep", "-a", "-g", str(process.pid)], capture_output=True, text=True)
    assert left.stdout == ""
    assert_complete(tmp_path / "in", out, names, tmp_path)
    assert hidden(out) == [".hlsfilter-batch.jsonl"]


@pytest.mark.parametrize("case", ["no workers", "unreachable"])
def test_cluster_errors_come_in_time(tmp_path, inputs, case):
    (tmp_path / "out").mkdir()
    bare = Cluster(tmp_path, workers=0) if case == "no workers" else None
    address = bare.address if bare else f"tcp://127.0.0.1:{free_port()}"
    try:
        start = time.monotonic()
        run = subprocess.run(COMMAND + ["--scheduler", address, "-o", str(tmp_path / "out"),
                                        "--stall-timeout", "2", str(inputs[0])],
                             capture_output=True, text=True, timeout=60)
        seconds = time.monotonic() - start
    finally:
        if bare:
            bare.close()
    assert run.returncode == 4, run.stderr
    assert "Traceback" not in run.stderr
    if case == "no workers":
        assert f"no workers for 2 s (scheduler {address})" in run.stderr
        assert "rerun with --resume" in run.stderr
    else:
        assert f"cannot reach the scheduler at {address}" in run.stderr
    assert seconds < 20  # 2 s of stall or the 5 s connect timeout, and the start-up


@pytest.mark.parametrize("arguments,message", [
    (["--quality", "70"], "--quality does nothing here: no output is JPEG or WebP"),
    (["--format", "gifx"], "--format: unknown format 'gifx'"),
    (["--params", "HLS  HVAL40"], "ends with ';'"),
    (["--threads", "0"], "--threads"),
])
def test_usage_errors(cluster, tmp_path, inputs, arguments, message):
    run = batch(cluster, "-o", str(tmp_path), *arguments, str(inputs[0] / "palette.png"))
    assert run.returncode == 2 and message in run.stderr, run.stderr
    assert len(run.stderr.splitlines()) == 1


def test_help_describes_every_option():
    from hlsfilter.dask.__main__ import parser

    text = subprocess.run(COMMAND + ["--help"], capture_output=True, text=True, check=True).stdout
    for action in parser()._actions:
        assert action.help, action.option_strings
        for flag in action.option_strings:
            assert flag in text
