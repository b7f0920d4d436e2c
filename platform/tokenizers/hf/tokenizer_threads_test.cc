/*
 * Checks that one loaded tokenizer serves two threads at once through const calls. For each
 * fixture the main thread first records the expected ids, then both threads encode and decode the
 * same texts against them. The threads only count mismatches, and the totals are checked after
 * both have been joined.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "hf_tokenizers/tokenizer.h"

namespace hf_tokenizers {
namespace {

// Two threads encoding different texts through one tokenizer get what one thread gets.
TEST(TokenizerThreads, ConcurrentEncodesMatchSequentialOnes) {
  const std::vector<std::string> texts = {
      "Le cœur a ses raisons que la raison ne connaît point. <|fr|> ＡＢＣ ﬁn",
      "Die Straße heißt Äußere Weißenburger Straße 17. <s> emoji 😀",
      "¿Cuántos años tiene el niño? A situação é complicada, mas não impossível.",
      "The quick brown fox didn't jump over 12 lazy dogs.</s>"};
  for (const char* file : {"unigram.json", "bpe_split.json", "wordlevel.json"}) {
    auto tok = Tokenizer::FromFile(std::string(HF_TESTDATA_DIR) + "/" + file);
    ASSERT_TRUE(tok) << tok.error();
    std::vector<std::vector<uint32_t>> expected;
    for (const auto& text : texts) expected.push_back(*(*tok)->Encode(text, false));

    const Tokenizer& shared = **tok;
    // One counter per thread, so no two threads write the same int and no atomic is needed.
    std::vector<int> mismatches(2, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      // t is captured by value because the loop changes it while threads run. The rest is captured
      // by reference and outlives the threads, which are joined below.
      threads.emplace_back([&, t] {
        for (int round = 0; round < 50; ++round) {
          // Adding t shifts the order: in round 0 one thread takes text 0 and the other text 1.
          size_t i = static_cast<size_t>((round + t) % static_cast<int>(texts.size()));
          auto ids = shared.Encode(texts[i], false);
          if (!ids || *ids != expected[i]) ++mismatches[static_cast<size_t>(t)];
          auto text = shared.Decode(expected[i], true);
          if (!text) ++mismatches[static_cast<size_t>(t)];
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches[0] + mismatches[1], 0) << file;
  }
}

}  // namespace
}  // namespace hf_tokenizers
