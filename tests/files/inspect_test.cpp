// The inspector chain over real files: basic facts, kinds, MIME types, line counts,
// hashes and index text. The media inspectors are tested with the media package.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>


#include "files/scan/inspectors.h"
#include "files/index/record.h"
#include "files/index/textindex.h"
#include "tempdir.h"

namespace zar::files {
namespace {

std::vector<std::string> Names(const InspectorChain& chain) {
  std::vector<std::string> out;
  for (const auto& in : chain) out.emplace_back(in->Name());
  return out;
}

// A stand-in for an inspector of another package.
class NamedInspector final : public Inspector {
 public:
  explicit NamedInspector(std::string name) : name_(std::move(name)) {}
  Status Inspect(FileContext&, Record&) const override { return {}; }
  std::string_view Name() const override { return name_; }
  bool Supports(FileContext&) const override { return true; }

 private:
  std::string name_;
};

TEST(InspectorChainTest, BuiltinsRunInTheContractOrderAndOthersSlotInByName) {
  // Stand-ins for the media package's inspectors, given in another order than they run.
  const InspectorChain media = {std::make_shared<NamedInspector>("extract"), std::make_shared<NamedInspector>("video"),
                                std::make_shared<NamedInspector>("image")};
  EXPECT_EQ(Names(BuildInspectorChain(media)), (std::vector<std::string>{"basic", "extension", "text", "mime", "image",
                                                                         "video", "lines", "hash", "extract"}));
  auto link = std::make_shared<NamedInspector>("link");
  InspectorChain extra = {std::make_shared<NamedInspector>("article"), std::make_shared<NamedInspector>("plugin"),
                          link, std::make_shared<NamedInspector>("canvas"),
                          std::make_shared<NamedInspector>("mime")};
  extra.insert(extra.end(), media.begin(), media.end());
  InspectorChain chain = BuildInspectorChain(extra);
  EXPECT_EQ(Names(chain), (std::vector<std::string>{"basic", "extension", "link", "text", "mime", "image", "video",
                                                    "lines", "hash", "extract", "canvas", "article", "plugin"}));
  EXPECT_EQ(chain[2], link);
  EXPECT_EQ(chain[4], extra[4]);  // the replacement, not the built-in
}

class InspectTest : public testing::TempDirTest {
 protected:
  FileContext Context(const std::string& rel) {
    FileContext ctx;
    ctx.Root = dir_;
    ctx.AbsPath = Path(rel);
    ctx.RelPath = rel;
    Result<base::FileInfo> info = base::Lstat(ctx.AbsPath);
    if (info) ctx.Info = *info;
    return ctx;
  }
  // Runs the chain over rel as a scan would: the light pass, then the heavy inspectors.
  Record Inspect(const std::string& rel, FileContext* out_ctx = nullptr) {
    FileContext ctx = Context(rel);
    Record rec = InspectWith(ctx);
    if (out_ctx) *out_ctx = std::move(ctx);
    return rec;
  }
  Record InspectWith(FileContext& ctx) {
    Record rec;
    InspectorChain chain = BuildInspectorChain();
    for (bool heavy_pass : {false, true}) {
      for (const auto& in : chain) {
        if (!in->Supports(ctx) || IsHeavyFor(*in, ctx) != heavy_pass) continue;
        Status st = in->Inspect(ctx, rec);
        EXPECT_TRUE(st.has_value()) << in->Name() << ": " << st.error().Message();
      }
    }
    return rec;
  }
};

TEST_F(InspectTest, EmptyFile) {
  Write("empty.txt", "");
  FileContext ctx;
  Record rec = Inspect("empty.txt", &ctx);
  EXPECT_EQ(rec.Kind, "text");
  EXPECT_EQ(rec.Lines, 0u);
  EXPECT_EQ(rec.Mime, "");
  EXPECT_EQ(rec.Hash, HashBytes(""));
  ASSERT_TRUE(ctx.Text.has_value());
  EXPECT_EQ(*ctx.Text, "");
}

TEST_F(InspectTest, BasicFactsAndExtensions) {
  Write("notes.TXT", "hello\nworld\n");
  ASSERT_EQ(::chmod(Path("notes.TXT").c_str(), 0600), 0);
  FileContext ctx;
  Record rec = Inspect("notes.TXT", &ctx);
  EXPECT_EQ(rec.Path, "notes.TXT");
  EXPECT_EQ(rec.Name, "notes.TXT");
  EXPECT_EQ(rec.Size, 12);
  EXPECT_EQ(rec.Permissions, "0600");
  EXPECT_FALSE(rec.Symlink);
  EXPECT_EQ(rec.Modified.UnixNano(), ctx.Info->mtime_ns);
  EXPECT_EQ(rec.Extension, ".txt");
  EXPECT_EQ(rec.Kind, "text");
  EXPECT_EQ(rec.Lines, 2u);
  EXPECT_EQ(rec.Mime.substr(0, 10), "text/plain");
  EXPECT_EQ(rec.Hash, HashBytes("hello\nworld\n"));
  EXPECT_EQ(ctx.Text.value_or("-"), "hello\nworld\n");

  struct Case {
    const char* name;
    const char* ext;
  };
  for (Case c : {Case{"archive.tar.gz", ".gz"}, Case{"Makefile", ""}, Case{".gitignore", ".gitignore"}}) {
    Write(c.name, "x");
    EXPECT_EQ(Inspect(c.name).Extension, c.ext) << c.name;
  }
}

TEST_F(InspectTest, KindComesFromTheFirst8KiB) {
  Write("late-zero.dat", std::string(8192, 'a') + std::string(1, '\0'));
  Write("zero.dat", std::string("ab\0cd", 5));
  Record late = Inspect("late-zero.dat");
  EXPECT_EQ(late.Kind, "text");
  EXPECT_EQ(late.Lines, 1u);
  Record bin = Inspect("zero.dat");
  EXPECT_EQ(bin.Kind, "binary");
  EXPECT_EQ(bin.Lines, 0u);
  EXPECT_EQ(bin.Hash, HashBytes(std::string("ab\0cd", 5)));
}

TEST_F(InspectTest, SymbolicLinkIsUnknownWithoutMimeLinesOrHash) {
  Write("target.txt", "text");
  Symlink("target.txt", "link.txt");
  FileContext ctx;
  Record rec = Inspect("link.txt", &ctx);
  EXPECT_TRUE(rec.Symlink);
  EXPECT_EQ(rec.Kind, "unknown");
  EXPECT_EQ(rec.Mime, "");
  EXPECT_EQ(rec.Lines, 0u);
  EXPECT_EQ(rec.Hash, "");
  EXPECT_FALSE(ctx.Text.has_value());
}

TEST_F(InspectTest, PackageTextSourceIsHashedButGivesNoText) {
  Write("report.docx", "plain words pretending to be a document");
  FileContext ctx;
  Record rec = Inspect("report.docx", &ctx);
  EXPECT_EQ(rec.Kind, "text");
  EXPECT_EQ(rec.Hash, HashBytes("plain words pretending to be a document"));
  EXPECT_FALSE(ctx.Text.has_value());
}

TEST_F(InspectTest, ManagedLinkAndFolderGetNoHashMimeOrText) {
  Write("linked.pdf", "ZAR-LINK/1\n{\"target\":\"x\"}\n");
  Mkdir("folder");
  FileContext ctx;
  Record rec = Inspect("linked.pdf", &ctx);
  EXPECT_TRUE(ctx.ProbeManagedLink());
  EXPECT_EQ(rec.Mime, "");
  EXPECT_EQ(rec.Hash, "");
  EXPECT_EQ(rec.Lines, 0u);
  EXPECT_FALSE(ctx.Text.has_value());
  Record dir = Inspect("folder");
  EXPECT_EQ(dir.Hash, "");
  EXPECT_EQ(dir.Kind, "");
}

TEST_F(InspectTest, FileThatChangedSinceListingIsHashedFromDisk) {
  std::string small = "small";
  std::string big(20000, 'b');
  Write("grew.txt", small);
  FileContext grew = Context("grew.txt");
  Write("grew.txt", big);  // the listing said 5 bytes; the head now holds 8192
  EXPECT_EQ(InspectWith(grew).Hash, HashBytes(big));
  EXPECT_EQ(grew.Text.value_or(""), big);

  Write("shrank.txt", big);
  FileContext shrank = Context("shrank.txt");
  Write("shrank.txt", small);  // head shorter than the listed size
  EXPECT_EQ(InspectWith(shrank).Hash, HashBytes(small));
}

TEST_F(InspectTest, FileThatVanishedIsAPerFileReadError) {
  Write("gone.txt", "soon gone");
  FileContext ctx = Context("gone.txt");
  ASSERT_EQ(::unlink(Path("gone.txt").c_str()), 0);
  Record rec;
  ASSERT_TRUE(BasicMetadataInspector().Inspect(ctx, rec).has_value());
  Status st = TextInspector().Inspect(ctx, rec);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsFileReadError(st.error()));
  Status lines = LineCountInspector().Inspect(ctx, (rec.Kind = "text", rec));
  ASSERT_FALSE(lines.has_value());
  EXPECT_TRUE(IsFileReadError(lines.error()));
  EXPECT_FALSE(IsFileReadError(Error(std::string("some other failure"))));
}

}  // namespace
}  // namespace zar::files
