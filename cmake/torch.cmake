# The installed PyTorch: headers, libraries and the pybind11 ABI tags it was built with,
# so that tensors and types pass between our modules and torch._C.
execute_process(
  COMMAND ${Python_EXECUTABLE} -c "
import os, torch, torch.utils.cpp_extension as ce
print(os.path.dirname(torch.__file__))
print(int(torch._C._GLIBCXX_USE_CXX11_ABI))
print(' '.join(getattr(ce, '_get_pybind11_abi_build_flags', lambda: [])()))"
  OUTPUT_VARIABLE _torch_info ERROR_QUIET
  RESULT_VARIABLE _torch_rc)
if(NOT _torch_rc EQUAL 0)
  message(FATAL_ERROR "PyTorch is required: pip install torch==2.13.0")
endif()
string(REPLACE "\n" ";" _torch_info "${_torch_info}")
list(GET _torch_info 0 TORCH_DIR)
list(GET _torch_info 1 TORCH_CXX11_ABI)
list(GET _torch_info 2 _torch_pybind_flags)
separate_arguments(_torch_pybind_flags)
message(STATUS "PyTorch at ${TORCH_DIR}")

add_library(qalix_torch INTERFACE)
target_include_directories(qalix_torch SYSTEM INTERFACE
  ${TORCH_DIR}/include ${TORCH_DIR}/include/torch/csrc/api/include)
target_compile_definitions(qalix_torch INTERFACE _GLIBCXX_USE_CXX11_ABI=${TORCH_CXX11_ABI})
target_compile_options(qalix_torch INTERFACE ${_torch_pybind_flags})
target_link_libraries(qalix_torch INTERFACE Python::Module
  ${TORCH_DIR}/lib/libc10.so ${TORCH_DIR}/lib/libtorch_cpu.so
  ${TORCH_DIR}/lib/libtorch.so ${TORCH_DIR}/lib/libtorch_python.so)
