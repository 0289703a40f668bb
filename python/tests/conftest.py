"""Fixtures shared by the Python tests: the all-colours image and the
plug-in's own bytes for it, obtained by running hlsadjust (which loads
libhlsfilter.so) on portable pixmaps."""
import os
import subprocess

import numpy
import pytest


def all_colours():
    """A 4096 x 4096 RGB image holding each 24-bit colour once."""
    index = numpy.arange(1 << 24, dtype=numpy.uint32)
    channels = [(index >> shift) & 0xFF for shift in (0, 8, 16)]
    return numpy.stack(channels, axis=-1).astype(numpy.uint8).reshape(4096, 4096, 3)


def write_ppm(path, rgb):
    height, width, _ = rgb.shape
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height))
        f.write(numpy.ascontiguousarray(rgb).tobytes())


def read_ppm(path):
    """An RGB array of a binary pixmap, or of a greymap (hlsadjust writes
    one for a wholly grey image)."""
    with open(path, "rb") as f:
        data = f.read()
    magic, width, height, maxval, pixels = data.split(maxsplit=4)
    assert magic in (b"P5", b"P6") and maxval == b"255"
    channels = 3 if magic == b"P6" else 1
    image = numpy.frombuffer(pixels, numpy.uint8).reshape(int(height), int(width), channels)
    return numpy.repeat(image, 3 // channels, axis=2)


class Hlsadjust:
    """hlsadjust with the plug-in of this build, on RGB arrays."""

    def __init__(self, folder):
        self.folder = folder
        self.program = os.environ["HLSADJUST"]
        self.plugin = os.environ["HLSFILTER_PLUGIN"]

    def run(self, arguments, rgb):
        source, target = self.folder / "in.ppm", self.folder / "out.ppm"
        write_ppm(source, rgb)
        subprocess.run([self.program] + arguments + ["--force", "--quiet", source, target],
                       check=True)
        return read_ppm(target)

    def adjust(self, rgb, record):
        return self.run(["--plugin", self.plugin, "--params", record], rgb)

    def convert(self, mode, rgb):
        """mode: "to-hls" or "from-hls"; packed pixels are the file's RGB bytes."""
        return self.run([mode], rgb)


@pytest.fixture(scope="session")
def hlsadjust(tmp_path_factory):
    if "HLSADJUST" not in os.environ or "HLSFILTER_PLUGIN" not in os.environ:
        pytest.fail("HLSADJUST and HLSFILTER_PLUGIN name hlsadjust and libhlsfilter.so (ctest sets them)")
    return Hlsadjust(tmp_path_factory.mktemp("hlsadjust"))


@pytest.fixture(scope="session")
def colours():
    image = all_colours()
    image.setflags(write=False)
    return image
