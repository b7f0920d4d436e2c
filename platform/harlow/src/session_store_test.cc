#include "session_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace harlow {
namespace {

RetrievalSession Sample() {
  RetrievalSession session;
  session.session_id = "0123456789abcdef";
  session.session_name = "notes";
  session.created_unix_seconds = 1700000000;
  session.embd_model_load_params.model_path = "/m.json";
  StoredDoc doc{"__proto__", {orlix::rag::REGEX, 3, "x+"}, {}};
  doc.chunks.push_back({{0, 1, 2, 3, "chunk"}, {0.5f, -0.25f}});
  session.docs.push_back(doc);
  return session;
}

TEST(SessionStore, RoundTripsThroughItsText) {
  const RetrievalSession session = Sample();
  RetrievalSession parsed;
  std::string error;
  ASSERT_TRUE(ParseSession(SerializeSession(session), parsed, error)) << error;
  EXPECT_EQ(parsed.session_id, session.session_id);
  EXPECT_EQ(parsed.session_name, "notes");
  EXPECT_EQ(parsed.embd_model_load_params.seed, 0xFFFFFFFFu);
  ASSERT_EQ(parsed.docs.size(), 1u);
  EXPECT_EQ(parsed.docs[0].doc_id, "__proto__");
  EXPECT_EQ(parsed.docs[0].params.regex, "x+");
  EXPECT_EQ(parsed.docs[0].chunks[0].embedding, (std::vector<float>{0.5f, -0.25f}));
  EXPECT_EQ(parsed.docs[0].chunks[0].text.end_char_number, 3);
}

TEST(SessionStore, RefusesMalformedFiles) {
  const std::string good = SerializeSession(Sample());
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not json", "{"},
      {"array", "[]"},
      {"wrong format", R"({"format":"x","version":1})"},
      {"id that could name a path",
       [&] {
         std::string text = good;
         text.replace(text.find("0123456789abcdef"), 16, "../../etc/passwd");
         return text;
       }()},
      {"seed out of range",
       [&] {
         std::string text = good;
         text.replace(text.find("4294967295"), 10, "4294967296");
         return text;
       }()},
      {"deep nesting", std::string(100, '[') + std::string(100, ']')},
  };
  for (const auto& [name, text] : cases) {
    RetrievalSession parsed;
    std::string error;
    EXPECT_FALSE(ParseSession(text, parsed, error)) << name;
  }
}

TEST(SessionStore, SavesAtomicallyAndLoadsFromTheDirectory) {
  const auto root = std::filesystem::temp_directory_path() / "harlow_session_store_test";
  std::filesystem::remove_all(root);
  RetrievalSession session = Sample();
  session.working_directory = root.string();
  std::string error;
  ASSERT_TRUE(SaveSession(session, error)) << error;
  EXPECT_FALSE(std::filesystem::exists(root / session.session_id / "session.json.tmp"));
  RetrievalSession loaded;
  ASSERT_TRUE(LoadSession((root / session.session_id).string(), loaded, error)) << error;
  EXPECT_EQ(loaded.working_directory, root.string());
  const auto meta = DescribeSession(loaded);
  EXPECT_EQ(meta.session_data_rel_path, "0123456789abcdef/session.json");
  EXPECT_EQ(meta.session_data_size_bytes,
            std::filesystem::file_size(root / meta.session_data_rel_path));
  EXPECT_EQ(meta.processed_docs.at("__proto__").in_memory_size_bytes, 5u + 2 * sizeof(float));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace harlow
