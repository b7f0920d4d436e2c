/*
 * Cuts text into the pieces a model sees, each pre-tokenizer pushing its results straight into a
 * sink. Most cutting goes through Splitter, which receives delimiter matches and the text between
 * them and joins them by the chosen behavior; Whitespace and ByteLevel scan the text themselves.
 * Sequence chains steps by giving each one a sink that feeds the next. Along the way, at_origin
 * survives only on a piece that begins at byte 0 of a piece that had it. LoadPreTokenizer builds
 * these objects from JSON, and ByteLevelByte reverses the byte alphabet that ByteLevel writes.
 */
#include "pre_tokenizer.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "error.h"
#include "pattern.h"
#include "text.h"

namespace hf_tokenizers {
namespace {

// Gives each byte its own visible character. Printable bytes keep their value as code point, and
// the other 68 take 256, 257 and so on in byte order. Space is byte 32, after 32 other unprintable
// bytes, so it becomes 256 + 32 = U+0120; the last one, 0xAD, becomes 323.
const std::array<std::string, 256>& ByteLevelTable() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
      base::AppendUtf8(t[b], printable ? static_cast<char32_t>(b) : next++);
    }
    return t;
  }();
  return table;
}

// Joins the pieces of one split (non-matching text and delimiter matches, fed in order and
// covering it) as `behavior` says, and passes the results on.
class Splitter {
 public:
  Splitter(const Split& source, SplitBehavior behavior, SplitSink& sink)
      : source_(source), behavior_(behavior), sink_(sink) {}

  // Takes one piece and either emits it, drops it or holds it until the next piece shows whether
  // they join. For "a--b" with "-" as the delimiter, Isolated gives a, -, -, b; Removed gives a,
  // b; Contiguous gives a, --, b; MergedWithPrevious gives a-, -, b; MergedWithNext gives a, -,
  // -b. Pieces must arrive in order and without gaps, since joining only moves the end of the held
  // range.
  void Piece(size_t begin, size_t end, bool is_match) {
    switch (behavior_) {
      case SplitBehavior::kIsolated:
        Emit(begin, end);
        break;
      case SplitBehavior::kRemoved:
        if (!is_match) Emit(begin, end);
        break;
      case SplitBehavior::kContiguous:
        if (has_pending_ && is_match == previous_match_) {
          pending_end_ = end;
        } else {
          Flush();
          Hold(begin, end);
        }
        break;
      case SplitBehavior::kMergedWithPrevious:
        // Only the first delimiter after text joins it. A second one in a row finds
        // previous_match_ set and starts a piece of its own.
        if (has_pending_ && is_match && !previous_match_) {
          pending_end_ = end;
        } else {
          Flush();
          Hold(begin, end);
        }
        break;
      case SplitBehavior::kMergedWithNext:
        // A held piece is always a delimiter waiting for the text after it.
        if (has_pending_ && !is_match) {
          has_pending_ = false;
          Emit(pending_begin_, end);
          break;
        }
        Flush();
        if (is_match) {
          Hold(begin, end);
        } else {
          Emit(begin, end);
        }
        break;
    }
    previous_match_ = is_match;
  }

  // Feeds matches (in order, non-overlapping) and the text between them, then finishes.
  template <typename ForEachMatch>
  void Run(ForEachMatch&& for_each_match) {
    size_t prev = 0;
    for_each_match([&](size_t begin, size_t end) {
      // Adjacent matches leave no text between them. Skipping the empty gap keeps it from
      // resetting previous_match_ and so breaking up a run of delimiters.
      if (prev != begin) Piece(prev, begin, false);
      Piece(begin, end, true);
      prev = end;
    });
    if (prev != source_.text.size()) Piece(prev, source_.text.size(), false);
    Finish();
  }

  // Must be called after the last Piece, or a piece still held would be lost. Run does this
  // itself; callers that use Piece directly have to do it.
  void Finish() { Flush(); }

