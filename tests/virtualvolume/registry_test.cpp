#include "virtualvolume/registry.h"

#include <gtest/gtest.h>

#include "files/index/errors.h"
#include "stub_provider.h"

namespace zar::virtualvolume {
namespace {

using testing::StubProvider;

const base::Context kCtx = base::Context::Background();

ListRequest rootList(std::string provider, int64_t max_children = 0) {
  return ListRequest{std::move(provider), "arc", "@home/dl", "", "", {max_children, 0}};
}

TEST(RegistryTest, PluginReferencesFallBackToThePluginKeyStubsNever) {
  Registry reg;
  auto plugins = std::make_shared<StubProvider>();
  reg.Register("plugin:", plugins);

  auto got = reg.ProviderFor("plugin:x");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->get(), plugins.get());

  auto stub = reg.ProviderFor("stub:demo");
  ASSERT_FALSE(stub);
  EXPECT_EQ(stub.error().Message(), "virtual volume: unknown provider: stub:demo");
  EXPECT_TRUE(stub.error().Is(ErrUnknownProvider));

  // An exact registration wins over the fallback; the key is compared as given.
  auto own = std::make_shared<StubProvider>();
  reg.Register("plugin:own", own);
  reg.Register("stub:demo", own);
  reg.Register("stub:null", nullptr);
  EXPECT_EQ(reg.ProviderFor("plugin:own")->get(), own.get());
  EXPECT_EQ(reg.ProviderFor("stub:demo")->get(), own.get());
  EXPECT_EQ(reg.ProviderFor("stub:demo ").error().Message(), "virtual volume: unknown provider: stub:demo ");
  EXPECT_TRUE(reg.ProviderFor("stub:null").error().Is(ErrUnknownProvider));

  // Registering again replaces.
  reg.Register("stub:demo", plugins);
  EXPECT_EQ(reg.ProviderFor("stub:demo")->get(), plugins.get());
}

TEST(RegistryTest, EmptyAndDefaultRegistriesKnowNoProvider) {
  Registry reg;
  EXPECT_EQ(reg.ProviderFor("plugin:x").error().Message(), "virtual volume: unknown provider: plugin:x");
  auto listed = DefaultRegistry().ListChildren(kCtx, rootList("plugin:x"));
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().Is(ErrUnknownProvider));
  EXPECT_EQ(&DefaultRegistry(), &DefaultRegistry());
}

TEST(RegistryTest, RequestsAreValidatedBeforeAnyProviderIsAsked) {
  Registry reg;
  auto stub = std::make_shared<StubProvider>();
  reg.Register("stub:s", stub);

  auto listed = reg.ListChildren(kCtx, ListRequest{"stub:s", "", "", "", "", {}});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Message(), "virtual volume: invalid request: volumeId is required");
  auto read = reg.ReadChild(kCtx, ReadRequest{"stub:s", "arc", "@home/dl", "@home/dl/a.zip", ""});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "virtual volume: invalid request: childRel is required");
  EXPECT_TRUE(stub->Lists().empty());
  EXPECT_TRUE(stub->Reads().empty());

  auto unknown = reg.ListChildren(kCtx, rootList("stub:other"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "virtual volume: unknown provider: stub:other");
}

TEST(RegistryTest, ListingsAndReadsPassThroughUnchanged) {
  Registry reg;
  auto stub = std::make_shared<StubProvider>();
  reg.Register("stub:s", stub);
  stub->AddMember("a.zip", "docs/readme.txt", "hello", "text/plain; charset=utf-8");
  stub->AddMember("a.zip", "docs/img/p.png", "png", "image/png");
  stub->AddMember("a.zip", "top.txt", "t");
  stub->AddContainer("b.tar", 99);

  auto root = reg.ListChildren(kCtx, rootList("stub:s"));
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_EQ(root->Children, (std::vector<Child>{{"a.zip", "a.zip", "container", 0, ""},
                                                {"b.tar", "b.tar", "container", 99, ""}}));
  EXPECT_FALSE(root->Truncated);

  ListRequest docs{"stub:s", "arc", "@home/dl", "@home/dl/a.zip", "docs", {5, 8}};
  auto inner = reg.ListChildren(kCtx, docs);
  ASSERT_TRUE(inner) << inner.error().Message();
  EXPECT_EQ(inner->Children,
            (std::vector<Child>{{"img", "a.zip/docs/img", "container", 0, ""},
                                {"readme.txt", "a.zip/docs/readme.txt", "file", 5, "text/plain; charset=utf-8"}}));
  ASSERT_EQ(stub->Lists().size(), 2u);
  EXPECT_EQ(stub->Lists()[1], docs);

  // A container equal to the source but for a trailing slash is the source folder.
  auto again = reg.ListChildren(kCtx, ListRequest{"stub:s", "arc", "@home/dl", "@home/dl/", "", {}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Children, root->Children);

  auto content = reg.ReadChild(kCtx, ReadRequest{"stub:s", "arc", "@home/dl", "@home/dl/a.zip", "docs/readme.txt"});
  ASSERT_TRUE(content) << content.error().Message();
  EXPECT_EQ(*content, (ReadResult{"hello", "text/plain; charset=utf-8", 5}));

  // The provider's own failures come back as they are.
  auto missing = reg.ReadChild(kCtx, ReadRequest{"stub:s", "arc", "@home/dl", "@home/dl/a.zip", "docs/nope"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(files::ErrNotFound));
  auto [ctx, cancel] = base::WithCancel(kCtx);
  cancel();
  auto stopped = reg.ListChildren(ctx, rootList("stub:s"));
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(base::ErrCanceled));
}

TEST(StubProviderTest, ListingsStopAtTheChildrenLimit) {
  for (int count : {1000, 1001}) {
    Registry reg;
    auto stub = std::make_shared<StubProvider>();
    reg.Register("stub:s", stub);
    for (int i = 0; i < count; ++i) stub->AddContainer(Sprintf("c%04d.zip", count - 1 - i));

    auto listed = reg.ListChildren(kCtx, rootList("stub:s"));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->Children.size(), 1000u) << count;
    EXPECT_EQ(listed->Children.front().Name, "c0000.zip");
    EXPECT_EQ(listed->Children.back().Name, "c0999.zip");
    EXPECT_EQ(listed->Truncated, count > 1000);

    auto few = reg.ListChildren(kCtx, rootList("stub:s", 3));
    ASSERT_TRUE(few);
    EXPECT_EQ(few->Children.size(), 3u);
    EXPECT_TRUE(few->Truncated);
  }
}

}  // namespace
}  // namespace zar::virtualvolume
