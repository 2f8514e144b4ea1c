// The opening of a hardware layer module's source (z7v1_neurons, z7v2_neurons): the shared
// pieces of hw_layer.h and the names both modules use unqualified.  Include it from those
// module sources only: it declares names in the global namespace.
#pragma once

#include "snn/hw_layer.h"

namespace py = pybind11;
using qalix::Class;
using qalix::global;
using qalix::Name;
namespace hw = qalix::hw;
namespace layers = qalix::layers;
namespace num = qalix::num;
using hw::attr;
using hw::obj;
using hw::target_of;
using hw::tensor_of;
