/*
 * Turns token texts back into text by rewriting the token list in place, with one Decoder class
 * per component type. LoadDecoder picks the class from the JSON "type" and is called again through
 * LoadList for a Sequence, whose steps then run in order on the same vector. Steps may change the
 * number of tokens: ByteLevel and Fuse leave exactly one, ByteFallback joins runs of byte tokens,
 * and the others rewrite each token separately. Order therefore matters, since a step that looks
 * at token positions or boundaries sees what the earlier steps left.
 */
#include "decoder.h"

#include "pattern.h"
#include "pre_tokenizer.h"
#include "text.h"

namespace hf_tokenizers {
namespace {

class ByteLevelDecoder : public Decoder {
 public:
  void DecodeChain(std::vector<std::string>& tokens) const override {
    // Bytes are gathered over all tokens before the UTF-8 conversion, because the bytes of one
    // character may be split between tokens.
    std::string bytes;
    for (const std::string& token : tokens) {
      size_t mark = bytes.size();
      bool all_mapped = true;
      for (size_t i = 0; i < token.size();) {
        int b = ByteLevelByte(NextCodePoint(token, i));
        if (b < 0) {
          all_mapped = false;
          break;
        }
        bytes.push_back(static_cast<char>(b));
      }
      // One unmapped character makes the whole token literal text, so the bytes already pushed for
      // it are taken back first.
      if (!all_mapped) {
        bytes.resize(mark);
        bytes += token;
      }
    }
    tokens.assign(1, Utf8Lossy(bytes));
  }
};

class MetaspaceDecoder : public Decoder {
 public:
  MetaspaceDecoder(char32_t replacement, bool strip_first) : strip_first_(strip_first) {
    base::AppendUtf8(replacement_, replacement);
  }
  void DecodeChain(std::vector<std::string>& tokens) const override {
    for (size_t i = 0; i < tokens.size(); ++i) {
      std::string out;
      const std::string& t = tokens[i];
      for (size_t pos = 0; pos < t.size();) {
        if (t.compare(pos, replacement_.size(), replacement_) == 0) {
          // With strip_first_ set, the first token loses every replacement character, not just a
          // leading one: for U+2581, "▁a▁b" gives "ab" as the first token and " a b" as a later
          // one.
          if (!(i == 0 && strip_first_)) out.push_back(' ');
          pos += replacement_.size();
        } else {
          out.push_back(t[pos++]);
        }
      }
      tokens[i] = std::move(out);
    }
  }

 private:
  std::string replacement_;
  bool strip_first_;
};

class ReplaceDecoder : public Decoder {
 public:
  ReplaceDecoder(Pattern pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  void DecodeChain(std::vector<std::string>& tokens) const override {
    for (std::string& t : tokens) t = pattern_.ReplaceAll(t, content_);
  }

 private:
  Pattern pattern_;
  std::string content_;
};

class ByteFallbackDecoder : public Decoder {
 public:
  void DecodeChain(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    std::string pending;
    auto flush = [&] {
      if (pending.empty()) return;
      // A run is judged as a whole: E2 82 AC becomes the single token "€", while E2 82 alone
      // becomes two U+FFFD tokens, one per byte.
      if (IsValidUtf8(pending)) {
        out.push_back(pending);
      } else {
        for (size_t k = 0; k < pending.size(); ++k) out.emplace_back("\xEF\xBF\xBD");
      }
      pending.clear();
    };
    for (std::string& t : tokens) {
      int byte = ParseByte(t);
      if (byte >= 0) {
        pending.push_back(static_cast<char>(byte));
        continue;
      }
      flush();
      out.push_back(std::move(t));
    }
    // A run at the end of the list has no ordinary token after it to trigger the flush.
    flush();
    tokens.swap(out);
  }

