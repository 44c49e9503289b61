;; Reads nothing and never answers.
(module
  (memory (export "memory") 1)
  (func (export "_start") (loop $l (br $l))))
