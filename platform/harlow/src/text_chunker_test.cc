#include "text_chunker.h"

#include <gtest/gtest.h>

#include <chrono>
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

namespace harlow {
namespace {

std::vector<std::string> RegexChunks(const std::string& text, const std::string& pattern,
                                     std::string& error) {
  std::vector<orlix::shared::CitedText> chunks;
  std::vector<std::string> texts;
  if (!ChunkDocument(text, Params(orlix::rag::REGEX, -1, pattern), chunks, error)) return texts;
  for (const auto& chunk : chunks) texts.push_back(chunk.text);
  return texts;
}

// The pattern language: POSIX extended syntax, leftmost-longest, with \w \s \d \b; what needs
// backtracking (back-references) is refused, so no pattern costs more than linear time.
TEST(ChunkDocument, RegexPatternsOfThePosixExtendedLanguage) {
  struct Case {
    const char* name;
    std::string text;
    std::string pattern;
    std::vector<std::string> chunks;  // empty with `refused`
    bool refused = false;
  };
  const std::vector<Case> cases = {
      {"bracket class", "a1b22c", "[0-9]+", {"a", "b", "c"}},
      {"named class", "a1b22c", "[[:digit:]]+", {"a", "b", "c"}},
      {"alternation, longest wins", "xabyaz", "a|ab", {"x", "y", "z"}},
      {"bounded repetition", "a--b---c-d", "-{2,3}", {"a", "b", "c-d"}},
      {"anchors hold at line ends", "#a #b\n#c", "^#", {"a #b", "c"}},
      {"end anchor", "a;b;\nc;", ";$", {"a;b", "c"}},
      {"groups", "one, two; three", "(,|;) ", {"one", "two", "three"}},
      {"perl classes", "a  b\tc", "\\s+", {"a", "b", "c"}},
      {"word boundary", "cat concat", "\\bcat\\b", {"concat"}},
      {"dot stays within a line", "a.b\nc.d", "\\.", {"a", "b", "c", "d"}},
      {"back-reference", "aa", "(a)\\1", {}, true},
      {"nested back-references",
       std::string(80, 'a'),
       "(.*)(.*)(.*)(.*)(.*)\\5\\4\\3\\2\\1z",
       {},
       true},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto chunks = RegexChunks(c.text, c.pattern, error);
    if (c.refused) {
      EXPECT_TRUE(error.starts_with("Invalid regex: ")) << c.name << ": " << error;
    } else {
      EXPECT_EQ(error, "") << c.name;
      EXPECT_EQ(chunks, c.chunks) << c.name;
    }
  }
}

// Patterns that backtrack without bound in an engine that backtracks stay linear: a line of
// 200 KB costs what reading it costs.
TEST(ChunkDocument, RegexTimeIsLinearInTheText) {
  const std::string text(200000, 'a');
  for (const char* pattern : {"(a*)*b", "(a|aa)*c", "(.*)(.*)(.*)(.*)(.*)z", "(a|a?)+$x"}) {
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    (void)RegexChunks(text, pattern, error);
    EXPECT_EQ(error, "") << pattern;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << pattern;
  }
}

// The stop check is asked between lines: once it answers true, chunking ends.
TEST(ChunkDocument, RegexChunkingStopsWhenAsked) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "a,b\n";
  int asked = 0;
  std::vector<orlix::shared::CitedText> chunks;
  std::string error;
  ASSERT_TRUE(ChunkDocument(text, Params(orlix::rag::REGEX, -1, ","), chunks, error,
                            [&] { return ++asked > 10; }));
  EXPECT_EQ(asked, 11);
  EXPECT_EQ(chunks.size(), 20u);
}

}  // namespace
}  // namespace harlow
