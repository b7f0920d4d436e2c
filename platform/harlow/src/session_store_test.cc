/*
 * Checks that sessions survive being written and read back, that damaged session files are refused
 * with a message naming the document, and that the chunk size estimate stays below what the writer
 * produces. Most cases start from Sample or TwoDocs, serialise it, alter the text or its JSON, and
 * parse the result. One test goes through the file system, in a directory of its own under the
 * system's temporary directory.
 */
#include "session_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

namespace harlow {
namespace {

// A valid session with one document and one chunk. The working directory stays unset, as it is not
// part of the text; the test that saves the session sets it.
RetrievalSession Sample() {
  RetrievalSession session;
  session.session_id = "0123456789abcdef";
  session.session_name = "notes";
  session.created_unix_seconds = 1700000000;
  session.embd_model_load_params.model_path = "/m.json";
  // An id that some languages treat specially as an object key must come through as plain text.
  StoredDoc doc{"__proto__", {orlix::rag::REGEX, 3, "x+"}, {}};
  // 0.5 and -0.25 are exact in binary, so the tests may compare them for equality after a round
  // trip.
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
  // Sample never sets the seed, so this is the record's default. It is also the largest 32-bit
  // value, which the reader's range check must still let through.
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
         // The replacement is 16 characters long like the id it replaces, so the length test
         // passes and the character test has to refuse it.
         std::string text = good;
         text.replace(text.find("0123456789abcdef"), 16, "../../etc/passwd");
         return text;
       }()},
      {"seed out of range",
       [&] {
         std::string text = good;
         // One more than the largest 32-bit unsigned value, so it is a valid JSON integer that
         // does not fit the field.
         text.replace(text.find("4294967295"), 10, "4294967296");
         return text;
       }()},
      {"deep nesting", std::string(100, '[') + std::string(100, ']')},
  };
  for (const auto& [name, text] : cases) {
    RetrievalSession parsed;
    std::string error;
    // Checks the refusal alone; the test after next compares messages word for word.
    EXPECT_FALSE(ParseSession(text, parsed, error)) << name;
  }
}

// Two documents, embeddings of four values.
RetrievalSession TwoDocs() {
  RetrievalSession session = Sample();
  session.docs[0] = {"a", {orlix::rag::LINE, -1, std::nullopt}, {}};
  // Each vector has length 1, as a normalised embedding does; for the last one, 0.5 squared four
  // times adds up to 1.
  session.docs[0].chunks.push_back({{0, 0, 0, 3, "one"}, {1.0f, 0.0f, 0.0f, 0.0f}});
  session.docs[0].chunks.push_back({{1, 1, 4, 7, "two"}, {0.0f, -1.0f, 0.0f, 0.0f}});
  session.docs.push_back({"b", {orlix::rag::LINE, -1, std::nullopt}, {}});
  session.docs[1].chunks.push_back({{0, 0, 0, 5, "three"}, {0.5f, 0.5f, -0.5f, 0.5f}});
  return session;
}

// A session a retrieval could not serve is refused whole, naming the document, so that no
// document is silently lost: embeddings of another length than the session's others, values no
// normalised embedding holds, cited passages that are not passages, a document given twice.
TEST(SessionStore, RefusesSessionsThatCannotServeNamingTheDocument) {
  using json = nlohmann::ordered_json;
  // Parsed once; each case then damages a copy, so no damage carries over to the next case.
  const json good = json::parse(SerializeSession(TwoDocs()));
  struct Case {
    const char* name;
    std::function<void(json&)> damage;
    std::string message;
  };
  const std::string prefix = "malformed session file: ";
  const std::vector<Case> cases = {
      {"empty embedding", [](json& j) { j["docs"][0]["chunks"][0]["embedding"] = json::array(); },
       prefix + "document \"a\", chunk 0: embedding is empty"},
      {"embedding of one value", [](json& j) { j["docs"][1]["chunks"][0]["embedding"] = {0.5}; },
       prefix +
           "document \"b\", chunk 0: embedding of 1 values, where the session's others have 4"},
      {"embedding of 4096 values",
       [](json& j) { j["docs"][0]["chunks"][1]["embedding"] = std::vector<double>(4096, 0.0); },
       prefix +
           "document \"a\", chunk 1: embedding of 4096 values, where the session's others have 4"},
      {"value 1e300", [](json& j) { j["docs"][0]["chunks"][1]["embedding"][2] = 1e300; },
       prefix + "document \"a\", chunk 1: embedding value 1e+300 is not within [-1, 1]"},
      {"value -1.5", [](json& j) { j["docs"][1]["chunks"][0]["embedding"][0] = -1.5; },
       prefix + "document \"b\", chunk 0: embedding value -1.5 is not within [-1, 1]"},
      {"start_char -5", [](json& j) { j["docs"][0]["chunks"][0]["start_char"] = -5; },
       prefix + "document \"a\", chunk 0: start_char -5 and end_char 3 do not bound a passage"},
      {"start after end",
       [](json& j) {
         // The largest 32-bit signed value passes the range check of the field reader, which
         // leaves the comparison of the two ends to refuse it.
         j["docs"][1]["chunks"][0]["start_char"] = 2147483647;
         j["docs"][1]["chunks"][0]["end_char"] = 10;
       },
       prefix +
           "document \"b\", chunk 0: start_char 2147483647 and end_char 10 do not bound a passage"},
      {"start_line -1", [](json& j) { j["docs"][0]["chunks"][1]["start_line"] = -1; },
       prefix + "document \"a\", chunk 1: start_line -1 and end_line 1 do not bound a passage"},
      {"end_line before start_line", [](json& j) { j["docs"][0]["chunks"][1]["end_line"] = 0; },
       prefix + "document \"a\", chunk 1: start_line 1 and end_line 0 do not bound a passage"},
      {"a document given twice", [](json& j) { j["docs"][1]["doc_id"] = "a"; },
       prefix + "document \"a\" appears twice"},
  };
  for (const Case& c : cases) {
    json damaged = good;
    c.damage(damaged);
    RetrievalSession parsed;
    std::string error;
    EXPECT_FALSE(ParseSession(damaged.dump(), parsed, error)) << c.name;
    // The message is compared in full, so rewording an error in ParseSession means changing the
    // expected text here too.
    EXPECT_EQ(error, c.message) << c.name;
  }
  // What the session's own writer produces reads back: unit values at either end, an empty
  // passage, embeddings of the widest size.
  RetrievalSession edges = TwoDocs();
  // Start and end are both 7 and the text is empty, the shortest passage the reader accepts.
  edges.docs[0].chunks[0].text = {0, 0, 7, 7, ""};
  for (auto& doc : edges.docs) {
    // Two limits at once: 4096 is the longest embedding the reader takes, and -1 the lowest value.
    for (auto& chunk : doc.chunks) chunk.embedding.assign(4096, -1.0f);
  }
  RetrievalSession parsed;
  std::string error;
  EXPECT_TRUE(ParseSession(SerializeSession(edges), parsed, error)) << error;
}

