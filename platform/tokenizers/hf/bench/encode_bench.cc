// Encode throughput of the fixture tokenizers on the five-language corpus, repeated.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "hf_tokenizers/tokenizer.h"

namespace {

// Binary mode keeps the bytes as they are on disk, so the throughput figures refer to the real
// size. The corpus is repeated 16 times to lengthen each pass.
std::string BenchText() {
  std::ifstream in(std::string(HF_TESTDATA_DIR) + "/corpus.txt", std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text;
  for (int i = 0; i < 16; ++i) text += buffer.str();
  return text;
}

// Loading and text building happen before the timed loop, so only encoding is measured. A
// tokenizer that fails to load marks the benchmark as failed instead of ending the run.
void BM_Encode(benchmark::State& state, const char* file) {
  auto tok = hf_tokenizers::Tokenizer::FromFile(std::string(HF_TESTDATA_DIR) + "/" + file);
  if (!tok) {
    state.SkipWithError(tok.error().c_str());
    return;
  }
  const std::string text = BenchText();
  size_t tokens = 0;
  for (auto _ : state) {
    auto ids = (*tok)->Encode(text, false);
    tokens = ids->size();
    benchmark::DoNotOptimize(ids);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}

// The same text one line (sentence) per call, as the speech front end calls it.
void BM_EncodeLines(benchmark::State& state, const char* file) {
  auto tok = hf_tokenizers::Tokenizer::FromFile(std::string(HF_TESTDATA_DIR) + "/" + file);
  if (!tok) {
    state.SkipWithError(tok.error().c_str());
    return;
  }
  const std::string text = BenchText();
  std::vector<std::string_view> lines;
  // The views point into text, which must outlive them. For "ab\ncd" the lines are "ab" and "cd":
  // start moves from 0 to 3, then to 6, which ends the loop. A final newline adds no empty line.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(std::string_view(text).substr(start, end - start));
    start = end + 1;
  }
  size_t tokens = 0;
  for (auto _ : state) {
    // Reset per pass, so the counter shows the tokens of one pass rather than a running sum.
    tokens = 0;
    for (std::string_view line : lines) tokens += (*tok)->Encode(line, false)->size();
    benchmark::DoNotOptimize(tokens);
  }
  // Counts the newlines too, although they are not passed to Encode, which keeps the byte total
  // the same as in BM_Encode.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}

BENCHMARK_CAPTURE(BM_Encode, unigram, "unigram.json")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, unigram_bytes, "unigram_bytes.json")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, bpe_bytelevel, "bpe_bytelevel.json")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, bpe_split, "bpe_split.json")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, wordlevel, "wordlevel.json")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeLines, unigram, "unigram.json")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeLines, bpe_bytelevel, "bpe_bytelevel.json")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
