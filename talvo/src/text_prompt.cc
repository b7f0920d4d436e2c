/*
 * Brings free text into prompt form and cuts that form into groups by token count. The split
 * prepares and encodes the whole text once, finds sentence starts in the id sequence, decodes each
 * range and packs the sentences greedily in order. The groups returned are therefore the
 * tokenizer's decoded text, not slices of the input.
 */
#include "text_prompt.h"

#include <algorithm>

#include "preprocess/unicode.h"

namespace talvo::tts_model {

namespace u = preprocess::unicode;

namespace {

constexpr std::size_t kDefaultGroupTokens = 50;

// Unicode Alphabetic, or general category Nd, Nl or No.
bool IsLetterOrDigit(char32_t c) { return u::is_alphanumeric(c); }

}  // namespace

std::pair<std::string, std::size_t> prepare_text_prompt(std::string_view text) {
  const std::vector<std::string_view> words = u::split_whitespace(text);
  // Leaving here lets the code below rely on a first character being present.
  if (words.empty()) return {std::string(), 3};
  std::string joined;
  joined.reserve(text.size() + 1);
  for (std::string_view w : words) {
    if (!joined.empty()) joined.push_back(' ');
    joined += w;
  }
  const std::size_t frames_after_eos = words.size() <= 4 ? 3 : 1;

  // The first character by its full upper-case mapping; ill-formed bytes stay as they are.
  const auto [first, first_len] = u::decode_at(joined, 0);
  const std::string_view head = std::string_view(joined).substr(0, first_len);
  // U+FFFD is what ill-formed bytes decode to, but it can also be in the text itself; comparing
  // the bytes tells the two apart.
  const bool well_formed = first != 0xFFFD || head == "\uFFFD";
  std::string prompt = well_formed ? u::to_upper(head) : std::string(head);
  prompt.append(joined, first_len);

  // A UTF-8 character has at most four bytes, so this tail holds the last one whole. A character
  // cut at the tail's start can only spoil what comes before it.
  const std::u32string last = u::decode_utf8(
      std::string_view(prompt).substr(prompt.size() - std::min<std::size_t>(prompt.size(), 4)));
  if (!last.empty() && IsLetterOrDigit(last.back())) prompt.push_back('.');
  return {std::move(prompt), frames_after_eos};
}

tensor::Result<std::vector<std::string>> split_into_best_sentences(
    const tok::Tokenizer& tokenizer, std::string_view text, std::optional<std::size_t> max_tokens) {
  const std::size_t budget = max_tokens.value_or(kDefaultGroupTokens);
  const std::string prompt = prepare_text_prompt(text).first;
  auto ids = tokenizer.encode(u::trim_whitespace(prompt));
  if (!ids) return base::Unexpected(std::move(ids).error());
  auto marks = tokenizer.encode(".!...?");
  if (!marks) return base::Unexpected(std::move(marks).error());
  std::vector<uint32_t> ends = std::move(*marks);
  // With one id per mark the full stop occurs again later in the string, so it stays in the set. A
  // lone id is kept.
  if (ends.size() >= 2) ends.erase(ends.begin());
  std::sort(ends.begin(), ends.end());
  auto is_end = [&ends](uint32_t id) { return std::binary_search(ends.begin(), ends.end(), id); };

  // A sentence starts at the first id after a run of sentence-end ids.
  const std::vector<uint32_t>& v = *ids;
  std::vector<std::size_t> bounds = {0};
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (!is_end(v[i]) && is_end(v[i - 1])) bounds.push_back(i);
  }
  // Closes the last sentence: the ids of "w1 w2?! w3 w4." give bounds 0, 4, 7.
  bounds.push_back(v.size());

  std::vector<std::string> groups;
  std::string group;
  std::size_t group_tokens = 0;
  // A group that decodes to white space alone says nothing: it is dropped rather than planned
  // as a chunk without text.
  auto emit = [&groups](const std::string& g) {
    const std::string_view trimmed = u::trim_whitespace(g);
    if (!trimmed.empty()) groups.emplace_back(trimmed);
  };
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    const std::size_t a = bounds[k], b = bounds[k + 1];
    auto sentence = tokenizer.decode(std::span(v).subspan(a, b - a));
    if (!sentence) return base::Unexpected(std::move(sentence).error());
    const std::size_t count = b - a;
    if (group.empty()) {
      group = std::move(*sentence);
      group_tokens = count;
      continue;
    }
    group_tokens += count;
    // With a budget of 50 and sentences of 20 tokens, two make 40 and the third would make 60, so
    // it opens a new group at 20.
    if (group_tokens > budget) {
      emit(group);
      group = std::move(*sentence);
      group_tokens = count;
    } else {
      group += ' ';
      group += *sentence;
    }
  }
  if (!group.empty()) emit(group);
  return groups;
}

}  // namespace talvo::tts_model
