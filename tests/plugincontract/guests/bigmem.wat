;; Starts with 100 pages (6.25 MiB) of memory and does nothing else.
(module
  (memory (export "memory") 100)
  (func (export "zar_abi_version") (result i32) (i32.const 0x10000))
  (func (export "zar_alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "zar_free") (param i32))
  (func (export "zar_invoke") (param i32 i32 i32 i32) (result i32) (i32.const 0)))
