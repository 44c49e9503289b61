;; Counts an i64 from 0 to 100,000,000, then sets {} as its output.
(module
  (import "zar_plugin_v1" "output_set" (func $out (param i32 i32) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 0) "{}")
  (func (export "zar_abi_version") (result i32) (i32.const 0x10000))
  (func (export "zar_alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "zar_free") (param i32))
  (func (export "zar_invoke") (param i32 i32 i32 i32) (result i32)
    (local $i i64)
    (loop $l
      (local.set $i (i64.add (local.get $i) (i64.const 1)))
      (br_if $l (i64.lt_u (local.get $i) (i64.const 100000000))))
    (call $out (i32.const 0) (i32.const 2))))
