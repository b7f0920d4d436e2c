#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace talvo::preprocess {

// The character pass's output buffer, one code point per element. Its push operations keep
// spacing and punctuation tidy: no leading or doubled spaces, no space or stray mark before
// ',' and '.', spoken replacements standing as separate words.
class StringAppender {
 public:
  // Appends `ch`; a ',' or '.' first drops trailing whitespace and ASCII punctuation, stopping
  // at '"', '#', '%', '&', '\'', '+', '@' and at a '$' that follows a digit.
  void push(char32_t ch);
  // Appends one space unless the buffer is empty or already ends with whitespace.
  void push_whitespace();
  // Removes all trailing whitespace.
  void pop_whitespace();
  // The words as separate words: a space, each character pushed, a space.
  void push_spoken(std::string_view words);
  // True when the buffer ends with whitespace whose preceding character is an ASCII digit.
  bool ends_with_spaced_digit() const;
  // The trailing ASCII digits may lead a French grouped number (see the thousands rule):
  // (is a lead, number of trailing digits).
  std::pair<bool, std::size_t> thousands_lead() const;

  const std::u32string& chars() const { return b_; }
  std::u32string& chars() { return b_; }
  std::size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  std::string to_utf8() const;

 private:
  std::u32string b_;
};

}  // namespace talvo::preprocess
