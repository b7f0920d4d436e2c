/*
 * Rewrites text through Normalizer steps that LoadNormalizer builds from JSON, calling itself
 * through LoadList for a Sequence. Each step's Apply changes the text in place and receives lead,
 * a count of characters at the start of the text. Both pass from step to step, so a step that
 * updates lead leaves it counted in characters of its own output. The text is UTF-8 bytes, which
 * is why CharCount and PrefixBytes convert between the two units.
 */
#include "normalizer.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "pattern.h"
#include "precompiled_charsmap.h"
#include "text.h"

namespace hf_tokenizers {
namespace {

size_t CharCount(std::string_view text) {
  size_t n = 0;
  // Every byte but a continuation byte (10xxxxxx) starts a character: in "é", C3 counts and A9
  // does not.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Byte length of the first `chars` characters of `text`.
size_t PrefixBytes(std::string_view text, size_t chars) {
  size_t pos = 0;
  for (; chars > 0 && pos < text.size(); --chars) {
    pos += CodePointLength(static_cast<unsigned char>(text[pos]));
  }
  // Stepping by the lead byte's length can pass the end if the text stops inside a character.
  return std::min(pos, text.size());
}

// For rewrites of one character into others (Unicode forms, case): the leading characters
// become what they were rewritten to.
template <typename Rewrite>
void FollowRewrite(std::string_view before, size_t& lead, Rewrite rewrite) {
  if (lead == 0) return;
  // Rewrites a copy of the leading characters alone and counts the result: under NFD a lead of 1
  // over "é" becomes 2, the letter and its accent.
  std::string prefix(before.substr(0, PrefixBytes(before, lead)));
  rewrite(prefix);
  // A lead that was not zero stays at least 1, even if its characters were rewritten to nothing.
  lead = std::max<size_t>(CharCount(prefix), 1);
}

class UnicodeForm : public Normalizer {
 public:
  enum Form { kNfc, kNfd, kNfkc, kNfkd };
  explicit UnicodeForm(Form form) {
    // ICU owns the shared instances these getters return, so normalizer_ is a plain pointer and
    // must not be deleted.
    UErrorCode status = U_ZERO_ERROR;
    switch (form) {
      case kNfc:
        normalizer_ = icu::Normalizer2::getNFCInstance(status);
        break;
      case kNfd:
        normalizer_ = icu::Normalizer2::getNFDInstance(status);
        break;
      case kNfkc:
        normalizer_ = icu::Normalizer2::getNFKCInstance(status);
        break;
      case kNfkd:
        normalizer_ = icu::Normalizer2::getNFKDInstance(status);
        break;
    }
    if (U_FAILURE(status) || !normalizer_) throw TokenizerError("ICU has no Unicode normalizer");
  }
  void Apply(std::string& text, size_t& lead) const override {
    UErrorCode status = U_ZERO_ERROR;
    // Normalized text keeps its lead and skips the copying; a failed check falls through to the
    // full rewrite, which reports its own errors.
    if (normalizer_->isNormalizedUTF8(text, status) && U_SUCCESS(status)) return;
    // Needs the text as it was, so it runs before the text itself is rewritten.
    FollowRewrite(text, lead, [this](std::string& prefix) { Rewrite(prefix); });
    Rewrite(text);
  }

 private:
  // The reference reader normalizes with Unicode 9.0 data: a character assigned since is left
  // as it is and, having no mappings, separates what is normalized around it.
  void Rewrite(std::string& text) const {
    std::string out;
    out.reserve(text.size());
    // Start of the run not yet written to out. A character newer than the data ends the run, which
    // is normalized by itself, and is then copied unchanged: "a", a newer character and "b" are
    // handled as three pieces.
    size_t segment = 0;
    for (size_t i = 0; i < text.size();) {
      size_t start = i;
      if (static_cast<unsigned char>(text[i]) < 0x80) {
        ++i;
        continue;
      }
      if (!AssignedAfter(NextCodePoint(text, i), kUnicodeDataMajor, kUnicodeDataMinor)) continue;
      Append(std::string_view(text).substr(segment, start - segment), out);
      out.append(text, start, i - start);
      segment = i;
    }
    // Still 0 only if no newer character was found, since finding one moves segment past it.
    if (segment == 0) {
      out.clear();
      Append(text, out);
    } else {
      Append(std::string_view(text).substr(segment), out);
    }
    text = std::move(out);
  }
  void Append(std::string_view text, std::string& out) const {
    UErrorCode status = U_ZERO_ERROR;
    // The sink appends, so the segments already in out are kept.
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    normalizer_->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                               sink, nullptr, status);
    if (U_FAILURE(status)) throw TokenizerError("Unicode normalization failed");
  }
  static constexpr int kUnicodeDataMajor = 9, kUnicodeDataMinor = 0;

  const icu::Normalizer2* normalizer_ = nullptr;
};

class Lowercase : public Normalizer {
 public:
  void Apply(std::string& text, size_t& lead) const override {
    bool ascii = true;
    for (char c : text) ascii &= static_cast<unsigned char>(c) < 0x80;
    // ASCII letters change in place, one for one ('A' is 65, 'a' is 97), so lead stays right
    // without being touched.
    if (ascii) {
      for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
      return;
    }
    FollowRewrite(text, lead, ToLower);
    ToLower(text);
  }

