/*
 * Builds text as code points and tidies it while it grows. The buffer is the only state, so each
 * operation judges spacing and punctuation by looking back from its end, and edits made through
 * chars() are seen by the next call.
 */
#include "preprocess/string_appender.h"

#include "preprocess/unicode.h"

namespace talvo::preprocess {

namespace u = unicode;

void StringAppender::push(char32_t ch) {
  if (ch == ',' || ch == '.') {
    // Walks back until something worth keeping: after "hi -" a ',' removes the dash and the space
    // and gives "hi,". An earlier '.' is dropped too, so three dots in a row leave one.
    while (!b_.empty()) {
      char32_t last = b_.back();
      if (u::is_whitespace(last)) {
        b_.pop_back();
        continue;
      }
      if (!u::is_ascii_punctuation(last)) break;
      if (last == '"' || last == '#' || last == '%' || last == '&' || last == '\'' || last == '+' ||
          last == '@') {
        break;
      }
      if (last == '$' && b_.size() >= 2 && u::is_ascii_digit(b_[b_.size() - 2])) break;
      b_.pop_back();
    }
  }
  b_.push_back(ch);
}

void StringAppender::push_whitespace() {
  if (b_.empty() || u::is_whitespace(b_.back())) return;
  b_.push_back(' ');
}

void StringAppender::pop_whitespace() {
  while (!b_.empty() && u::is_whitespace(b_.back())) b_.pop_back();
}

void StringAppender::push_spoken(std::string_view words) {
  push_whitespace();
  for (char32_t c : u::decode_utf8(words)) push(c);
  push_whitespace();
}

bool StringAppender::ends_with_spaced_digit() const {
  size_t i = b_.size();
  while (i > 0 && u::is_whitespace(b_[i - 1])) --i;
  // i < size() demands at least one trailing whitespace; "5" alone gives false, "5 " true.
  return i < b_.size() && i > 0 && u::is_ascii_digit(b_[i - 1]);
}

std::pair<bool, std::size_t> StringAppender::thousands_lead() const {
  size_t end = b_.size();
  size_t start = end;
  while (start > 0 && u::is_ascii_digit(b_[start - 1])) --start;
  const size_t n = end - start;
  // With no trailing digits start equals the buffer size, so n < 1 has to be tested before
  // b_[start] is read.
  if (n < 1 || n > 3 || b_[start] == '0') return {false, n};
  if (start == 0) return {true, n};
  const char32_t before = b_[start - 1];
  if (u::is_alphanumeric(before) || before == ',' || before == '.') return {false, n};
  size_t i = start;
  while (i > 0 && u::is_whitespace(b_[i - 1])) --i;
  // Digits that follow another number across whitespace continue a group: in "12 345" the "345" is
  // no lead.
  if (i > 0 && u::is_ascii_digit(b_[i - 1])) return {false, n};
  return {true, n};
}

std::string StringAppender::to_utf8() const { return u::encode_utf8(b_); }

}  // namespace talvo::preprocess
