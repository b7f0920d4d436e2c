#include "text_prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tok/tok.h"

namespace talvo::tts_model {
namespace {

// One token per word "w0".."w399" and per punctuation mark; decodes with single spaces.
const std::string kWords = "src/testdata/plan_words.tokenizer.json";

// "w<from> ... w<to - 1>" followed by `end`.
std::string Sentence(int from, int to, const std::string& end = ".") {
  std::string s;
  for (int i = from; i < to; ++i) s += (s.empty() ? "w" : " w") + std::to_string(i);
  return s + end;
}

TEST(PrepareTextPrompt, TrimsCollapsesCapitalisesAndEndsSentences) {
  struct Case {
    std::string text, prompt;
    size_t frames_after_eos;
  };
  const std::vector<Case> cases = {
      {" \t\n\u00A0 ", "", 3},
      {"  two \r\n words  ", "Two words.", 3},
      {"one two three four", "One two three four.", 3},
      {"one two three four five", "One two three four five.", 1},
      {"why?", "Why?", 3},
      {"he said \"hi\"", "He said \"hi\"", 3},
      {"(aside)", "(aside)", 3},
      {"it\u2019s over\u2019", "It\u2019s over\u2019", 3},
      {"un café", "Un café.", 3},
      {"grün", "Grün.", 3},
      {"room 42", "Room 42.", 3},
      {"half ½", "Half ½.", 3},
      {"ßtraße", "SStraße.", 3},
      {"élan", "Élan.", 3},
      {"東京", "東京.", 3},
      {"ok!", "Ok!", 3},
      {"\xFF\xFEok", "\xFF\xFEok.", 3},
      {"\xE2\x82 a", "\xE2\x82 a.", 3},
  };
  for (const Case& c : cases) {
    const auto [prompt, frames] = prepare_text_prompt(c.text);
    EXPECT_EQ(prompt, c.prompt) << c.text;
    EXPECT_EQ(frames, c.frames_after_eos) << c.text;
  }
}

TEST(SplitIntoBestSentences, GroupsSentencesUpToTheBudget) {
  auto tok = tok::Tok::open(kWords);
  ASSERT_TRUE(tok.has_value());
  // Three sentences of 20 tokens each (19 words and a full stop).
  const std::string a = Sentence(0, 19), b = Sentence(19, 38), c = Sentence(38, 57);
  auto groups = split_into_best_sentences(*tok, a + " " + b + "  " + c, 50);
  ASSERT_TRUE(groups.has_value());
  EXPECT_EQ(*groups, (std::vector<std::string>{a + " " + b, c}));

  // Without a budget the groups hold 50 tokens at most as well.
  auto by_default = split_into_best_sentences(*tok, a + " " + b + " " + c, std::nullopt);
  ASSERT_TRUE(by_default.has_value());
  EXPECT_EQ(by_default->size(), 2u);

  // A sentence over the budget stands alone and is not cut.
  const std::string longer = Sentence(100, 160);
  auto alone = split_into_best_sentences(*tok, a + " " + longer + " " + b, 50);
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(*alone, (std::vector<std::string>{a, longer, b}));
}

TEST(SplitIntoBestSentences, KeepsRunsOfSentenceEndsWithTheirSentence) {
  auto tok = tok::Tok::open(kWords);
  ASSERT_TRUE(tok.has_value());
  // "?!" is two sentence-end tokens; the next sentence starts after both.
  auto groups = split_into_best_sentences(*tok, "w1 w2?! w3 w4. w5", 4);
  ASSERT_TRUE(groups.has_value());
  EXPECT_EQ(*groups, (std::vector<std::string>{"w1 w2?!", "w3 w4.", "w5."}));
  auto one = split_into_best_sentences(*tok, "w1 w2?! w3 w4. w5", 11);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, (std::vector<std::string>{"w1 w2?! w3 w4. w5."}));
}

TEST(SplitIntoBestSentences, EmptyTextGivesNoGroups) {
  auto tok = tok::Tok::open(kWords);
  ASSERT_TRUE(tok.has_value());
  for (std::string text : {"", "  \n "}) {
    auto groups = split_into_best_sentences(*tok, text, 50);
    ASSERT_TRUE(groups.has_value());
    EXPECT_TRUE(groups->empty()) << text;
  }
}

}  // namespace
}  // namespace talvo::tts_model