 private:
  void Hold(size_t begin, size_t end) {
    has_pending_ = true;
    pending_begin_ = begin;
    pending_end_ = end;
  }
  void Flush() {
    if (has_pending_) Emit(pending_begin_, pending_end_);
    has_pending_ = false;
  }
  // Empty ranges, such as zero-width regex matches, end here. The piece is copied out of the
  // source, and it is at the origin only if it starts at byte 0: with spaces removed from " a",
  // the piece "a" starts at 1 and is not.
  void Emit(size_t begin, size_t end) {
    if (begin >= end) return;
    sink_.Accept({source_.text.substr(begin, end - begin), source_.at_origin && begin == 0});
  }

  // Held by reference, so the source text must stay alive and unchanged until the last piece has
  // been emitted.
  const Split& source_;
  SplitBehavior behavior_;
  SplitSink& sink_;
  bool has_pending_ = false;
  bool previous_match_ = false;
  size_t pending_begin_ = 0, pending_end_ = 0;
};

// Splits at single characters chosen by `is_match`.
template <typename IsMatch>
void SplitAtChars(const Split& split, IsMatch is_match, SplitBehavior behavior, SplitSink& sink) {
  Splitter splitter(split, behavior, sink);
  splitter.Run([&](auto&& on_match) {
    const std::string& t = split.text;
    for (size_t i = 0; i < t.size();) {
      size_t start = i;
      // NextCodePoint moves i past the character, so [start, i) is its byte range. Each matching
      // character is reported as a separate match; joining runs is left to the behavior.
      if (is_match(NextCodePoint(t, i))) on_match(start, i);
    }
  });
}

SplitBehavior ParseBehavior(const JsonObject& object, SplitBehavior fallback) {
  // The fallback covers only a missing key; an unrecognized name is an error.
  if (!object.Has("behavior")) return fallback;
  std::string name = object.String("behavior");
  if (name == "Removed") return SplitBehavior::kRemoved;
  if (name == "Isolated") return SplitBehavior::kIsolated;
  if (name == "MergedWithPrevious") return SplitBehavior::kMergedWithPrevious;
  if (name == "MergedWithNext") return SplitBehavior::kMergedWithNext;
  if (name == "Contiguous") return SplitBehavior::kContiguous;
  object.Fail("unknown split behavior \"" + name + "\"");
}

class WhitespaceSplit : public PreTokenizer {
 public:
  void PreTokenize(Split split, SplitSink& sink) const override {
    SplitAtChars(split, IsWhitespace, SplitBehavior::kRemoved, sink);
  }
};

// The words of `\w+|[^\w\s]+`.
class Whitespace : public PreTokenizer {
 public:
  // The first character of a run decides its kind, word or symbol, and the run ends at white space
  // or at a character of the other kind. "can't stop!" gives can, ', t, stop, !.
  void PreTokenize(Split s, SplitSink& sink) const override {
    {
      const std::string& t = s.text;
      size_t i = 0;
      while (i < t.size()) {
        size_t start = i, next = i;
        char32_t c = NextCodePoint(t, next);
        if (IsWhitespace(c)) {
          i = next;
          continue;
        }
        bool word = IsWordChar(c);
        i = next;
        while (i < t.size()) {
          size_t after = i;
          char32_t d = NextCodePoint(t, after);
          if (IsWhitespace(d) || IsWordChar(d) != word) break;
          i = after;
        }
        sink.Accept({t.substr(start, i - start), s.at_origin && start == 0});
      }
    }
  }
};

class Punctuation : public PreTokenizer {
 public:
  explicit Punctuation(SplitBehavior behavior) : behavior_(behavior) {}
  void PreTokenize(Split split, SplitSink& sink) const override {
    SplitAtChars(split, IsPunctuation, behavior_, sink);
  }

 private:
  SplitBehavior behavior_;
};