 private:
  // Each character on its own, as the reference reader lowers case: a capital sigma is always
  // a medial sigma. It is the only character whose root-locale mapping looks at its
  // neighbours, so turning it into the lowercase one first (same length) is enough.
  static void ToLower(std::string& text) {
    // CE is a lead byte, so in valid UTF-8 a match cannot begin inside another character.
    for (size_t pos = 0; (pos = text.find("\xCE\xA3", pos)) != std::string::npos; pos += 2) {
      text[pos] = '\xCF';
      text[pos + 1] = '\x83';
    }
    UErrorCode status = U_ZERO_ERROR;
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    icu::CaseMap::utf8ToLower("", 0, text, sink, nullptr, status);
    if (U_FAILURE(status)) throw TokenizerError("lower-casing failed");
    text = std::move(out);
  }
};

class Strip : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  void Apply(std::string& text, size_t& lead) const override {
    size_t begin = left_ ? SkipWhitespace(text, 0, text.size()) : 0;
    // The backward scan is given begin as its limit because, in text of whitespace alone, an end
    // below begin would make end - begin wrap.
    size_t end = right_ ? SkipWhitespaceBack(text, text.size(), begin) : text.size();
    // Counted in characters before the text is cut: with two leading spaces removed, a lead of 3
    // becomes 1 and a lead of 1 becomes 0.
    size_t removed = CharCount(std::string_view(text).substr(0, begin));
    lead = lead > removed ? lead - removed : 0;
    text = text.substr(begin, end - begin);
  }

 private:
  bool left_, right_;
};

class StripAccents : public Normalizer {
 public:
  void Apply(std::string& text, size_t& lead) const override {
    std::string out;
    out.reserve(text.size());
    // index counts input characters, removed marks included, so that it compares with the old
    // lead. For "e", U+0301, "a" and a lead of 2, only "e" is kept inside the lead, which becomes
    // 1.
    size_t index = 0, kept_in_lead = 0;
    for (size_t i = 0; i < text.size(); ++index) {
      size_t start = i;
      char32_t c = NextCodePoint(text, i);
      if (IsMarkOfUnicode9(c)) continue;
      out.append(text, start, i - start);
      if (index < lead) ++kept_in_lead;
    }
    lead = kept_in_lead;
    text = std::move(out);
  }
};

class Replace : public Normalizer {
 public:
  Replace(Pattern pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  void Apply(std::string& text, size_t& lead) const override {
    // Matches are looked up in the original text, so this must come before ReplaceAll.
    if (lead > 0) lead = LeadAfter(text, lead);
    text = pattern_.ReplaceAll(text, content_);
  }

 private:
  // Leading characters still at the start once the matches are replaced: a replacement
  // stands where the last character it replaces stood.
  size_t LeadAfter(std::string_view text, size_t lead) const {
    const size_t lead_bytes = PrefixBytes(text, lead);
    const size_t content_chars = CharCount(content_);
    size_t out = 0, pos = 0;  // leading characters so far; input characters consumed
    bool open = true;         // whether the leading run goes on
    pattern_.ForEachMatch(text, [&](size_t begin, size_t end) {
      // Both offsets are in bytes here. A match starting at or after the end of the lead cannot
      // change it.
      if (!open || begin >= lead_bytes) return;
      size_t s = CharCount(text.substr(0, begin)), m = CharCount(text.substr(begin, end - begin));
      // Unmatched characters since the previous match carry over one for one.
      out += s - pos;
      pos = s + m;
      // Index of the last character replaced. An empty match replaces none and takes the character
      // before it, or 0 at the start of the text.
      size_t stands_at = m > 0 ? s + m - 1 : (s > 0 ? s - 1 : 0);
      if (content_chars > 0) {
        // Take "aab" with "aa" replaced by "x". For a lead of 2, stands_at is 1, inside the lead,
        // so the result is 1; for a lead of 1 it is outside, so "x" is not counted and the result
        // is 0.
        if (stands_at < lead) {
          out += content_chars;
        } else {
          open = false;
        }
      }
      if (pos >= lead) open = false;
    });
    // Adds the rest of the lead after the last match: for "-abc" with "-" replaced by "+" and a
    // lead of 3, out is 1 and pos is 1, giving 1 + 2 = 3.
    if (open && pos < lead) out += lead - pos;
    return out;
  }

  Pattern pattern_;
  std::string content_;
};

class Prepend : public Normalizer {
 public:
  explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
  void Apply(std::string& text, size_t& lead) const override {
    // Empty text stays empty instead of becoming the prefix alone.
    if (text.empty()) return;
    text.insert(0, prefix_);
    // The prefix extends a leading run that exists but does not start one, so a lead of 0 stays 0.
    if (lead > 0) lead += CharCount(prefix_);
  }

