#include "text_chunker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harlow {
namespace {

using orlix::rag::DocUploadParams;

DocUploadParams Params(std::int32_t kind, std::int32_t max_words,
                       std::optional<std::string> regex = std::nullopt) {
  DocUploadParams params;
  params.parse_by = kind;
  params.max_words = max_words;
  params.regex = std::move(regex);
  return params;
}

struct ChunkCase {
  const char* name;
  const char* text;
  DocUploadParams params;
  std::vector<std::string> chunks;
};

TEST(ChunkDocument, CutsByEachKind) {
  const std::vector<ChunkCase> cases = {
      {"lines, blank ones dropped", "a b\n\n  c\n", Params(orlix::rag::LINE, -1), {"a b", "c"}},
      {"words",
       "one two three four five",
       Params(orlix::rag::NUM_WORDS, 2),
       {"one two", "three four", "five"}},
      {"regex separators", "a1b22c", Params(orlix::rag::REGEX, -1, "[0-9]+"), {"a", "b", "c"}},
      {"regex that matches empty", "ab", Params(orlix::rag::REGEX, -1, "x*"), {"ab"}},
      {"paragraphs",
       "p1 l1\np1 l2\n\n \np2\n",
       Params(orlix::rag::TEXT_BETWEEN_WHITESPACE, -1),
       {"p1 l1\np1 l2", "p2"}},
      {"paragraphs capped by max_words",
       "a b c",
       Params(orlix::rag::TEXT_BETWEEN_WHITESPACE, 2),
       {"a b", "c"}},
      {"empty text", "", Params(orlix::rag::TEXT_BETWEEN_WHITESPACE, -1), {}},
  };
  for (const ChunkCase& c : cases) {
    std::vector<orlix::shared::CitedText> chunks;
    std::string error;
    ASSERT_TRUE(ChunkDocument(c.text, c.params, chunks, error)) << c.name << ": " << error;
    std::vector<std::string> texts;
    for (const auto& chunk : chunks) texts.push_back(chunk.text);
    EXPECT_EQ(texts, c.chunks) << c.name;
  }
}

TEST(ChunkDocument, ReportsLineAndBytePositions) {
  std::vector<orlix::shared::CitedText> chunks;
  std::string error;
  ASSERT_TRUE(ChunkDocument("ab\ncd ef\n\ngh", Params(orlix::rag::TEXT_BETWEEN_WHITESPACE, -1),
                            chunks, error));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].start_line_number, 0);
  EXPECT_EQ(chunks[0].end_line_number, 1);
  EXPECT_EQ(chunks[0].start_char_number, 0);
  EXPECT_EQ(chunks[0].end_char_number, 8);
  EXPECT_EQ(chunks[1].start_line_number, 3);
  EXPECT_EQ(chunks[1].start_char_number, 10);
  EXPECT_EQ(chunks[1].end_char_number, 12);
}

TEST(ChunkDocument, RefusesParametersItCannotUse) {
  const std::vector<std::pair<DocUploadParams, std::string>> cases = {
      {Params(orlix::rag::NUM_WORDS, 0), "max_words must be positive for num_words"},
      {Params(orlix::rag::REGEX, -1), "parse_by regex needs a pattern"},
      {Params(orlix::rag::REGEX, -1, "(a"), "Invalid regex: "},
      {Params(7, -1), "Unknown parse_by: 7"},
  };
  for (const auto& [params, message] : cases) {
    std::vector<orlix::shared::CitedText> chunks;
    std::string error;
    EXPECT_FALSE(ChunkDocument("text", params, chunks, error)) << message;
    EXPECT_EQ(error.substr(0, message.size()), message);
  }
}

TEST(ChunkDocument, RegexOverALongLineStaysBounded) {
  // A failing search from every byte of a 128 KiB line: quadratic without the windows, and deep
  // recursion in a backtracking engine.
  const std::string text(1 << 17, 'a');
  std::vector<orlix::shared::CitedText> chunks;
  std::string error;
  ASSERT_TRUE(ChunkDocument(text, Params(orlix::rag::REGEX, -1, "(a|b)*c"), chunks, error))
      << error;
  std::size_t bytes = 0;
  for (const auto& chunk : chunks) bytes += chunk.text.size();
  EXPECT_EQ(bytes, text.size());
}

TEST(ChunkDocument, RegexMatchesStayWithinLines) {
  std::vector<orlix::shared::CitedText> chunks;
  std::string error;
  ASSERT_TRUE(ChunkDocument("a;b\nc;d", Params(orlix::rag::REGEX, -1, "^c|;"), chunks, error));
  std::vector<std::string> texts;
  for (const auto& chunk : chunks) texts.push_back(chunk.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "d"}));
}

}  // namespace
}  // namespace harlow
