# The plugins included with the program: each C guest built for wasm32-wasi (its import
# list checked to hold only the plugin ABI) and packed with its manifest into the set
# folder "plugins" that a release puts beside the executable. The build signs the
# packages with a key of its own, made once per build folder: the tests trust it, so
# the set they provision is enabled, as a release signed by a trusted key is.
set(ZAR_INCLUDED_SET ${CMAKE_BINARY_DIR}/included-set)
set(ZAR_INCLUDED_KEY ${ZAR_INCLUDED_SET}/test-key.pem)
set(ZAR_INCLUDED_PUBKEY ${ZAR_INCLUDED_SET}/test-key.pub.der)
add_custom_command(OUTPUT ${ZAR_INCLUDED_KEY} ${ZAR_INCLUDED_PUBKEY}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZAR_INCLUDED_SET}
  COMMAND openssl genpkey -algorithm ed25519 -out ${ZAR_INCLUDED_KEY}
  COMMAND openssl pkey -in ${ZAR_INCLUDED_KEY} -pubout -outform DER -out ${ZAR_INCLUDED_PUBKEY}
  COMMENT "included plugins: the build's signing key")
set(zar_included_outputs)
foreach(p zar.sync.webdav)
  set(src ${CMAKE_SOURCE_DIR}/included/${p})
  set(wasm ${ZAR_INCLUDED_SET}/modules/${p}.wasm)
  add_custom_command(OUTPUT ${wasm}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZAR_INCLUDED_SET}/modules
    COMMAND clang-14 --target=wasm32-wasi -O2 -nostartfiles -Wl,--no-entry ${src}/plugin.c -o ${wasm}
    COMMAND sh ${CMAKE_SOURCE_DIR}/tests/plugincontract/guests/check_imports.sh ${wasm}
    DEPENDS ${src}/plugin.c ${CMAKE_SOURCE_DIR}/tests/plugincontract/guests/check_imports.sh
    COMMENT "included plugin ${p}")
  set(archive ${ZAR_INCLUDED_SET}/plugins/${p}.vizediraz)
  add_custom_command(OUTPUT ${archive} ${ZAR_INCLUDED_SET}/plugins/set.json
    COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/pack_included_plugin.py --source ${src} --module ${wasm}
      --out ${ZAR_INCLUDED_SET}/plugins --key ${ZAR_INCLUDED_KEY} --key-id zar-tests
    DEPENDS ${wasm} ${src}/zar-plugin.toml ${src}/icon.svg ${src}/LICENSE ${ZAR_INCLUDED_KEY}
      ${CMAKE_SOURCE_DIR}/scripts/pack_included_plugin.py
    COMMENT "included plugin ${p}: package")
  list(APPEND zar_included_outputs ${archive})
endforeach()
add_custom_target(zar_included_set ALL DEPENDS ${zar_included_outputs} ${ZAR_INCLUDED_PUBKEY})
