# Guest modules of the vision engine's tests, built into the build folder.
set(ZAR_VISION_GUEST_DIR ${CMAKE_BINARY_DIR}/vision-guests)
set(zar_vision_guests)
foreach(g runner helper)
  add_custom_command(OUTPUT ${ZAR_VISION_GUEST_DIR}/${g}.wasm
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZAR_VISION_GUEST_DIR}
    COMMAND clang-14 --target=wasm32-wasi -O2 ${CMAKE_CURRENT_SOURCE_DIR}/vision/guests/${g}.c
      -o ${ZAR_VISION_GUEST_DIR}/${g}.wasm
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/vision/guests/${g}.c
    COMMENT "vision guest ${g}")
  list(APPEND zar_vision_guests ${ZAR_VISION_GUEST_DIR}/${g}.wasm)
endforeach()
add_custom_target(zar_vision_guests DEPENDS ${zar_vision_guests})
if(TARGET zar_vision_tests)
  add_dependencies(zar_vision_tests zar_vision_guests)
  target_compile_definitions(zar_vision_tests PRIVATE ZAR_VISION_GUEST_DIR="${ZAR_VISION_GUEST_DIR}")
endif()

# The native ONNX runner's suite: the conformance harness over Debian's node tests, the
# tiny classifiers made at build time by the onnx package with numpy's reference
# outputs, sessions through the engine, and hostile models. The harness and the
# hostile-model builder read and write the model format with libonnx's classes, which
# only this test binary and the module link.
file(GLOB ZAR_VISION_ONNX_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/vision/onnx/*.cpp)
set(ZAR_ONNX_REAL_MODELS "" CACHE PATH
  "A folder holding the real catalogue model folders mobilenet/ and places365/ (and tinyclip/ where it has it), which the vision tests then run too")
if(ZAR_VISION_ONNX_TEST_SOURCES)
  set(ZAR_VISION_NETS_DIR ${CMAKE_BINARY_DIR}/vision-nets)
  add_custom_command(OUTPUT ${ZAR_VISION_NETS_DIR}/stamp
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/vision/onnx/make_nets.py ${ZAR_VISION_NETS_DIR}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/vision/onnx/make_nets.py ${CMAKE_CURRENT_SOURCE_DIR}/vision/onnx/nets.py
      ${CMAKE_CURRENT_SOURCE_DIR}/vision/onnx/clip_net.py
      ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/vision/clip/vocab.json
      ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/vision/clip/merges.txt
    COMMENT "vision test classifiers")
  add_custom_target(zar_vision_nets DEPENDS ${ZAR_VISION_NETS_DIR}/stamp)
  add_executable(zar_vision_onnx_tests ${ZAR_VISION_ONNX_TEST_SOURCES})
  target_link_libraries(zar_vision_onnx_tests PRIVATE zar_vision onnx_proto protobuf GTest::gtest GTest::gtest_main)
  target_compile_definitions(zar_vision_onnx_tests PRIVATE ONNX_NAMESPACE=onnx ONNX_ML=1
    ZAR_VISION_NETS_DIR="${ZAR_VISION_NETS_DIR}" ZAR_VISION_GUEST_DIR="${ZAR_VISION_GUEST_DIR}"
    ZAR_ONNX_NODE_TESTS="/usr/share/libonnx-testdata/data/node"
    ZAR_ONNX_REAL_MODELS="${ZAR_ONNX_REAL_MODELS}")
  add_dependencies(zar_vision_onnx_tests zar_vision_nets zar_vision_native)
  zar_apart_from_product(zar_vision_onnx_tests)
  gtest_discover_tests(zar_vision_onnx_tests DISCOVERY_MODE PRE_TEST)
  # The CLIP encoder's tests run the installable model folder clip-model/.
  foreach(t zar_vision_tests zar_models_tests)
    if(TARGET ${t})
      add_dependencies(${t} zar_vision_nets zar_vision_native zar_media_native)
      target_compile_definitions(${t} PRIVATE ZAR_VISION_NETS_DIR="${ZAR_VISION_NETS_DIR}")
    endif()
  endforeach()
endif()
