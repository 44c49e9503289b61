# The plugins included with the program: each C guest built for wasm32-wasi (its import
# list checked to hold only the plugin ABI) and packed with its manifest into the set
# folder "plugins", which the build puts beside bin/zar as a release puts it beside the
# executable, so every project the built zar opens gets the set. The build signs the
# packages with a key of its own, made once per build folder (the set is enabled at open
# whoever signed it; the tests that also check signatures trust this key).
set(ZAR_INCLUDED_SET ${CMAKE_BINARY_DIR}/included-set)
set(ZAR_INCLUDED_KEY ${ZAR_INCLUDED_SET}/test-key.pem)
set(ZAR_INCLUDED_PUBKEY ${ZAR_INCLUDED_SET}/test-key.pub.der)
set(ZAR_INCLUDED_PLUGINS zar.sync.webdav zar.vectors zar.catalog.text)
add_custom_command(OUTPUT ${ZAR_INCLUDED_KEY} ${ZAR_INCLUDED_PUBKEY}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZAR_INCLUDED_SET}
  COMMAND openssl genpkey -algorithm ed25519 -out ${ZAR_INCLUDED_KEY}
  COMMAND openssl pkey -in ${ZAR_INCLUDED_KEY} -pubout -outform DER -out ${ZAR_INCLUDED_PUBKEY}
  COMMENT "included plugins: the build's signing key")
set(zar_included_pack_args)
set(zar_included_inputs)
foreach(p ${ZAR_INCLUDED_PLUGINS})
  set(src ${CMAKE_SOURCE_DIR}/included/${p})
  set(wasm ${ZAR_INCLUDED_SET}/modules/${p}.wasm)
  add_custom_command(OUTPUT ${wasm}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZAR_INCLUDED_SET}/modules
    COMMAND clang-14 --target=wasm32-wasi -O2 -nostartfiles -Wl,--no-entry -I${CMAKE_SOURCE_DIR}/included/common
      ${src}/plugin.c -o ${wasm}
    COMMAND sh ${CMAKE_SOURCE_DIR}/tests/plugincontract/guests/check_imports.sh ${wasm}
    DEPENDS ${src}/plugin.c ${CMAKE_SOURCE_DIR}/included/common/guest.h
      ${CMAKE_SOURCE_DIR}/tests/plugincontract/guests/check_imports.sh
    COMMENT "included plugin ${p}")
  file(GLOB_RECURSE members CONFIGURE_DEPENDS ${src}/*)
  list(APPEND zar_included_pack_args --plugin ${src} ${wasm})
  list(APPEND zar_included_inputs ${wasm} ${members})
endforeach()
set(ZAR_INCLUDED_INDEX ${ZAR_INCLUDED_SET}/plugins/set.json)
set(ZAR_INCLUDED_BESIDE ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/plugins/set.json)
add_custom_command(OUTPUT ${ZAR_INCLUDED_INDEX}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${ZAR_INCLUDED_SET}/plugins
  COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/pack_included_plugin.py ${zar_included_pack_args}
    --out ${ZAR_INCLUDED_SET}/plugins --key ${ZAR_INCLUDED_KEY} --key-id zar-tests
  DEPENDS ${zar_included_inputs} ${ZAR_INCLUDED_KEY} ${CMAKE_SOURCE_DIR}/scripts/pack_included_plugin.py
  COMMENT "included plugins: packages and set.json")
add_custom_command(OUTPUT ${ZAR_INCLUDED_BESIDE}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/plugins
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${ZAR_INCLUDED_SET}/plugins ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/plugins
  DEPENDS ${ZAR_INCLUDED_INDEX}
  COMMENT "included plugins: the set beside bin/zar")
add_custom_target(zar_included_set ALL DEPENDS ${ZAR_INCLUDED_INDEX} ${ZAR_INCLUDED_BESIDE} ${ZAR_INCLUDED_PUBKEY})
