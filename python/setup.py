"""pip install ./python (from a clone): builds the engine's extension module with the
repository's CMake tree, offline, and installs the package.

The model engine compiles in a few minutes; CMAKE_BUILD_PARALLEL_LEVEL sets the jobs (default:
as many as the memory holds at 2 GB each, as tools/jobs counts them, at most 3 unless set).
"""

import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parent


class CMakeBuild(build_ext):
    """Builds markovgp._engine with the repository's CMake tree (Python package only)."""

    def build_extension(self, ext):
        tree = pathlib.Path(self.build_temp).resolve() / "cmake"
        tree.mkdir(parents=True, exist_ok=True)
        subprocess.check_call([
            "cmake", "-S", str(REPO), "-B", str(tree), "-DCMAKE_BUILD_TYPE=Release",
            "-DMARKOVGP_OCTAVE=OFF", "-DMARKOVGP_TESTHOST=OFF", "-DBUILD_TESTING=OFF",
            "-DMARKOVGP_PYTHON=ON", f"-DPython_EXECUTABLE={sys.executable}"])
        env = dict(os.environ)
        env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(_jobs()))
        subprocess.check_call(["cmake", "--build", str(tree), "--target", "markovgp_python"],
                              env=env)
        built = tree / "python" / "markovgp" / ("_engine" + sysconfig.get_config_var("EXT_SUFFIX"))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


def _jobs():
    try:
        out = subprocess.run([str(REPO / "tools" / "jobs"), "2"], capture_output=True, text=True,
                             check=True).stdout
        return max(1, min(3, int(out)))
    except (OSError, ValueError, subprocess.CalledProcessError):
        return 1


setup(
    name="markovgp",
    version="0.1.0",
    description="Gaussian-process regression on one-dimensional inputs in linear time",
    license="BSD-3-Clause",
    packages=["markovgp"],
    ext_modules=[Extension("markovgp._engine", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    install_requires=["numpy", "scipy"],
    python_requires=">=3.9",
    zip_safe=False,
)