// What a chunk takes in a session file at the least, against what the writer writes for
// chunks of that size: never more, and for an embedding of zeros at most a few bytes less.
TEST(SessionStore, BoundsTheBytesOfAChunkFromBelow) {
  // Runs from a single value up to the longest embedding the reader accepts, each with no text, a
  // short text and a longer one.
  for (std::size_t dim : {1u, 4u, 128u, 4096u}) {
    for (const std::string& text : {std::string(), std::string("word"), std::string(500, 'x')}) {
      RetrievalSession one = Sample();
      one.docs[0].chunks.assign(1, {{0, 0, 0, 1, text}, std::vector<float>(dim, 0.0f)});
      RetrievalSession two = one;
      two.docs[0].chunks.push_back(two.docs[0].chunks[0]);
      // Values with many digits and a six-digit position make the second chunk larger than the
      // estimate, which must hold as a lower bound all the same.
      two.docs[0].chunks[1].embedding.assign(dim, -0.123456789f);
      two.docs[0].chunks[1].text.start_char_number = 123456;
      // The estimate assumes an empty text, so the text's own bytes are added to it.
      const std::size_t least = MinChunkFileBytes(dim) + text.size();
      const std::size_t zeros = SerializeSession(one).size();
      std::size_t added = SerializeSession(two).size() - zeros;
      EXPECT_LE(least, added) << dim << " values, " << text.size() << " bytes of text";
      // Now the added chunk is a copy holding zeros and one-digit positions, the cheapest case, so
      // the estimate must also be close: at most 8 bytes short.
      one.docs[0].chunks.push_back(one.docs[0].chunks[0]);
      added = SerializeSession(one).size() - zeros;
      EXPECT_LE(least, added) << dim << " values of zero, " << text.size() << " bytes of text";
      EXPECT_LE(added, least + 8) << dim << " values of zero, " << text.size() << " bytes of text";
    }
  }
}

TEST(SessionStore, SavesAtomicallyAndLoadsFromTheDirectory) {
  const auto root = std::filesystem::temp_directory_path() / "harlow_session_store_test";
  // Clears what an earlier run may have left, since a failed ASSERT returns before the clean-up at
  // the end.
  std::filesystem::remove_all(root);
  RetrievalSession session = Sample();
  session.working_directory = root.string();
  std::string error;
  ASSERT_TRUE(SaveSession(session, error)) << error;
  // The rename has to have taken the temporary file away.
  EXPECT_FALSE(std::filesystem::exists(root / session.session_id / "session.json.tmp"));
  RetrievalSession loaded;
  ASSERT_TRUE(LoadSession((root / session.session_id).string(), loaded, error)) << error;
  // The text does not carry the working directory, so this value can come only from the path that
  // was loaded.
  EXPECT_EQ(loaded.working_directory, root.string());
  const auto meta = DescribeSession(loaded);
  EXPECT_EQ(meta.session_data_rel_path, "0123456789abcdef/session.json");
  EXPECT_EQ(meta.session_data_size_bytes,
            std::filesystem::file_size(root / meta.session_data_rel_path));
  // The text "chunk" has 5 bytes and the embedding 2 floats.
  EXPECT_EQ(meta.processed_docs.at("__proto__").in_memory_size_bytes, 5u + 2 * sizeof(float));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace harlow