class Digits : public PreTokenizer {
 public:
  explicit Digits(bool individual) : individual_(individual) {}
  void PreTokenize(Split split, SplitSink& sink) const override {
    // "ab12" gives ab, 1, 2 when digits are individual, and ab, 12 when they are not.
    auto behavior = individual_ ? SplitBehavior::kIsolated : SplitBehavior::kContiguous;
    SplitAtChars(split, IsNumeric, behavior, sink);
  }

 private:
  bool individual_;
};

class RegexSplit : public PreTokenizer {
 public:
  RegexSplit(Pattern pattern, SplitBehavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  void PreTokenize(Split split, SplitSink& sink) const override {
    Splitter splitter(split, behavior_, sink);
    if (!invert_) {
      splitter.Run([&](auto&& on_match) { pattern_.ForEachMatch(split.text, on_match); });
      return;
    }
    // Inverted, the gaps between matches are the delimiters and the matches are the text. With
    // `\d+` and Removed, "a12b" gives 12 here but a and b in the normal mode. Run labels matches
    // as delimiters, so the pieces are fed by hand.
    size_t prev = 0;
    pattern_.ForEachMatch(split.text, [&](size_t begin, size_t end) {
      if (prev != begin) splitter.Piece(prev, begin, true);
      splitter.Piece(begin, end, false);
      prev = end;
    });
    if (prev != split.text.size()) splitter.Piece(prev, split.text.size(), true);
    splitter.Finish();
  }

 private:
  Pattern pattern_;
  SplitBehavior behavior_;
  bool invert_;
};

class Metaspace : public PreTokenizer {
 public:
  enum class Prepend { kAlways, kFirst, kNever };
  Metaspace(char32_t replacement, Prepend prepend, bool split) : prepend_(prepend), split_(split) {
    base::AppendUtf8(replacement_, replacement);
  }
  // Swaps each space for the replacement character, may prepend one, then cuts so that each
  // replacement leads the text after it. With kAlways, "hi you" becomes "▁hi▁you" and gives ▁hi
  // and ▁you. Two spaces in a row leave a lone ▁ as a piece.
  void PreTokenize(Split s, SplitSink& sink) const override {
    {
      Split replaced{std::string(), s.at_origin};
      replaced.text.reserve(s.text.size() + 8);
      for (char c : s.text) {
        if (c == ' ') {
          replaced.text += replacement_;
        } else {
          replaced.text.push_back(c);
        }
      }
      // Text that already begins with the replacement, whether from a space or written that way,
      // does not get a second one. Empty text gets none, so it still yields no piece.
      bool starts = replaced.text.compare(0, replacement_.size(), replacement_) == 0;
      if (!replaced.text.empty() && !starts &&
          (prepend_ == Prepend::kAlways || (prepend_ == Prepend::kFirst && s.at_origin))) {
        replaced.text.insert(0, replacement_);
      }
      if (!split_) {
        if (!replaced.text.empty()) sink.Accept(std::move(replaced));
        return;
      }
      Splitter splitter(replaced, SplitBehavior::kMergedWithNext, sink);
      splitter.Run([&](auto&& on_match) {
        const std::string& t = replaced.text;
        for (size_t pos = 0; (pos = t.find(replacement_, pos)) != std::string::npos;
             pos += replacement_.size()) {
          on_match(pos, pos + replacement_.size());
        }
      });
    }
  }

 private:
  std::string replacement_;
  Prepend prepend_;
  bool split_;
};

class ByteLevel : public PreTokenizer {
 public:
  ByteLevel(bool add_prefix_space, bool use_regex)
      : add_prefix_space_(add_prefix_space), use_regex_(use_regex) {}
  // Cuts the raw text first and maps the bytes afterwards, because WordEnd needs the real
  // characters to classify. With the prefix space, "Hello world" gives " Hello" and " world", each
  // then written in the byte alphabet.
  void PreTokenize(Split s, SplitSink& sink) const override {
    std::string& text = s.text;
    if (add_prefix_space_ && !text.empty() && text[0] != ' ') text.insert(0, " ");
    if (!use_regex_) {
      if (!text.empty()) sink.Accept({Map(text), s.at_origin});
      return;
    }
    size_t i = 0;
    while (i < text.size()) {
      size_t end = WordEnd(text, i);
      sink.Accept({Map(std::string_view(text).substr(i, end - i)), s.at_origin && i == 0});
      i = end;
    }
  }

