#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>

#include "base/context.h"
#include "base/fsutil.h"
#include "crdt/engine.h"

namespace zar::crdt {
namespace {

const base::Context kGuestBg = base::Context::Background();
const std::string kGuestActor = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

std::string guest(const char* name) {
  auto bytes = base::ReadFileLimited(std::string(ZAR_CRDT_GUEST_DIR) + "/" + name, 16 << 20);
  EXPECT_TRUE(bytes) << name;
  return bytes ? *bytes : std::string();
}

TEST(CrdtGuest, MissingOrEmptyModuleFileRunsTheBuiltInEngine) {
  std::string empty = testing::TempDir() + "/crdt-empty.wasm";
  std::ofstream(empty).close();
  for (const std::string& path : {std::string("/nonexistent/crdt.wasm"), empty, std::string()}) {
    setenv("ZAR_CRDT_MODULE", path.c_str(), 1);
    EXPECT_EQ(moduleBytes(), "");
    Engine e(testing::TempDir() + "/crdt-cache", moduleBytes());
    ASSERT_TRUE(e.Create(kGuestBg, "n", kGuestActor));
    ASSERT_TRUE(e.ImportJSON(kGuestBg, "n", R"({"body":"x"})", {"body"}));
    EXPECT_EQ(*e.ExportJSON(kGuestBg, "n"), R"({"body":"x"})");
  }
  setenv("ZAR_CRDT_MODULE", (std::string(ZAR_CRDT_GUEST_DIR) + "/frames.wasm").c_str(), 1);
  EXPECT_EQ(moduleBytes(), guest("frames.wasm"));
  unsetenv("ZAR_CRDT_MODULE");
}

TEST(CrdtGuest, AnswersAndTheirFailures) {
  Engine e(testing::TempDir() + "/crdt-cache", guest("frames.wasm"));
  ASSERT_TRUE(e.Create(kGuestBg, "n", kGuestActor));
  EXPECT_TRUE(e.Started());
  EXPECT_EQ(*e.ExportJSON(kGuestBg, "n"), R"({"guest":1})");
  auto unknown = e.ExportJSON(kGuestBg, "unknown");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrUnknownDocument));
  EXPECT_EQ(unknown.error().Message(), "crdt: unknown document: unknown");
  auto fail = e.Drop(kGuestBg, "fail");
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().Message(), "crdt: guest failed: missing json");
  EXPECT_EQ(e.SessionName(), "crdt-1");  // module answers keep the session

  auto magic = e.Drop(kGuestBg, "magic");
  ASSERT_FALSE(magic);
  EXPECT_TRUE(magic.error().Is(ErrGuestFailed));
  EXPECT_NE(magic.error().Message().find("crdt: bad response magic"), std::string::npos);
  ASSERT_TRUE(e.Create(kGuestBg, "n", kGuestActor));
  EXPECT_EQ(e.SessionName(), "crdt-2");
}

TEST(CrdtGuest, EndedSessionsAreReplaced) {
  Engine e("", guest("frames.wasm"));
  // An exit with code 0 between calls: the next call starts a new session silently.
  ASSERT_TRUE(e.Create(kGuestBg, "exit", kGuestActor));
  ASSERT_TRUE(e.Create(kGuestBg, "n", kGuestActor));
  EXPECT_EQ(e.SessionName(), "crdt-2");

  // A trap after answering: the next call reports it with the guest's standard error,
  // the one after starts the next session.
  ASSERT_TRUE(e.Create(kGuestBg, "trapafter", kGuestActor));
  auto failed = e.Create(kGuestBg, "n", kGuestActor);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrGuestFailed));
  EXPECT_NE(failed.error().Message().find("boom after answering"), std::string::npos) << failed.error().Message();
  ASSERT_TRUE(e.Create(kGuestBg, "n", kGuestActor));
  EXPECT_EQ(e.SessionName(), "crdt-3");

  // A trap while answering fails that call, with the same text.
  auto trapped = e.Create(kGuestBg, "trap", kGuestActor);
  ASSERT_FALSE(trapped);
  EXPECT_TRUE(trapped.error().Is(ErrGuestFailed));
  EXPECT_NE(trapped.error().Message().find("boom before answering"), std::string::npos);
  ASSERT_TRUE(e.Create(kGuestBg, "n", kGuestActor));
  EXPECT_EQ(e.SessionName(), "crdt-4");
}

TEST(CrdtGuest, AGuestThatNeverAnswersFailsAtTheDeadline) {
  Engine e("", guest("frames.wasm"));
  e.SetCallTimeout(std::chrono::milliseconds(300));
  auto hung = e.Create(kGuestBg, "hang", kGuestActor);
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().Is(ErrGuestFailed));
  EXPECT_TRUE(hung.error().Is(base::ErrDeadlineExceeded)) << hung.error().Message();
  ASSERT_TRUE(e.Create(kGuestBg, "n", kGuestActor));
  EXPECT_EQ(e.SessionName(), "crdt-2");

  Engine silent("", guest("silent.wasm"));
  auto ctx = base::WithTimeout(kGuestBg, std::chrono::milliseconds(200));
  auto s = silent.Create(ctx.ctx, "n", kGuestActor);
  ctx.cancel();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrGuestFailed));
  EXPECT_TRUE(silent.Close());
}

TEST(CrdtGuest, StartFailuresAndUnstartedEngines) {
  Engine trap("", guest("trap.wasm"));
  auto t = trap.Create(kGuestBg, "n", kGuestActor);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(ErrGuestFailed));

  Engine broken("", "not a module");
  auto b1 = broken.Create(kGuestBg, "n", kGuestActor);
  auto b2 = broken.Create(kGuestBg, "n", kGuestActor);
  ASSERT_FALSE(b1);
  ASSERT_FALSE(b2);
  EXPECT_EQ(b1.error().Message(), b2.error().Message());  // kept, never retried
  EXPECT_FALSE(broken.Started());

  // DropLoaded on an engine that never ran a request starts nothing.
  setenv("ZAR_CRDT_MODULE", (std::string(ZAR_CRDT_GUEST_DIR) + "/frames.wasm").c_str(), 1);
  auto e = For("/tmp/zar-crdt-guest-root");
  unsetenv("ZAR_CRDT_MODULE");
  DropLoaded("/tmp/zar-crdt-guest-root", "n");
  EXPECT_FALSE(e->Started());
  EXPECT_EQ(e->SessionName(), "");
  ASSERT_TRUE(e->Create(kGuestBg, "n", kGuestActor));
  DropLoaded("/tmp/zar-crdt-guest-root", "n");
  EXPECT_EQ(e->SessionName(), "crdt-1");
  EXPECT_TRUE(Release("/tmp/zar-crdt-guest-root"));
  EXPECT_EQ(e->SessionName(), "");
}

}  // namespace
}  // namespace zar::crdt
