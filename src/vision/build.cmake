# zar_vision_native: the native ONNX runner (libonnx's protobuf classes, protobuf and
# OpenBLAS) in a module that the vision engine loads on the first inference (see
# vision/onnx_native.h), so commands that never infer map none of these libraries.
# Their headers are used only in src/vision/onnx/.
file(GLOB ZAR_VISION_NATIVE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/vision/onnx/*.cpp)
get_target_property(zar_vision_sources zar_vision SOURCES)
list(FILTER zar_vision_sources EXCLUDE REGEX "/vision/onnx/")
set_target_properties(zar_vision PROPERTIES SOURCES "${zar_vision_sources}")

add_library(zar_vision_native MODULE ${ZAR_VISION_NATIVE_SOURCES})
# Beside the executables, where the engine looks for it. Only the entry symbol is
# exported, so no name of these libraries can bind to, or be bound from, the
# executable's own.
set(ZAR_VISION_NATIVE_EXPORTS ${CMAKE_CURRENT_SOURCE_DIR}/vision/onnx/exports.map)
set_target_properties(zar_vision_native PROPERTIES
  PREFIX "" SUFFIX ".so" OUTPUT_NAME zar_vision_native
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
  POSITION_INDEPENDENT_CODE ON
  LINK_DEPENDS ${ZAR_VISION_NATIVE_EXPORTS})
target_compile_definitions(zar_vision_native PRIVATE ONNX_NAMESPACE=onnx ONNX_ML=1)
# The kernels' element loops are written to be vectorised, which -O2 leaves to chance.
# Nothing here reads floating-point exception flags; without the assumption that a
# comparison may trap, GCC cannot turn the kernels' clamps and selects into vector code.
# The kernels compiled again for wider vector units keep the plain build's rounding:
# no product is contracted into a fused multiply-add.
target_compile_options(zar_vision_native PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O3> -fno-trapping-math -ffp-contract=off)
target_link_options(zar_vision_native PRIVATE
  -Wl,--version-script=${ZAR_VISION_NATIVE_EXPORTS} -Wl,--no-undefined)
target_link_libraries(zar_vision_native PRIVATE onnx_proto protobuf openblas m)
# Whatever links the engine gets the module built beside it.
add_dependencies(zar_vision zar_vision_native)
