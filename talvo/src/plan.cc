/*
 * Turns text into chunks that carry their tokens and a frame budget, and cuts chunks that exceed a
 * token limit. chunks normalizes the text if asked, splits it into sentence groups and tokenizes
 * each one. fit_with_word_limit then works through a stack, cutting at punctuation, at a word gap
 * or inside a word, and rebuilds each piece through Chunk::New so that its tokens and budget are
 * its own. fit_or_error adds a final check for what could not be cut small enough. The first
 * tokenizer error ends the work and is returned.
 */
#include "plan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "preprocess/unicode.h"
#include "text_prompt.h"

namespace talvo::plan {

namespace u = preprocess::unicode;

namespace {

// ceil(frame_rate * (tokens / 3 + 2)) as a size: 0 for a negative or NaN product, the largest
// size for one that does not fit (an infinite rate included).
std::size_t FrameBudget(double frame_rate, std::size_t tokens) {
  // A rate of 12.5 and 30 tokens give 12.5 · 12 = 150 frames.
  const double frames = std::ceil(frame_rate * (static_cast<double>(tokens) / 3.0 + 2.0));
  // Written as a negation because NaN fails every ordered comparison.
  if (!(frames > 0)) return 0;
  // The largest size converts to exactly 2^64 as a double; anything from there on saturates.
  if (frames >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(frames);
}

bool IsClosingMark(char32_t c) {
  return c == '"' || c == '\'' || c == ')' || c == ']' || c == 0x201D || c == 0x2019 || c == 0x00BB;
}

// The last character of a word after its closing marks, or none when it is all closing marks.
std::optional<char32_t> LastBeforeClosing(std::string_view word) {
  // Decoded first, so that a mark of several bytes counts as one character. A word ending in .")
  // yields the full stop.
  const std::u32string chars = u::decode_utf8(word);
  std::size_t n = chars.size();
  while (n > 0 && IsClosingMark(chars[n - 1])) --n;
  if (n == 0) return std::nullopt;
  return chars[n - 1];
}

std::string Join(const std::vector<std::string_view>& words, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t k = from; k < to; ++k) {
    if (k > from) out.push_back(' ');
    out += words[k];
  }
  return out;
}

// The cut position (the last word of the left side) among those `allowed` takes, with the best
// balance; the earliest on a tie.
template <typename Allowed>
std::optional<std::size_t> BestCut(const std::vector<std::size_t>& left, std::size_t total,
                                   Allowed allowed) {
  std::optional<std::size_t> best;
  std::size_t best_balance = 0;
  // Stops before the last word, so the right side always has one. With left = {3, 5, 9} the
  // balances are 3 and 1, and the cut falls after the second word.
  for (std::size_t i = 0; i + 1 < left.size(); ++i) {
    if (!allowed(i)) continue;
    const std::size_t l = left[i], r = total - left[i];
    const std::size_t balance = l > r ? l - r : r - l;
    if (!best || balance < best_balance) {
      best = i;
      best_balance = balance;
    }
  }
  return best;
}

}  // namespace

base::Expected<Chunk, error::Error> Chunk::New(std::string text, const tok::Tokenizer& tokenizer,
                                               double frame_rate) {
  // The tokens come from the prepared prompt, while the chunk keeps the text it was given, so a
  // later cut prepares each piece afresh.
  auto [prompt, frames_after_eos] = tts_model::prepare_text_prompt(text);
  auto ids = tokenizer.encode(prompt);
  if (!ids) return base::Unexpected(error::Error::from(std::move(ids).error()));
  Chunk chunk;
  chunk.text = std::move(text);
  chunk.tokens = std::move(*ids);
  chunk.frames_after_eos = frames_after_eos;
  chunk.max_frames = FrameBudget(frame_rate, chunk.tokens.size());
  return chunk;
}

base::Expected<std::vector<Chunk>, error::Error> chunks(const tok::Tokenizer& tokenizer,
                                                        std::string_view text,
                                                        preprocess::Normalize normalize,
                                                        std::size_t max_tokens, double frame_rate) {
  std::string normalized;
  if (normalize.lang) {
    normalized = preprocess::normalize_text(text, *normalize.lang, normalize.flags);
    // text now views normalized, which therefore has to outlive the split below.
    text = normalized;
  }
  auto groups = tts_model::split_into_best_sentences(tokenizer, text, max_tokens);
  if (!groups) return base::Unexpected(error::Error::from(std::move(groups).error()));
  std::vector<Chunk> out;
  out.reserve(groups->size());
  for (std::string& g : *groups) {
    auto chunk = Chunk::New(std::move(g), tokenizer, frame_rate);
    if (!chunk) return base::Unexpected(std::move(chunk).error());
    out.push_back(std::move(*chunk));
  }
  if (out.empty()) {
    return base::Unexpected(
        error::Error(error::Error::InvalidInput{"nothing to synthesize: the text is empty"}));
  }
  return out;
}

base::Expected<std::vector<Chunk>, error::Error> fit_or_error(std::vector<Chunk> chunks,
                                                              std::size_t limit,
                                                              const tok::Tokenizer& tokenizer,
                                                              double frame_rate) {
  // Passing limit as the word limit too makes long single words be halved. What can still exceed
  // the limit is a chunk of fewer than two characters.
  auto cut = fit_with_word_limit(std::move(chunks), limit, limit, tokenizer, frame_rate);
  if (!cut) return cut;
  for (const Chunk& c : *cut) {
    if (c.tokens.size() > limit) {
      return base::Unexpected(error::Error(error::Error::InvalidInput{
          "a text chunk is " + std::to_string(c.tokens.size()) + " tokens and cannot fit the " +
          std::to_string(limit) + "-token limit; shorten or split it"}));
    }
  }
  return cut;
}

base::Expected<std::vector<Chunk>, error::Error> fit_with_word_limit(
    std::vector<Chunk> chunks, std::size_t limit, std::size_t word_limit,
    const tok::Tokenizer& tokenizer, double frame_rate) {
  // Taken last in, first out: the left piece of a cut is examined next, then its right piece,
  // then the chunks after it.
  std::vector<Chunk> work(std::make_move_iterator(chunks.rbegin()),
                          std::make_move_iterator(chunks.rend()));
  std::vector<Chunk> out;
  // A quarter of the limit, rounded up without the overflow that adding 3 first could cause: 50
  // gives 13.
  const std::size_t min_side = limit / 4 + (limit % 4 != 0 ? 1 : 0);

  auto push_pair = [&](std::string left, std::string right) -> std::optional<error::Error> {
    auto r = Chunk::New(std::move(right), tokenizer, frame_rate);
    if (!r) return std::move(r).error();
    auto l = Chunk::New(std::move(left), tokenizer, frame_rate);
    if (!l) return std::move(l).error();
    work.push_back(std::move(*r));
    work.push_back(std::move(*l));
    return std::nullopt;
  };

  // Ends because each cut leaves both pieces with fewer words or fewer characters than the chunk
  // had.
  while (!work.empty()) {
    Chunk chunk = std::move(work.back());
    work.pop_back();
    if (chunk.tokens.size() <= limit) {
      out.push_back(std::move(chunk));
      continue;
    }
    const std::vector<std::string_view> words = u::split_whitespace(chunk.text);
    if (words.size() >= 2) {
      // left[i]: tokens of words 0..i, each word encoded by itself.
      std::vector<std::size_t> left(words.size());
      std::size_t total = 0;
      for (std::size_t k = 0; k < words.size(); ++k) {
        auto ids = tokenizer.encode(words[k]);
        if (!ids) return base::Unexpected(error::Error::from(std::move(ids).error()));
        total += ids->size();
        left[k] = total;
      }
      // Accepts a cut after word i only if it ends in one of the marks and both sides reach
      // min_side: at a limit of 50, a sentence ending after 5 tokens is passed over. Counts are
      // per-word sums, so a piece may still exceed the limit and be cut again.
      auto ends_with = [&](std::size_t i, std::u32string_view marks) {
        const auto last = LastBeforeClosing(words[i]);
        if (!last || marks.find(*last) == std::u32string_view::npos) return false;
        return left[i] >= min_side && total - left[i] >= min_side;
      };
      std::optional<std::size_t> cut =
          BestCut(left, total, [&](std::size_t i) { return ends_with(i, U".!?"); });
      if (!cut) cut = BestCut(left, total, [&](std::size_t i) { return ends_with(i, U",;:"); });
      // Any word gap will do now; with two or more words one always exists, so *cut below is
      // valid.
      if (!cut) cut = BestCut(left, total, [](std::size_t) { return true; });
      if (auto err = push_pair(Join(words, 0, *cut + 1), Join(words, *cut + 1, words.size()))) {
        return base::Unexpected(std::move(*err));
      }
      continue;
    }
    // With a limit of 50 and a word_limit of 80, a word of 70 tokens stays whole and one of 90 is
    // halved.
    if (chunk.tokens.size() <= std::max(limit, word_limit)) {
      out.push_back(std::move(chunk));
      continue;
    }
    // Halved after floor(m / 2) of its m characters, cutting between the bytes as they are.
    const std::string_view word = u::trim_whitespace(chunk.text);
    std::vector<std::size_t> starts;
    for (std::size_t k = 0; k < word.size(); ++k) {
      // Bytes of the form 10xxxxxx continue a UTF-8 character; the others start one. In "naïve"
      // the starts are 0, 1, 2, 4, 5, so half is 2 and the pieces are "na" and "ïve".
      if ((static_cast<unsigned char>(word[k]) & 0xC0) != 0x80) starts.push_back(k);
    }
    const std::size_t half = starts.size() / 2;
    if (half == 0 || half == starts.size()) {
      out.push_back(std::move(chunk));
      continue;
    }
    if (auto err = push_pair(std::string(word.substr(0, starts[half])),
                             std::string(word.substr(starts[half])))) {
      return base::Unexpected(std::move(*err));
    }
  }
  return out;
}

}  // namespace talvo::plan
