#!/bin/sh
# Fails, removing the module, when a guest imports from anything but zar_plugin_v1.
if wasm-objdump -x -j Import "$1" | grep ' <- ' | grep -v ' <- zar_plugin_v1\.'; then
  rm -f "$1"
  echo "$1 imports outside zar_plugin_v1" >&2
  exit 1
fi
