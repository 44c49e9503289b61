;; A stand-in engine for the "env" host module: the version query (a short argument)
;; returns at once; a job longjmps to a buffer never recorded, which must do nothing,
;; then records a buffer with setjmp and longjmps to it.
(module
  (import "wasi_snapshot_preview1" "args_sizes_get" (func $args_sizes (param i32 i32) (result i32)))
  (import "env" "__wasm_setjmp" (func $setjmp (param i32 i32 i32)))
  (import "env" "__wasm_longjmp" (func $longjmp (param i32 i32)))
  (memory (export "memory") 1)
  (func (export "_start")
    (drop (call $args_sizes (i32.const 0) (i32.const 4)))
    (if (i32.lt_u (i32.load (i32.const 4)) (i32.const 60)) (then (return)))
    (call $longjmp (i32.const 64) (i32.const 1))
    (call $setjmp (i32.const 64) (i32.const 0) (i32.const 0))
    (call $longjmp (i32.const 64) (i32.const 1))))
