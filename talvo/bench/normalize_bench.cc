// normalize_text throughput over the mixed five-language corpus in bench/corpus, each line in
// its own language, with the add-on's flags (0x7F) and with every flag.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "preprocess/normalize.h"

namespace {

using talvo::preprocess::Lang;

std::vector<std::pair<Lang, std::string>> LoadCorpus() {
  std::vector<std::pair<Lang, std::string>> lines;
  const std::pair<Lang, const char*> files[] = {
      {Lang::En, "en"}, {Lang::Fr, "fr"}, {Lang::De, "de"}, {Lang::Es, "es"}, {Lang::Pt, "pt"}};
  for (const auto& [lang, code] : files) {
    std::ifstream in(std::string(TALVO_BENCH_CORPUS_DIR) + "/" + code + ".txt");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.emplace_back(lang, line);
    }
  }
  return lines;
}

void BM_NormalizeText(benchmark::State& state) {
  static const auto corpus = LoadCorpus();
  if (corpus.empty()) {
    state.SkipWithError("corpus not found");
    return;
  }
  const auto flags = static_cast<uint32_t>(state.range(0));
  int64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& [lang, line] : corpus) {
      std::string out = talvo::preprocess::normalize_text(line, lang, flags);
      benchmark::DoNotOptimize(out);
      bytes += static_cast<int64_t>(line.size());
    }
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_NormalizeText)->Arg(0x7F)->Arg(0x3FF);

// A long list of years, which the digit-run rewriter declines at every word: the words per
// second must not fall as the list grows.
void BM_NormalizeListOfYears(benchmark::State& state) {
  std::string text;
  for (int64_t i = 0; i < state.range(0); ++i) text += "1999 ";
  for (auto _ : state) {
    std::string out = talvo::preprocess::normalize_text(text, Lang::En, 0x7F);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NormalizeListOfYears)->Arg(1000)->Arg(16000)->Arg(64000);

}  // namespace

BENCHMARK_MAIN();
