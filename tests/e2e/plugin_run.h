// The built zar run to completion in a plugin test project (its working directory, only
// PATH in its environment), with its exit code and both output streams.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../plugins/runtime_fixture.h"
#include "../support/tempdir.h"
#include "platform/process.h"

namespace zar::e2e {

struct PluginRan {
  int code = -1;
  std::string out;
  std::string err;
};

inline PluginRan RunZar(const plugins::runtimetest::RuntimeProject& p, std::vector<std::string> args) {
  args.insert(args.begin(), std::string(ZAR_BINARY_DIR) + "/bin/zar");
  const std::string out_path = p.dir.Path("out.txt");
  const std::string err_path = p.dir.Path("err.txt");
  platform::SpawnOptions opts{args,
                              {"PATH=/usr/bin:/bin"},
                              p.dir.Path(),
                              platform::Stdio::Null(),
                              platform::Stdio::File(out_path),
                              platform::Stdio::File(err_path)};
  PluginRan r;
  auto child = platform::Spawn(std::move(opts));
  EXPECT_TRUE(child) << child.error().Message();
  if (!child) return r;
  auto st = child->Wait();
  r.code = st && st->exited ? st->code : -1;
  r.out = zar::testing::ReadFile(out_path);
  r.err = zar::testing::ReadFile(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return r;
}

}  // namespace zar::e2e
