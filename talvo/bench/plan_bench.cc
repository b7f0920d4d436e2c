// What the text front end adds on the synthesis path, against what a caller would do without
// it, in the same run:
// - `chunks` (prompt preparation, sentence grouping, one encode per group) over each corpus line
//   against one plain encode of the same line with the same tokenizer;
// - `is_tld` (binary search over the sorted list, one upper-cased copy) against a
//   std::unordered_set<std::string> of the same names, on a mix of domain endings and words.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "plan.h"
#include "preprocess/rewrite/tlds.h"
#include "preprocess/unicode.h"
#include "tok/tok.h"

namespace {

std::vector<std::string> LoadCorpus() {
  std::vector<std::string> lines;
  for (const char* code : {"en", "fr", "de", "es", "pt"}) {
    std::ifstream in(std::string(TALVO_BENCH_CORPUS_DIR) + "/" + code + ".txt");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(line);
    }
  }
  return lines;
}

const talvo::tok::Tok* Tokenizer() {
  static auto tok = talvo::tok::Tok::open(TALVO_BENCH_TOKENIZER);
  return tok ? &*tok : nullptr;
}

void BM_Chunks(benchmark::State& state) {
  static const auto corpus = LoadCorpus();
  const auto* tok = Tokenizer();
  if (corpus.empty() || !tok) return state.SkipWithError("corpus or tokenizer not found");
  int64_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& line : corpus) {
      auto planned = talvo::plan::chunks(*tok, line, {}, 50, 12.5);
      benchmark::DoNotOptimize(planned);
      bytes += static_cast<int64_t>(line.size());
    }
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Chunks);

void BM_EncodeOnly(benchmark::State& state) {
  static const auto corpus = LoadCorpus();
  const auto* tok = Tokenizer();
  if (corpus.empty() || !tok) return state.SkipWithError("corpus or tokenizer not found");
  int64_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& line : corpus) {
      auto ids = tok->encode(line);
      benchmark::DoNotOptimize(ids);
      bytes += static_cast<int64_t>(line.size());
    }
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_EncodeOnly);

// Domain endings and ordinary words, as the URL rewriter meets them.
const std::vector<std::string>& Labels() {
  static const std::vector<std::string> labels = {
      "com",     "org",       "io",   "uk",  "de",  "net",  "Then",
      "invalid", "localhost", "html", "fr",  "COM", "zone", "example",
      "abogado", "xn--p1ai",  "co",   "txt", "Com", "end"};
  return labels;
}

void BM_IsTld(benchmark::State& state) {
  int64_t n = 0;
  for (auto _ : state) {
    for (const std::string& l : Labels())
      benchmark::DoNotOptimize(talvo::preprocess::rewrite::tlds::is_tld(l));
    n += static_cast<int64_t>(Labels().size());
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_IsTld);

void BM_IsTldUnorderedSet(benchmark::State& state) {
  // The same names, read from the generated list.
  static const std::unordered_set<std::string> set = [] {
    std::unordered_set<std::string> s;
    std::ifstream in(TALVO_BENCH_TLDS);
    std::string token;
    while (in >> token) {
      if (token.size() > 3 && token.front() == '"') s.insert(token.substr(1, token.size() - 3));
    }
    return s;
  }();
  if (set.size() != 1438) return state.SkipWithError("list not read");
  int64_t n = 0;
  for (auto _ : state) {
    for (const std::string& l : Labels()) {
      benchmark::DoNotOptimize(set.count(talvo::preprocess::unicode::to_upper(l)));
    }
    n += static_cast<int64_t>(Labels().size());
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_IsTldUnorderedSet);

}  // namespace

BENCHMARK_MAIN();
