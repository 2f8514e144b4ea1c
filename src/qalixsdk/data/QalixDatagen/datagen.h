// What the files of the QalixDatagen module share: the recordings and their targets
// (recordings.cpp), read by the preparation and the loaders (QalixDatagen.cpp).
#pragma once

#include "qalix/native.h"

#include <string>

namespace datagen {
namespace py = pybind11;

inline constexpr const char* kBadLayout = "return_layout must be 'TF' or 'FT'";

// tqdm(iterable, desc=desc, leave=leave) through the module's own tqdm.
py::object tqdm(py::handle iterable, const std::string& desc, bool leave);

// One recording decoded and resampled to target_sr, channels averaged, scaled to the
// integer range of a listed PCM subtype, float32.
py::object decode_recording(py::handle path, py::handle target_sr);
// {class: [(class/file name, waveform), ...]} of the class folders under data_folder.
py::dict load_by_class(py::handle data_folder, py::handle target_sr);
// [(stem, file name, waveform), ...] of the .wav files in wavs_folder.
py::list load_flat(py::handle wavs_folder, py::handle target_sr);
// The target tensor <stem>.pt of target_folder (weights only).
py::object load_target(py::handle target_folder, py::handle stem);
// y zero-padded or cut to target_len samples.
py::object pad_or_trim(py::handle y, py::handle target_len);
// ValueError unless y's time dimension matches x's under `layout`.
void validate_target(py::handle stem, py::handle x, py::handle y, py::handle layout);

}  // namespace datagen
