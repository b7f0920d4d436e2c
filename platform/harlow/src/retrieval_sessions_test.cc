// Retrieval sessions through the engine: documents embedded by another model than the one
// loaded are reported wherever they would be lost, and a document too large for its session
// is refused before it is embedded.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "harlow/engines.h"

namespace harlow {
namespace {

namespace fs = std::filesystem;

class RetrievalSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("harlow_sessions_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An engine with an embedding model of `dim` values loaded (none for 0).
  std::unique_ptr<LlamaV4> Engine(int dim) {
    auto engine = std::make_unique<LlamaV4>(false);
    if (dim > 0) {
      const fs::path model = dir_ / ("embedding_" + std::to_string(dim) + ".json");
      std::ofstream(model) << R"({"harlow_standin_model": 1, "kind": "embedding", "dim": )" << dim
                           << "}";
      orlix::rag::EmbModelLoadParams params;
      params.model_path = model.string();
      EXPECT_EQ(engine->LoadEmbeddingModel(params, nullptr).code, 0);
    }
    return engine;
  }

  fs::path dir_;
};

std::string Foreign(const std::string& doc_id, int had, int makes) {
  return "document \"" + doc_id + "\" holds embeddings of " + std::to_string(had) +
         " values, not the " + std::to_string(makes) + " the embedding model makes";
}

TEST_F(RetrievalSessions, ADocumentOfAnotherEmbeddingModelIsReportedNotLost) {
  auto writer = Engine(8);
  const auto [made, id] = writer->NewRetrievalSession(dir_.string(), "s");
  ASSERT_EQ(made.code, 0);
  ASSERT_EQ(writer->UploadDoc({"notes", "red apples\ngreen pears"}, nullptr, {}).first.code, 0);
  const std::string path = (dir_ / id).string();

  // Loaded with a model of other embeddings: refused, and the engine's own session stays.
  auto other = Engine(16);
  ASSERT_EQ(other->NewRetrievalSession((dir_ / "other").string(), "mine").first.code, 0);
  const auto [refused, described] = other->LoadRetrievalSession(path, false);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.message, Foreign("notes", 8, 16));
  EXPECT_EQ(other->GetCurrentRetrievalSession().second.session_name, "mine");

  // Loaded before the model: retrieval and uploads beside it are refused, not answered
  // without the document; replacing the document itself embeds it anew.
  auto later = Engine(0);
  ASSERT_EQ(later->LoadRetrievalSession(path, false).first.code, 0);
  orlix::rag::EmbModelLoadParams params;
  params.model_path = (dir_ / "embedding_16.json").string();
  ASSERT_EQ(later->LoadEmbeddingModel(params, nullptr).code, 0);
  const auto [retrieved, hits] = later->Retrieve("apples", {});
  EXPECT_EQ(retrieved.code, 1);
  EXPECT_EQ(retrieved.message, Foreign("notes", 8, 16));
  EXPECT_TRUE(hits.retrievals.empty());
  const auto [beside, handle] = later->UploadDoc({"more", "plums"}, nullptr, {});
  EXPECT_EQ(beside.code, 1);
  EXPECT_EQ(beside.message, Foreign("notes", 8, 16));
  EXPECT_EQ(handle.size_bytes, 0u);
  EXPECT_FALSE(later->HasDoc("more").second);
  ASSERT_EQ(later->UploadDoc({"notes", "red apples"}, nullptr, {}).first.code, 0);
  const auto [found, now] = later->Retrieve("apples", {});
  ASSERT_EQ(found.code, 0) << found.message;
  ASSERT_EQ(now.retrievals.size(), 1u);
  EXPECT_EQ(now.retrievals[0].doc_id, "notes");
}

long PeakResidentKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A document whose chunks cannot fit the session file is refused from what they take at the
// least, before anything is embedded: at once and in little memory, where building the whole
// session first took seconds and more than a gigabyte. One that fits is kept.
TEST_F(RetrievalSessions, RefusesADocumentTooLargeForItsSessionBeforeEmbeddingIt) {
  struct Case {
    const char* name;
    int dim;
    std::size_t words;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"520 KB of one-word chunks, 128 values each", 128, 260000, false},
      {"800 KB of one-word chunks, 64 values each", 64, 400000, false},
      {"6000 one-word chunks, 4096 values each", 4096, 6000, false},
      {"2000 one-word chunks, 128 values each", 128, 2000, true},
  };
  const std::string prefix = "session file would be too large: at least ";
  for (const Case& c : cases) {
    auto engine = Engine(c.dim);
    ASSERT_EQ(engine->NewRetrievalSession((dir_ / c.name).string(), "s").first.code, 0);
    ASSERT_EQ(engine->UploadDoc({"small", "alpha beta"}, nullptr, {}).first.code, 0);
    std::string text;
    for (std::size_t i = 0; i < c.words; ++i) text += "a ";
    const long before = PeakResidentKiB();
    const auto started = std::chrono::steady_clock::now();
    const auto [result, handle] =
        engine->UploadDoc({"big", text}, nullptr, {orlix::rag::NUM_WORDS, 1, std::nullopt});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(engine->HasDoc("big").second, c.kept) << c.name;
    EXPECT_TRUE(engine->HasDoc("small").second) << c.name;
    if (c.kept) {
      EXPECT_EQ(result.code, 0) << c.name << ": " << result.message;
      continue;
    }
    EXPECT_EQ(result.code, 1) << c.name;
    ASSERT_TRUE(result.message.starts_with(prefix)) << c.name << ": " << result.message;
    const std::string rest = result.message.substr(prefix.size());
    EXPECT_GT(std::stoull(rest), std::uint64_t{256} << 20) << c.name << ": " << result.message;
    EXPECT_TRUE(rest.ends_with(" bytes, at most 268435456")) << c.name << ": " << result.message;
    EXPECT_EQ(handle.size_bytes, 0u) << c.name;
    // Loose, for a sanitizer build on a loaded machine: building the session took 9 s without one.
    EXPECT_LT(took, std::chrono::seconds(20)) << c.name;
    EXPECT_LT(PeakResidentKiB() - before, 200 * 1024) << c.name << ": KiB more at the peak";
  }
}

}  // namespace
}  // namespace harlow
