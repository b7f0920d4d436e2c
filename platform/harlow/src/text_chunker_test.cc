#include "text_chunker.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cctype>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "base/utf8.h"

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
    std::vector<std::string> chunks;  // empty with a refusal
    std::string refusal = "";         // the whole error, when the pattern is refused
  };
  const std::string bad_escape = "Invalid regex: invalid escape sequence: ";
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
      {"not a word boundary", "cat concat", "\\Bcat", {"cat con"}},
      {"dot stays within a line", "a.b\nc.d", "\\.", {"a", "b", "c", "d"}},
      // An escaped backslash before < is a backslash and a <, not a word anchor.
      {"escaped backslash before <", "a\\<b", "\\\\<", {"a", "b"}},
      {"back-reference", "aa", "(a)\\1", {}, bad_escape + "\\1"},
      // A back-reference and two digits, which must not pass as an octal escape.
      {"back-reference before digits", "a01", "(a)\\101", {}, bad_escape + "\\1"},
      {"back-reference nine", "a", "\\9", {}, bad_escape + "\\9"},
      {"nested back-references",
       std::string(80, 'a'),
       "(.*)(.*)(.*)(.*)(.*)\\5\\4\\3\\2\\1z",
       {},
       bad_escape + "\\5"},
      // GNU's word and buffer anchors, which would otherwise be taken as plain characters.
      {"word start and end", "a word here", "\\<word\\>", {}, bad_escape + "\\<"},
      {"word end", "a>", "a\\>", {}, bad_escape + "\\>"},
      {"buffer start", "`a", "\\`a", {}, bad_escape + "\\`"},
      {"buffer end", "a'", "a\\'", {}, bad_escape + "\\'"},
      {"word anchor in a bracket", "a<b", "[\\<]", {}, bad_escape + "\\<"},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto chunks = RegexChunks(c.text, c.pattern, error);
    EXPECT_EQ(error, c.refusal) << c.name;
    EXPECT_EQ(chunks, c.chunks) << c.name;
  }
}

// Patterns that backtrack without bound in an engine that backtracks stay linear: a line of
// 200 KB costs what reading it costs.
TEST(ChunkDocument, RegexTimeIsLinearInTheText) {
  const std::string text(200000, 'a');
  // The last matches at every byte, and after each match could still go on to the end.
  for (const char* pattern :
       {"(a*)*b", "(a|aa)*c", "(.*)(.*)(.*)(.*)(.*)z", "(a|a?)+$x", "a|a*c"}) {
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    (void)RegexChunks(text, pattern, error);
    EXPECT_EQ(error, "") << pattern;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << pattern;
  }
}

// Separators are found wherever they lie in a line, however long, and cut it only where a
// match begins and ends: never inside a character.
TEST(ChunkDocument, RegexMatchesOverWholeLines) {
  std::string euros;
  for (int i = 0; i < 1000; ++i) euros += "€";
  struct Case {
    const char* name;
    std::string text;
    std::string pattern;
    std::vector<std::string> chunks;
  };
  const std::vector<Case> cases = {
      {"no match in 3000 bytes of euros", euros, "x", {euros}},
      {"euros between matches", "x" + euros + "x" + euros, "x", {euros, euros}},
      {"separator across the first KiB",
       std::string(1022, 'a') + "####" + std::string(100, 'b'),
       "####",
       {std::string(1022, 'a'), std::string(100, 'b')}},
      {"separator of 1000 bytes",
       std::string(500, 'a') + std::string(1000, '#') + "b",
       "#+",
       {std::string(500, 'a'), "b"}},
      {"separator run of 3000 bytes", "x" + std::string(3000, '#') + "y", "#+", {"x", "y"}},
      {"start anchor on a long line", "#" + std::string(3000, 'a'), "^#", {std::string(3000, 'a')}},
      {"end anchor on a long line", std::string(3000, 'a') + ";", ";$", {std::string(3000, 'a')}},
      {"word boundaries past the first KiB",
       std::string(1023, 'a') + " cat " + std::string(10, 'b'),
       "\\bcat\\b",
       {std::string(1023, 'a'), std::string(10, 'b')}},
      {"multi-byte separator", euros + "|" + euros, "€\\|€", {euros.substr(3), euros.substr(3)}},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(RegexChunks(c.text, c.pattern, error), c.chunks) << c.name;
    EXPECT_EQ(error, "") << c.name;
  }
}

// The chunks of regex chunking against whole-line searches made one after another (quadratic
// in the worst case, so kept to short lines), over seeded random lines of characters one to
// three bytes long: the same chunks at the same places, each whole UTF-8.
TEST(ChunkDocument, RegexChunksAgreeWithSearchesOverWholeLines) {
  RE2::Options options;
  options.set_posix_syntax(true);
  options.set_longest_match(true);
  options.set_perl_classes(true);
  options.set_word_boundary(true);
  const char* patterns[] = {"#+",     ",",         "ab|b", "€",  "\\s+",   "x{3,5}",
                            "[0-9]+", "\\bend\\b", "^#",   ";$", "(é|e)+", "a*"};
  // Mostly a, b and #, so that some patterns find nothing for kilobytes; lines of a few KiB.
  const char* pieces[] = {"a", "b", "#", ",", " ", "€", "é", "x", "1", ";", "end"};
  std::mt19937 random(9);
  for (int round = 0; round < 240; ++round) {
    const std::string pattern = patterns[round % std::size(patterns)];
    std::string text;
    const size_t length = random() % 9000;
    while (text.size() < length) {
      const unsigned pick = random() % 4000;
      text += pick == 0 ? "\n" : pieces[pick < 3000 ? pick % 3 : pick % std::size(pieces)];
    }
    std::vector<std::pair<size_t, size_t>> want;  // [begin, end) of each chunk
    const RE2 re(pattern, options);
    size_t line_start = 0;
    while (line_start <= text.size()) {
      const size_t line_end = std::min(text.find('\n', line_start), text.size());
      const std::string_view line(text.data() + line_start, line_end - line_start);
      size_t piece = 0;
      size_t at = 0;
      auto keep = [&](size_t begin, size_t end) {
        while (begin < end && std::isspace(static_cast<unsigned char>(line[begin]))) ++begin;
        while (end > begin && std::isspace(static_cast<unsigned char>(line[end - 1]))) --end;
        if (begin < end) want.emplace_back(line_start + begin, line_start + end);
      };
      re2::StringPiece match;
      while (at <= line.size() && re.Match(line, at, line.size(), RE2::UNANCHORED, &match, 1)) {
        const size_t begin = match.data() - line.data();
        if (match.empty()) {
          at = begin + 1;
          continue;
        }
        keep(piece, begin);
        piece = at = begin + match.size();
      }
      keep(piece, line.size());
      line_start = line_end + 1;
    }
    std::vector<orlix::shared::CitedText> chunks;
    std::string error;
    ASSERT_TRUE(ChunkDocument(text, Params(orlix::rag::REGEX, -1, pattern), chunks, error))
        << error;
    std::vector<std::pair<size_t, size_t>> got;
    for (const auto& chunk : chunks) {
      got.emplace_back(chunk.start_char_number, chunk.end_char_number);
      EXPECT_TRUE(base::IsValidUtf8(chunk.text)) << "round " << round;
    }
    EXPECT_EQ(got, want) << "round " << round << ", pattern " << pattern << ", " << text.size()
                         << " bytes";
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
