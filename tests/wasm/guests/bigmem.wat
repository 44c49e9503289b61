;; Asks for more memory up front than a capped runtime allows.
(module (memory (export "memory") 300))
