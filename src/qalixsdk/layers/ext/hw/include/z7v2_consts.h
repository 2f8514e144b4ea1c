// Z7v2 extension: the hardware check family and shape checks of the Z7v1 extension, the
// same functions shared through consts.h (which also holds check_vt, the check of the
// per-neuron threshold Vt).
#pragma once

#include "consts.h"
