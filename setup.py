"""Builds the Python package with the project's own CMake build.

pip runs this through pyproject.toml: the extension module, hlsadjust and
the plug-in are built in build-python/cmake and installed into the
package folder by the CMake install component "python", so that the
package holds _hlsfilter, bin/hlsadjust and bin/libhlsfilter.so (which
hlsadjust loads from beside itself).
"""
import os
import pathlib
import re
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
BUILD = ROOT / "build-python"


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(hlsfilter VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    """Configures, builds and installs the package's targets with CMake."""

    def build_extension(self, extension):
        cmake_build = BUILD / "cmake"
        # The folder that holds the hlsfilter package in the wheel.
        package_root = pathlib.Path(self.get_ext_fullpath(extension.name)).resolve().parents[1]
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(cmake_build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DHLSFILTER_PYTHON=ON",
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DHLSFILTER_PYTHON_INSTALL_DIR=.",
            "-DHLSFILTER_BUILD_TESTS=OFF",
            "-DHLSFILTER_BUILD_BENCHMARKS=OFF",
            "-DHLSFILTER_FREI0R=OFF",
            "-DHLSFILTER_GIMP=OFF",
        ]
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(cmake_build), "-j", jobs, "--target",
                        "hlsfilter_python", "hlsadjust", "hlsfilter"], check=True)
        subprocess.run(["cmake", "--install", str(cmake_build), "--component", "python",
                        "--prefix", str(package_root)], check=True)


BUILD.mkdir(exist_ok=True)
setup(
    version=project_version(),
    packages=["hlsfilter", "hlsfilter.dask"],
    package_dir={"": "python"},
    package_data={"hlsfilter": ["py.typed", "_hlsfilter.pyi"]},
    ext_modules=[Extension("hlsfilter._hlsfilter", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Everything setuptools writes stays out of the source tree.
    options={"build": {"build_base": str(BUILD)}, "egg_info": {"egg_base": str(BUILD)}},
    zip_safe=False,
)