 private:
  std::string prefix_;
};

class Precompiled : public Normalizer {
 public:
  explicit Precompiled(std::string_view blob) : charsmap_(blob) {}
  // The charsmap pass keeps the start where it was, even when it removes leading characters
  // (as the reference reader aligns it).
  void Apply(std::string& text, size_t&) const override { text = charsmap_.Normalize(text); }

 private:
  PrecompiledCharsmap charsmap_;
};

class Sequence : public Normalizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<Normalizer>> steps) : steps_(std::move(steps)) {}
  void Apply(std::string& text, size_t& lead) const override {
    for (const auto& step : steps_) step->Apply(text, lead);
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> steps_;
};

}  // namespace

std::unique_ptr<Normalizer> LoadNormalizer(const Json& json, const std::string& where) {
  std::string type = ComponentType(json, where);
  JsonObject object(json, where);
  if (type == "NFC") return std::make_unique<UnicodeForm>(UnicodeForm::kNfc);
  if (type == "NFD") return std::make_unique<UnicodeForm>(UnicodeForm::kNfd);
  if (type == "NFKC") return std::make_unique<UnicodeForm>(UnicodeForm::kNfkc);
  if (type == "NFKD") return std::make_unique<UnicodeForm>(UnicodeForm::kNfkd);
  if (type == "Lowercase") return std::make_unique<Lowercase>();
  if (type == "StripAccents") return std::make_unique<StripAccents>();
  if (type == "Strip") {
    return std::make_unique<Strip>(object.Bool("strip_left", true),
                                   object.Bool("strip_right", true));
  }
  if (type == "Replace") {
    return std::make_unique<Replace>(Pattern::FromJson(object.Get("pattern"), where + ".pattern"),
                                     object.String("content"));
  }
  if (type == "Prepend") return std::make_unique<Prepend>(object.String("prepend"));
  if (type == "Precompiled") {
    std::optional<std::string> decoded = base::Base64Decode(object.String("precompiled_charsmap"));
    if (!decoded) object.Fail("precompiled_charsmap is not valid base64");
    std::string blob = std::move(*decoded);
    // An empty charsmap rewrites nothing, which a Sequence without steps expresses.
    if (blob.empty()) return std::make_unique<Sequence>(std::vector<std::unique_ptr<Normalizer>>{});
    try {
      return std::make_unique<Precompiled>(blob);
    } catch (const TokenizerError& e) {
      // Thrown again through Fail so that the message also names the component's path in the file.
      object.Fail(e.what());
    }
  }
  if (type == "Sequence")
    return std::make_unique<Sequence>(LoadList(object, "normalizers", LoadNormalizer));
  object.Fail("unknown normalizer type \"" + type + "\"");
}

}  // namespace hf_tokenizers
