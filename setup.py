"""Builds zudrvnet's extension module with the project's CMake build, for `pip install .`.

The module is the CMake target _zudrvnet (python/CMakeLists.txt); this only configures a build
with the library and the Python package and nothing else, builds that target and copies the module
into the wheel. Needs cmake, a C++20 compiler and Debian's pybind11-dev, python3-dev and the
library's build dependencies (scripts/deps.sh).

With ZUDRVNET_CMAKE_BUILD_DIR set to a build tree configured with ZUDRVNET_BUILD_PYTHON=ON (such as
build/default), the module is built there instead, so a wheel of a built tree takes seconds.
"""

import os
import pathlib
import subprocess
import sys

# What a venv without Debian's build tools lacks, said with its fix before setuptools fails with
# "invalid command 'bdist_wheel'" or a package named UNKNOWN.
OFFLINE = "offline, install Debian's python3-setuptools and python3-wheel, make the venv with " \
          "--system-site-packages and run pip install --no-build-isolation ."


def _check_build_tools():
    import setuptools

    major = int(setuptools.__version__.split(".")[0])
    if major < 61:
        sys.exit(f"zudrvnet: setuptools {setuptools.__version__} is too old (61 or newer reads pyproject.toml): "
                 f"pip install 'setuptools>=61', or {OFFLINE}")
    # pip's metadata step (dist_info) goes through bdist_wheel too.
    if any(a in ("bdist_wheel", "dist_info") for a in sys.argv[1:]):
        try:
            import wheel  # noqa: F401
        except ImportError:
            try:
                import setuptools.command.bdist_wheel  # noqa: F401  (setuptools 70.1 has it built in)
            except ImportError:
                sys.exit(f"zudrvnet: building a wheel needs the wheel package: pip install wheel, or {OFFLINE}")


_check_build_tools()

from setuptools import Extension, setup  # noqa: E402
from setuptools.command.build_ext import build_ext  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        jobs = str(min(os.cpu_count() or 2, 8))
        given = os.environ.get("ZUDRVNET_CMAKE_BUILD_DIR")
        if given:
            build = pathlib.Path(given).resolve()
        else:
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
        subprocess.run(["cmake", "--build", str(build), "--target", "_zudrvnet", "-j", jobs], check=True)
        built = next((build / "python" / "zudrvnet").glob("_zudrvnet*.so"))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        self.copy_file(str(built), str(target))


setup(ext_modules=[Extension("zudrvnet._zudrvnet", sources=[])], cmdclass={"build_ext": CMakeBuild})
