;; ABI 2.0; zar_alloc traps, so reaching it would show.
(module
  (memory (export "memory") 1)
  (func (export "zar_abi_version") (result i32) (i32.const 0x20000))
  (func (export "zar_alloc") (param i32) (result i32) unreachable)
  (func (export "zar_free") (param i32))
  (func (export "zar_invoke") (param i32 i32 i32 i32) (result i32) (i32.const 0)))
