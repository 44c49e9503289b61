;; Grows its memory one page at a time until refused, then outputs {"pages":N}.
(module
  (import "zar_plugin_v1" "output_set" (func $out (param i32 i32) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 0) "{\"pages\":")
  (func (export "zar_abi_version") (result i32) (i32.const 0x10000))
  (func (export "zar_alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "zar_free") (param i32))
  (func (export "zar_invoke") (param i32 i32 i32 i32) (result i32)
    (local $n i32) (local $p i32)
    (block $done
      (loop $grow
        (br_if $done (i32.eq (memory.grow (i32.const 1)) (i32.const -1)))
        (br $grow)))
    (local.set $n (memory.size))
    ;; The digits end at 64, the prefix goes before them and the brace after.
    (local.set $p (i32.const 64))
    (loop $digit
      (local.set $p (i32.sub (local.get $p) (i32.const 1)))
      (i32.store8 (local.get $p) (i32.add (i32.const 48) (i32.rem_u (local.get $n) (i32.const 10))))
      (local.set $n (i32.div_u (local.get $n) (i32.const 10)))
      (br_if $digit (local.get $n)))
    (local.set $p (i32.sub (local.get $p) (i32.const 9)))
    (memory.copy (local.get $p) (i32.const 0) (i32.const 9))
    (i32.store8 (i32.const 64) (i32.const 125))
    (call $out (local.get $p) (i32.sub (i32.const 65) (local.get $p)))))
