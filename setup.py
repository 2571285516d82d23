"""Builds the extension module with CMake, so that CMake's source list is the only one."""
import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def cmake_version():
    """The version in CMakeLists.txt's project(), the project's one source of it."""
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(psnr VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
            "-DPSNR_PYTHON=ON", "-DPSNR_BUILD_TESTS=OFF", f"-DPython3_EXECUTABLE={sys.executable}",
        ]
        try:  # a pybind11 installed for this interpreter, where CMake would not look
            import pybind11
            configure.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
        except ImportError:
            pass
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(min(os.cpu_count() or 1, 8)))
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "psnr_python", "-j", jobs],
                       check=True)
        built = next((build / "python").glob("psnr.*.so"))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        if built.name != target.name:
            raise RuntimeError(f"CMake built {built.name} for another interpreter than {target.name}")
        shutil.copyfile(built, target)
        shutil.copyfile(ROOT / "python" / "psnr.pyi", target.parent / "psnr.pyi")


setup(
    version=cmake_version(),
    packages=[],  # the folders here are C++ sources, not Python packages
    py_modules=[],
    ext_modules=[Extension("psnr", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": "build-python"}},
)