 private:
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // The byte of a "<0xXX>" token, else -1.
  static int ParseByte(const std::string& t) {
    // The size check comes first and keeps the reads at 3 to 5 in range. "<0x0A>" gives 0 * 16 +
    // 10 = 10.
    if (t.size() != 6 || t.compare(0, 3, "<0x") != 0 || t[5] != '>') return -1;
    int hi = Hex(t[3]), lo = Hex(t[4]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
  }
};

class FuseDecoder : public Decoder {
 public:
  void DecodeChain(std::vector<std::string>& tokens) const override {
    std::string joined;
    for (const auto& t : tokens) joined += t;
    tokens.assign(1, std::move(joined));
  }
};

class StripDecoder : public Decoder {
 public:
  StripDecoder(char32_t content, size_t start, size_t stop)
      : content_(content), start_(start), stop_(stop) {}
  void DecodeChain(std::vector<std::string>& tokens) const override {
    for (std::string& t : tokens) {
      std::vector<std::pair<size_t, char32_t>> chars;  // byte offset, character
      for (size_t pos = 0; pos < t.size();) {
        size_t at = pos;
        chars.emplace_back(at, NextCodePoint(t, pos));
      }
      // The cuts are indexes into chars, and each scan ends at its limit or at the first other
      // character. With a space as content_, start_ 1 and stop_ 0, two spaces and "a" become one
      // space and "a".
      size_t start_cut = 0;
      for (size_t i = 0; i < chars.size() && i < start_; ++i) {
        if (chars[i].second != content_) break;
        start_cut = i + 1;
      }
      size_t stop_cut = chars.size();
      for (size_t i = 0; i < chars.size() && i < stop_; ++i) {
        size_t index = chars.size() - 1 - i;
        if (chars[index].second != content_) break;
        stop_cut = index;
      }
      // The scans do not know of each other, so they can cross in a token made only of content_:
      // two spaces with both limits at 2 give start_cut 2 and stop_cut 0, and end - begin would
      // wrap.
      if (stop_cut <= start_cut) {
        t.clear();
        continue;
      }
      size_t begin = start_cut < chars.size() ? chars[start_cut].first : t.size();
      // With nothing cut at the end, stop_cut is chars.size(), which has no entry and stands for
      // the end of the token.
      size_t end = stop_cut < chars.size() ? chars[stop_cut].first : t.size();
      t = t.substr(begin, end - begin);
    }
  }

 private:
  char32_t content_;
  size_t start_, stop_;
};

class SequenceDecoder : public Decoder {
 public:
  explicit SequenceDecoder(std::vector<std::unique_ptr<Decoder>> steps)
      : steps_(std::move(steps)) {}
  void DecodeChain(std::vector<std::string>& tokens) const override {
    for (const auto& step : steps_) step->DecodeChain(tokens);
  }

 private:
  std::vector<std::unique_ptr<Decoder>> steps_;
};

}  // namespace

std::unique_ptr<Decoder> LoadDecoder(const Json& json, const std::string& where) {
  std::string type = ComponentType(json, where);
  JsonObject object(json, where);
  if (type == "ByteLevel") return std::make_unique<ByteLevelDecoder>();
  if (type == "Metaspace") {
    char32_t replacement = object.Char("replacement", U'\u2581');
    bool strip_first = object.Bool("add_prefix_space", true);
    // When present, prepend_scheme overrides add_prefix_space. "first" and "always" have the same
    // effect here.
    if (object.Has("prepend_scheme")) {
      std::string scheme = object.String("prepend_scheme");
      if (scheme != "always" && scheme != "first" && scheme != "never") {
        object.Fail("unknown prepend_scheme \"" + scheme + "\"");
      }
      strip_first = scheme != "never";
    }
    return std::make_unique<MetaspaceDecoder>(replacement, strip_first);
  }
  if (type == "Replace") {
    return std::make_unique<ReplaceDecoder>(
        Pattern::FromJson(object.Get("pattern"), where + ".pattern"), object.String("content"));
  }
  if (type == "ByteFallback") return std::make_unique<ByteFallbackDecoder>();
  if (type == "Fuse") return std::make_unique<FuseDecoder>();
  if (type == "Strip") {
    // Both limits default to 0, which leaves that side of each token as it is.
    return std::make_unique<StripDecoder>(object.Char("content", U' '),
                                          object.Uint("start", 1u << 20, 0),
                                          object.Uint("stop", 1u << 20, 0));
  }
  if (type == "Sequence")
    return std::make_unique<SequenceDecoder>(LoadList(object, "decoders", LoadDecoder));
  object.Fail("unknown decoder type \"" + type + "\"");
}

}  // namespace hf_tokenizers
