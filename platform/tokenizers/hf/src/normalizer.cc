#include "normalizer.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>

#include <vector>

#include "base64.h"
#include "pattern.h"
#include "precompiled_charsmap.h"
#include "text.h"

namespace hf_tokenizers {
namespace {

class UnicodeForm : public Normalizer {
 public:
  enum Form { kNfc, kNfd, kNfkc, kNfkd };
  explicit UnicodeForm(Form form) {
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
  void Apply(std::string& text, bool&) const override {
    UErrorCode status = U_ZERO_ERROR;
    if (normalizer_->isNormalizedUTF8(text, status) && U_SUCCESS(status)) return;
    status = U_ZERO_ERROR;
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    normalizer_->normalizeUTF8(0, text, sink, nullptr, status);
    if (U_FAILURE(status)) throw TokenizerError("Unicode normalization failed");
    text = std::move(out);
  }

 private:
  const icu::Normalizer2* normalizer_ = nullptr;
};

class Lowercase : public Normalizer {
 public:
  void Apply(std::string& text, bool&) const override {
    bool ascii = true;
    for (char c : text) ascii &= static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
      for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
      return;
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
  void Apply(std::string& text, bool& start_moved) const override {
    size_t begin = left_ ? SkipWhitespace(text, 0, text.size()) : 0;
    size_t end = right_ ? SkipWhitespaceBack(text, text.size(), begin) : text.size();
    if (begin > 0 && begin < end) start_moved = true;
    text = text.substr(begin, end - begin);
  }

 private:
  bool left_, right_;
};

class StripAccents : public Normalizer {
 public:
  void Apply(std::string& text, bool& start_moved) const override {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
      size_t start = i;
      char32_t c = NextCodePoint(text, i);
      if (!IsMark(c)) {
        out.append(text, start, i - start);
      } else if (out.empty()) {
        start_moved = true;
      }
    }
    text = std::move(out);
  }
};

class Replace : public Normalizer {
 public:
  Replace(Pattern pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  void Apply(std::string& text, bool& start_moved) const override {
    std::string out = pattern_.ReplaceAll(text, content_);
    if (content_.empty() && !out.empty() && !text.empty()) {
      auto matches = pattern_.FindAll(text);
      if (!matches.empty() && matches[0].first == 0 && matches[0].second > 0) start_moved = true;
    }
    text = std::move(out);
  }

 private:
  Pattern pattern_;
  std::string content_;
};

class Prepend : public Normalizer {
 public:
  explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
  void Apply(std::string& text, bool&) const override {
    if (!text.empty()) text.insert(0, prefix_);
  }

 private:
  std::string prefix_;
};

class Precompiled : public Normalizer {
 public:
  explicit Precompiled(std::string_view blob) : charsmap_(blob) {}
  void Apply(std::string& text, bool& start_moved) const override {
    text = charsmap_.Normalize(text, start_moved);
  }

 private:
  PrecompiledCharsmap charsmap_;
};

class Sequence : public Normalizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<Normalizer>> steps) : steps_(std::move(steps)) {}
  void Apply(std::string& text, bool& start_moved) const override {
    for (const auto& step : steps_) step->Apply(text, start_moved);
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
    std::string blob;
    if (!DecodeBase64(object.String("precompiled_charsmap"), blob)) {
      object.Fail("precompiled_charsmap is not valid base64");
    }
    if (blob.empty()) return std::make_unique<Sequence>(std::vector<std::unique_ptr<Normalizer>>{});
    try {
      return std::make_unique<Precompiled>(blob);
    } catch (const TokenizerError& e) {
      object.Fail(e.what());
    }
  }
  if (type == "Sequence")
    return std::make_unique<Sequence>(LoadList(object, "normalizers", LoadNormalizer));
  object.Fail("unknown normalizer type \"" + type + "\"");
}

}  // namespace hf_tokenizers
