// Helpers of the content command tests: the whole command line run in process, and a
// project folder with the engine opened beside the commands for set-up steps.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/engine.h"
#include "base/context.h"
#include "cli/commands/init.h"
#include "cli/dispatch.h"
#include "exec.h"
#include "test_util.h"

namespace zar::cli::testing {

// A project folder the test runs in.
class ContentProjectTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeProject(dir_.Path(), ""); }
  // Opens the engine, runs step on it and closes it again, as another process would.
  template <class F>
  void WithEngine(F step) {
    auto e = app::Engine::Open(dir_.Path());
    ASSERT_TRUE(e.has_value()) << e.error().Message();
    step(**e);
    ASSERT_TRUE((*e)->Close().has_value());
  }
  std::string Path(std::string_view rel) const { return dir_.Path(rel); }

  TempDir dir_;
  Chdir in_{dir_.Path()};
};

// A project as `zar init` makes it, with the default page layout that site trees use.
class InitedProjectTest : public ContentProjectTest {
 protected:
  void SetUp() override {
    project::InitResult r = initProject(dir_.Path(), project::InitOptions{});
    ASSERT_TRUE(r.Err.has_value()) << r.Err.error().Message();
  }
};

}  // namespace zar::cli::testing
