// The file system an FFmpeg engine sees at "/" for one job: the caller's tree, plus
// what FFmpeg expects of a Unix system and the tree lacks — "/dev/null",
// "/dev/urandom" and "/dev/random", and a scratch area under "/tmp" that is private to
// the job and vanishes with it, so temporary files never reach the caller's tree.
// Every operation answers with a WASI error number. An FS belongs to one job and is
// called from one thread at a time; it takes no lock of its own.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "wasm/fs.h"

namespace zar::clipvm::vfs {

// Fills a buffer with random bytes; false when the source fails.
using RandomSource = std::function<bool(std::span<uint8_t>)>;

class FS : public wasm::FileSystem {
 public:
  // An FS over root with a new, empty scratch tree; random defaults to the
  // operating system's cryptographic source.
  explicit FS(std::shared_ptr<wasm::FileSystem> root, RandomSource random = {});

  wasm::Errno Open(std::string_view path, const wasm::OpenFlags& flags, std::unique_ptr<wasm::File>* out) override;
  // There are no symbolic links, so follow changes nothing.
  wasm::Errno Stat(std::string_view path, bool follow, wasm::FileStat* out) override;
  wasm::Errno Mkdir(std::string_view path, uint32_t perm) override;
  // Within the tree the source routes to, the target taken in that same tree.
  wasm::Errno Rename(std::string_view from, std::string_view to) override;
  wasm::Errno Unlink(std::string_view path) override;
  wasm::Errno Rmdir(std::string_view path) override;
  wasm::Errno Lstat(std::string_view path, wasm::FileStat* out) { return Stat(path, false, out); }
  wasm::Errno Link(std::string_view, std::string_view) { return wasm::Errno::NoSys; }
  wasm::Errno Symlink(std::string_view, std::string_view) { return wasm::Errno::NoSys; }
  wasm::Errno Readlink(std::string_view, std::string*) { return wasm::Errno::NoSys; }
  wasm::Errno Utimens(std::string_view, uint64_t, uint64_t) { return wasm::Errno::NoSys; }

 private:
  struct Route {
    wasm::FileSystem* tree;
    std::string path;  // the cleaned path inside that tree
  };
  Route backendFor(std::string_view path) const;

  std::shared_ptr<wasm::FileSystem> root_;
  std::shared_ptr<wasm::FileSystem> tmp_;  // a fresh in-memory tree, dropped with the FS
  RandomSource random_;
};

// "/" followed by path with repeated separators, "." and ".." resolved.
std::string cleanAbs(std::string_view path);

}  // namespace zar::clipvm::vfs
