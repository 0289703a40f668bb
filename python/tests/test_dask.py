"""hlsfilter.dask on a local cluster of two worker processes: the same
bytes as the single-machine path, and a batch that survives losing a
worker."""
import glob
import io
import os
import signal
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


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        yield client


def noise(shape, seed):
    return numpy.random.default_rng(seed).integers(0, 256, shape, dtype=numpy.uint8)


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


def exif_block():
    exif = Image.Exif()
    exif[0x010F] = "hlsfilter test camera"  # Make
    return exif.tobytes()


def write_inputs(folder):
    """Files of every kind the batch handles, and one that is not an image."""
    rgb = noise((90, 70, 3), 2)
    Image.fromarray(rgb).save(folder / "rgb.png")
    Image.fromarray(noise((50, 60, 4), 3)).save(folder / "rgba.png", icc_profile=srgb_profile())
    Image.fromarray(rgb).save(folder / "photo.jpg", quality=85, icc_profile=srgb_profile(),
                              exif=exif_block())
    Image.fromarray(noise((40, 30), 4)).save(folder / "grey.png")
    Image.fromarray(rgb).quantize(32).save(folder / "palette.png")
    (folder / "broken.png").write_bytes(b"\x89PNG not really")
    return sorted(folder.iterdir())


def test_batch_matches_single_machine(client, tmp_path):
    (tmp_path / "in").mkdir()
    (tmp_path / "cluster").mkdir()
    (tmp_path / "local").mkdir()
    inputs = write_inputs(tmp_path / "in")
    results = hlsfilter.dask.adjust_files(inputs, tmp_path / "cluster", **VALUES, client=client)

    assert [r.input for r in results] == [str(p) for p in inputs]
    failed = {os.path.basename(r.input): r.error for r in results if r.error}
    assert list(failed) == ["broken.png"]
    assert "cannot identify image file" in failed["broken.png"]
    for source in inputs:
        if source.name == "broken.png":
            continue
        local = tmp_path / "local" / source.name
        hlsfilter.dask._adjust_file(str(source), str(local), tuple(VALUES.values()), "local")
        cluster_bytes = (tmp_path / "cluster" / source.name).read_bytes()
        assert cluster_bytes == local.read_bytes(), source.name
        with Image.open(source) as before, Image.open(io.BytesIO(cluster_bytes)) as after:
            assert after.format == before.format
            assert after.info.get("icc_profile") == before.info.get("icc_profile")
            assert after.getexif() == before.getexif()
            if after.format == "PNG":
                colour = "RGBA" if before.mode == "RGBA" else "RGB"
                expected = hlsfilter.adjust(numpy.asarray(before.convert(colour)), **VALUES)
                numpy.testing.assert_array_equal(numpy.asarray(after.convert(colour)), expected)
    assert not glob.glob(str(tmp_path / "cluster" / ".*"))

    # Without a saturation change a grey image stays grey, in its own mode.
    grey = tmp_path / "in" / "grey.png"
    assert hlsfilter.dask.adjust_files([grey], tmp_path / "local", lightness=-10, client=client,
                                       force=True)[0].error is None
    with Image.open(grey) as before, Image.open(tmp_path / "local" / "grey.png") as after:
        assert after.mode == "L"
        expected = hlsfilter.adjust(numpy.asarray(before.convert("RGB")), lightness=-10)[..., 0]
        numpy.testing.assert_array_equal(numpy.asarray(after), expected)


def test_existing_outputs_and_duplicate_names_are_refused(client, tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    for folder in ("a", "b"):
        Image.fromarray(noise((8, 8, 3), 5)).save(tmp_path / folder / "same.png")
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "same.png").write_bytes(b"kept")
    inputs = [tmp_path / "a" / "same.png", tmp_path / "b" / "same.png"]
    errors = [r.error for r in hlsfilter.dask.adjust_files(inputs, tmp_path / "out", client=client)]
    assert "exists" in errors[0] and "same output name" in errors[1]
    assert (tmp_path / "out" / "same.png").read_bytes() == b"kept"
    with pytest.raises(NotADirectoryError):
        hlsfilter.dask.adjust_files(inputs, tmp_path / "missing", client=client)


def kill_a_worker_while_it_writes(client, out, names, batch_done):
    """Kills the worker writing some output's part file, once two outputs
    are complete; returns whether a killed attempt left its part behind."""
    pids = client.run(os.getpid)
    while not batch_done.is_set():
        finished = [n for n in names if (out / n).exists()]
        parts = glob.glob(str(out / ".*.part"))
        if len(finished) >= 2 and parts:
            name = os.path.basename(parts[0])[1:].split(".png.")[0] + ".png"
            key_suffix = f"-{names.index(name)}"
            for worker, keys in client.processing().items():
                if any(str(key).endswith(key_suffix) for key in keys) and worker in pids:
                    os.kill(pids[worker], signal.SIGKILL)
                    time.sleep(0.2)
                    if os.path.exists(parts[0]):
                        return True
                    pids = client.run(os.getpid)
        time.sleep(0.005)
    return False


def test_batch_survives_a_worker_killed_mid_batch(client, tmp_path):
    (tmp_path / "in").mkdir()
    out = tmp_path / "out"
    out.mkdir()
    names = [f"noise{i:02}.png" for i in range(12)]
    for i, name in enumerate(names):
        Image.fromarray(noise((1400, 1400, 3), 10 + i)).save(tmp_path / "in" / name, compress_level=0)
    inputs = [tmp_path / "in" / name for name in names]

    batch_done = threading.Event()
    outcome = {}

    def batch():
        outcome["results"] = hlsfilter.dask.adjust_files(inputs, out, **VALUES, client=client)
        batch_done.set()

    runner = threading.Thread(target=batch)
    runner.start()
    left_a_part = kill_a_worker_while_it_writes(client, out, names, batch_done)
    runner.join()

    assert left_a_part, "no worker was killed while writing"
    assert [r.error for r in outcome["results"]] == [None] * len(names)
    for source in inputs:
        with Image.open(source) as before, Image.open(out / source.name) as after:
            expected = hlsfilter.adjust(numpy.asarray(before), **VALUES)
            numpy.testing.assert_array_equal(numpy.asarray(after), expected)
    assert sorted(os.listdir(out)) == names


def test_command_against_a_running_scheduler(client, tmp_path):
    (tmp_path / "in").mkdir()
    (tmp_path / "out").mkdir()
    inputs = write_inputs(tmp_path / "in")
    command = [sys.executable, "-m", "hlsfilter.dask", "--scheduler", client.scheduler.address,
               "-o", str(tmp_path / "out"), "--params", "HLS  HVAL40 LVAL-10;", "--saturation", "25"]
    run = subprocess.run(command + [str(p) for p in inputs], capture_output=True, text=True)
    assert run.returncode == 1, run.stderr
    assert f"{tmp_path / 'in' / 'broken.png'}: cannot identify image file" in run.stderr
    assert f"adjusted {len(inputs) - 1} of {len(inputs)} files" in run.stderr
    with Image.open(inputs[-1]) as before, Image.open(tmp_path / "out" / inputs[-1].name) as after:
        expected = hlsfilter.adjust(numpy.asarray(before), **VALUES)
        numpy.testing.assert_array_equal(numpy.asarray(after), expected)

    usage = subprocess.run(command[:-4] + ["--params", "HLS  HVAL40", str(inputs[0])],
                           capture_output=True, text=True)
    assert usage.returncode == 2 and "ends with ';'" in usage.stderr