 private:
  static std::string Map(std::string_view bytes) {
    std::string out;
    // Table characters are all below U+0800, so each takes at most two bytes.
    out.reserve(bytes.size() * 2);
    const auto& table = ByteLevelTable();
    // char may be signed; without the cast, bytes from 0x80 up could become negative and index
    // outside the table.
    for (char b : bytes) out += table[static_cast<unsigned char>(b)];
    return out;
  }
  static bool Other(char32_t c) { return !IsWhitespace(c) && !IsLetter(c) && !IsNumeric(c); }

  // End of the match at `i` of
  //   's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
  static size_t WordEnd(std::string_view t, size_t i) {
    // Contractions are tried first, as in the expression, and only in lower case. An apostrophe
    // that starts none of them falls through and is handled as an ordinary symbol.
    if (t[i] == '\'' && i + 1 < t.size()) {
      char a = t[i + 1];
      if (a == 's' || a == 't' || a == 'm' || a == 'd') return i + 2;
      if (i + 2 < t.size()) {
        char b = t[i + 2];
        if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l'))
          return i + 3;
      }
    }
    size_t j = i;
    // Steps over one optional leading space, but only to classify what follows. If that is white
    // space too, cls stays null and the scan below starts again from i.
    if (t[j] == ' ' && j + 1 < t.size()) ++j;
    size_t after = j;
    char32_t c = NextCodePoint(t, after);
    bool (*cls)(char32_t) = nullptr;
    if (IsLetter(c)) {
      cls = IsLetter;
    } else if (IsNumeric(c)) {
      cls = IsNumeric;
    } else if (Other(c)) {
      cls = Other;
    }
    if (cls) {
      size_t end = after;
      while (end < t.size()) {
        size_t next = end;
        if (!cls(NextCodePoint(t, next))) break;
        end = next;
      }
      return end;
    }
    // White space from `i`: all of it at the end of the text, else all but its last character
    // (which then leads the next word), else one character.
    size_t end = i, last_start = i;
    // For "a   b" at i = 1, the scan ends with end = 4 and last_start = 3, so the result is 3: two
    // spaces form a piece and the third goes with "b". A single newline before "b" has last_start
    // equal to i, so it is returned whole.
    while (end < t.size()) {
      size_t next = end;
      if (!IsWhitespace(NextCodePoint(t, next))) break;
      last_start = end;
      end = next;
    }
    if (end == i) return i + CodePointLength(static_cast<unsigned char>(t[i]));  // unreachable
    if (end == t.size()) return end;
    return last_start > i ? last_start : end;
  }

  bool add_prefix_space_, use_regex_;
};

// Steps of a sequence call into each other, so their number bounds the stack an encode uses.
constexpr size_t kMaxSequenceSteps = 256;

class Sequence : public PreTokenizer {
 public:
  // Nested sequences are flattened into this one (the same steps in the same order).
  explicit Sequence(std::vector<std::unique_ptr<PreTokenizer>> steps) {
    // One level of unwrapping is enough, since a nested Sequence was flattened by this same
    // constructor. The limit is checked afterwards and therefore counts the steps of nested
    // sequences too.
    for (auto& step : steps) {
      if (auto* nested = dynamic_cast<Sequence*>(step.get())) {
        for (auto& inner : nested->steps_) steps_.push_back(std::move(inner));
      } else {
        steps_.push_back(std::move(step));
      }
    }
    if (steps_.size() > kMaxSequenceSteps) {
      throw TokenizerError("a pre-tokenizer sequence has more than " +
                           std::to_string(kMaxSequenceSteps) + " steps");
    }
  }
  // Runs depth first: each piece a step emits passes through all later steps before that step
  // makes its next piece, which keeps the final output in text order. With no steps, the split
  // reaches the sink unchanged.
  void PreTokenize(Split split, SplitSink& sink) const override {
    Stage first(*this, 0, sink);
    first.Accept(std::move(split));
  }

