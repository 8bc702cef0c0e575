"""Builds zudrvnet's extension module with the project's CMake build, for `pip install .`.

The module is the CMake target _zudrvnet (python/CMakeLists.txt); this only configures a build
with the library and the Python package and nothing else, builds that target and copies the module
into the wheel. Needs cmake, a C++20 compiler and Debian's pybind11-dev, python3-dev and the
library's build dependencies (scripts/deps.sh).
"""

import os
import pathlib
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        options = [
            f"-DPython_EXECUTABLE={sys.executable}",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DZUDRVNET_BUILD_PYTHON=ON",
            "-DZUDRVNET_BUILD_TESTS=OFF",
            "-DZUDRVNET_BUILD_TOOLS=OFF",
            "-DZUDRVNET_BUILD_BENCH=OFF",
            "-DZUDRVNET_BUILD_EXAMPLES=OFF",
        ]
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), *options], check=True)
        jobs = str(min(os.cpu_count() or 2, 8))
        subprocess.run(["cmake", "--build", str(build), "--target", "_zudrvnet", "-j", jobs], check=True)
        built = next((build / "python" / "zudrvnet").glob("_zudrvnet*.so"))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        self.copy_file(str(built), str(target))


setup(ext_modules=[Extension("zudrvnet._zudrvnet", sources=[])], cmdclass={"build_ext": CMakeBuild})
