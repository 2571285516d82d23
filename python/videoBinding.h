#pragma once

#include <pybind11/pybind11.h>

// Adds psnr_video, psnr-video's engine, to the module; after its PGMError is set.
void addVideoBinding(pybind11::module_& module);