 private:
  // Passes each piece to step `index`, whose pieces go on to the next stage.
  class Stage : public SplitSink {
   public:
    Stage(const Sequence& sequence, size_t index, SplitSink& last)
        : sequence_(sequence), index_(index), last_(last) {}
    void Accept(Split&& split) override {
      if (index_ == sequence_.steps_.size()) {
        last_.Accept(std::move(split));
        return;
      }
      // The next stage lives on this stack frame, so a step may use its sink only during the
      // PreTokenize call.
      Stage next(sequence_, index_ + 1, last_);
      sequence_.steps_[index_]->PreTokenize(std::move(split), next);
    }

   private:
    const Sequence& sequence_;
    size_t index_;
    SplitSink& last_;
  };

  std::vector<std::unique_ptr<PreTokenizer>> steps_;
};

}  // namespace

// Inverts ByteLevelTable on first use. The table's characters end at 323, hence 324 slots; slots
// no byte maps to stay -1. U+0120 gives 32, while a plain space gives -1 because the table never
// produces it.
int ByteLevelByte(char32_t c) {
  static const std::array<int16_t, 324> reverse = [] {
    std::array<int16_t, 324> r;
    r.fill(-1);
    for (int b = 0; b < 256; ++b) {
      size_t pos = 0;
      char32_t ch = NextCodePoint(ByteLevelTable()[b], pos);
      r[ch] = static_cast<int16_t>(b);
    }
    return r;
  }();
  return c < reverse.size() ? reverse[c] : -1;
}

std::unique_ptr<PreTokenizer> LoadPreTokenizer(const Json& json, const std::string& where) {
  std::string type = ComponentType(json, where);
  JsonObject object(json, where);
  if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplit>();
  if (type == "Whitespace") return std::make_unique<Whitespace>();
  if (type == "Punctuation") {
    return std::make_unique<Punctuation>(ParseBehavior(object, SplitBehavior::kIsolated));
  }
  if (type == "Digits") return std::make_unique<Digits>(object.Bool("individual_digits", false));
  if (type == "Split") {
    return std::make_unique<RegexSplit>(
        Pattern::FromJson(object.Get("pattern"), where + ".pattern"),
        ParseBehavior(object, SplitBehavior::kRemoved), object.Bool("invert", false));
  }
  if (type == "Metaspace") {
    char32_t replacement = object.Char("replacement", U'\u2581');
    Metaspace::Prepend prepend = object.Bool("add_prefix_space", true) ? Metaspace::Prepend::kAlways
                                                                       : Metaspace::Prepend::kNever;
    // When present, prepend_scheme overrides what add_prefix_space chose. Only this key can select
    // kFirst.
    if (object.Has("prepend_scheme")) {
      std::string scheme = object.String("prepend_scheme");
      if (scheme == "always") {
        prepend = Metaspace::Prepend::kAlways;
      } else if (scheme == "first") {
        prepend = Metaspace::Prepend::kFirst;
      } else if (scheme == "never") {
        prepend = Metaspace::Prepend::kNever;
      } else {
        object.Fail("unknown prepend_scheme \"" + scheme + "\"");
      }
    }
    return std::make_unique<Metaspace>(replacement, prepend, object.Bool("split", true));
  }
  if (type == "ByteLevel") {
    return std::make_unique<ByteLevel>(object.Bool("add_prefix_space", true),
                                       object.Bool("use_regex", true));
  }
  // Loads the children through this same function, so sequences may nest; the constructor then
  // flattens them.
  if (type == "Sequence")
    return std::make_unique<Sequence>(LoadList(object, "pretokenizers", LoadPreTokenizer));
  object.Fail("unknown pre-tokenizer type \"" + type + "\"");
}

}  // namespace hf_tokenizers
