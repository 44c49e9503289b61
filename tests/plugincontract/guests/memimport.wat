;; A memory imported from the host module.
(module
  (import "zar_plugin_v1" "memory" (memory 1 2))
  (func (export "zar_abi_version") (result i32) (i32.const 0x10000))
  (func (export "zar_alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "zar_free") (param i32))
  (export "memory" (memory 0))
  (func (export "zar_invoke") (param i32 i32 i32 i32) (result i32) (i32.const 0)))
