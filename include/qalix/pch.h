// Precompiled once per build: the heavy framework headers every module needs.
#pragma once
#include <ATen/ATen.h>
#include <c10/core/GradMode.h>
#include <torch/csrc/utils/pybind.h>
#include <pybind11/stl.h>
#include <pybind11/functional.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>
