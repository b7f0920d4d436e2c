/*
 * Parses JSON text into a tree of Value nodes that carry their positions, or returns the first
 * error with its line and column. Parse makes a Parser for one text, and ParseDocument reads a
 * single value and insists that only whitespace follows. ParseValue picks the routine by the first
 * character, and arrays and objects call back into it with the current depth. The routines share
 * one cursor, made of a byte offset, a line and a column, which moves forward only; errors are
 * normally raised at the cursor, so where a check stands relative to Advance decides the reported
 * column.
 */
#include "json/value.h"

#include <cstdint>

#include "base/json_quote.h"
#include "base/utf8.h"

namespace json {

std::string Error::Display() const {
  return message + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

namespace {

// A recursive-descent parser over the bytes, tracking line and column as it goes. Each
// nesting level costs one stack frame and the depth is bounded, so hostile input cannot
// exhaust the stack.
class Parser {
 public:
  // Keeps a view only, so the text must outlive the parser. The resulting Value does not depend on
  // it, since strings and numbers are copied out.
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Value> ParseDocument() {
    SkipSpace();
    Value v;
    if (auto r = ParseValue(v, 0); !r) return base::Unexpected(std::move(r).error());
    SkipSpace();
    if (i_ < s_.size()) return Fail("trailing characters");
    return v;
  }

 private:
  Pos Here() const { return {line_, col_}; }
  base::Unexpected<Error> Fail(std::string message) const {
    return base::Unexpected(Error{std::move(message), Here()});
  }
  base::Unexpected<Error> FailAt(Pos pos, std::string message) const {
    return base::Unexpected(Error{std::move(message), pos});
  }
  bool AtEnd() const { return i_ >= s_.size(); }
  // Must not be called at the end of the text; callers test AtEnd first.
  char Peek() const { return s_[i_]; }
  // Moves one byte and counts one column, so it suits ASCII only. ParseString steps over longer
  // UTF-8 sequences itself.
  void Advance() {
    if (s_[i_] == '\n') {
      ++line_;
      col_ = 1;
    } else {
      ++col_;
    }
    ++i_;
  }
  void SkipSpace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) {
      Advance();
    }
  }

  // Expects leading whitespace to be skipped already, since the position is taken at once. `depth`
  // is the number of containers open around the value: 0 for the document, 1 for an item of the
  // outermost array.
  Result<void> ParseValue(Value& v, std::size_t depth) {
    if (AtEnd()) return Fail("EOF while parsing a value");
    v.pos = Here();
    switch (Peek()) {
      case '{':
        return ParseObject(v, depth + 1);
      case '[':
        return ParseArray(v, depth + 1);
      case '"':
        v.kind = Value::Kind::kString;
        return ParseString(v.text);
      case 't':
        v.kind = Value::Kind::kBool;
        v.boolean = true;
        return Literal("true");
      case 'f':
        v.kind = Value::Kind::kBool;
        return Literal("false");
      case 'n':
        v.kind = Value::Kind::kNull;
        return Literal("null");
      default:
        if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9')) return ParseNumber(v);
        return Fail("expected value");
    }
  }

  // Checks the word alone and not what follows it. In `[truex]` the literal succeeds and the array
  // then refuses the `x`. A mismatch is reported at the differing character, column 5 for `[tru]`.
  Result<void> Literal(std::string_view word) {
    for (char c : word) {
      if (AtEnd()) return Fail("EOF while parsing a value");
      if (Peek() != c) return Fail("expected value");
      Advance();
    }
    return {};
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Checks the grammar and keeps the spelling without converting, so the readers can later tell
  // `8.0` from `8` and convert at their own precision.
  Result<void> ParseNumber(Value& v) {
    v.kind = Value::Kind::kNumber;
    const std::size_t start = i_;
    if (Peek() == '-') Advance();
    if (AtEnd()) return Fail("EOF while parsing a value");
    if (Peek() == '0') {
      Advance();
      // A leading zero must stand alone: `0`, `0.5` and `0e1` pass, `01` does not.
      if (!AtEnd() && IsDigit(Peek())) return Fail("invalid number");
    } else if (IsDigit(Peek())) {
      while (!AtEnd() && IsDigit(Peek())) Advance();
    } else {
      return Fail("invalid number");
    }
    if (!AtEnd() && Peek() == '.') {
      Advance();
      if (AtEnd() || !IsDigit(Peek()))
        return Fail(AtEnd() ? "EOF while parsing a value" : "invalid number");
      while (!AtEnd() && IsDigit(Peek())) Advance();
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      Advance();
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) Advance();
      // An exponent needs at least one digit after its optional sign, so `1e` and `1e+` are
      // refused.
      if (AtEnd() || !IsDigit(Peek()))
        return Fail(AtEnd() ? "EOF while parsing a value" : "invalid number");
      while (!AtEnd() && IsDigit(Peek())) Advance();
    }
    v.text.assign(s_.substr(start, i_ - start));
    return {};
  }

  // Reads exactly four hex digits, the most significant first: `00e9` goes through 0, 0, 0xE and
  // 0xE9.
  Result<std::uint32_t> Hex4() {
    std::uint32_t u = 0;
    for (int k = 0; k < 4; ++k) {
      if (AtEnd()) return Fail("EOF while parsing a string");
      const char c = Peek();
      u <<= 4;
      if (c >= '0' && c <= '9')
        u |= c - '0';
      else if (c >= 'a' && c <= 'f')
        u |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        u |= c - 'A' + 10;
      else
        return Fail("invalid escape");
      // Comes after the digit is accepted, so that an error points at the bad character itself.
      Advance();
    }
    return u;
  }

  // At the opening quote. Decodes escapes; raw bytes must be valid UTF-8 without controls.
  Result<void> ParseString(std::string& out) {
    Advance();
    std::size_t run = i_;  // start of the raw bytes not yet copied
    for (;;) {
      if (AtEnd()) return Fail("EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(Peek());
      if (c == '"') {
        out.append(s_.substr(run, i_ - run));
        Advance();
        break;
      }
      // Covers a raw newline too, so a string cannot span lines and the column count below needs
      // no line handling.
      if (c < 0x20) return Fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        if (c < 0x80) {
          Advance();
        } else {
          // One whole UTF-8 sequence, one column.
          const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
          // A length of 1 means a continuation byte, 0x80 to 0xBF, where a sequence should start.
          // The lead byte only suggests the length: 0xC3 gives 2, and the whole sequence is then
          // validated, provided that many bytes are left.
          if (len == 1 || i_ + len > s_.size() || !base::IsValidUtf8(s_.substr(i_, len))) {
            return Fail("invalid UTF-8 in string");
          }
          // Advance would count a column per byte; here the two bytes of é move the column by one.
          i_ += len;
          ++col_;
        }
        continue;
      }
      // Copies the raw bytes before the backslash first, to keep the output in order: for `ab\n`,
      // "ab" goes in before the newline.
      out.append(s_.substr(run, i_ - run));
      Advance();
      if (AtEnd()) return Fail("EOF while parsing a string");
      const char e = Peek();
      Advance();
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto u = Hex4();
          if (!u) return base::Unexpected(std::move(u).error());
          char32_t cp = *u;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return Fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              return Fail("unexpected end of hex escape");
            }
            Advance();
            Advance();
            auto lo = Hex4();
            if (!lo) return base::Unexpected(std::move(lo).error());
            if (*lo < 0xDC00 || *lo > 0xDFFF) return Fail("lone leading surrogate in hex escape");
            // Joins the ten payload bits of both halves. For D83D and DE00: 0x3D << 10 is 0xF400,
            // the low half gives 0x200, and with 0x10000 the result is 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          base::AppendUtf8(out, cp);
          break;
        }
        default:
          return Fail("invalid escape");
      }
      // Restarts after the escape; otherwise its source characters would be copied along with the
      // next raw bytes.
      run = i_;
    }
    return {};
  }

  Result<void> ParseArray(Value& v, std::size_t depth) {
    // Tested before the bracket is consumed, so the error points at the bracket that goes too
    // deep.
    if (depth > kMaxDepth) return Fail("recursion limit exceeded");
    v.kind = Value::Kind::kArray;
    Advance();
    SkipSpace();
    if (!AtEnd() && Peek() == ']') {
      v.end = Here();
      Advance();
      return {};
    }
    for (;;) {
      Value item;
      if (auto r = ParseValue(item, depth); !r) return r;
      v.items.push_back(std::move(item));
      SkipSpace();
      if (AtEnd()) return Fail("EOF while parsing a list");
      if (Peek() == ']') {
        v.end = Here();
        Advance();
        return {};
      }
      if (Peek() != ',') return Fail("expected `,` or `]`");
      Advance();
      SkipSpace();
      // Caught here so that the error names the comma's fault at the closing bracket; ParseValue
      // would only say "expected value".
      if (!AtEnd() && Peek() == ']') return Fail("trailing comma");
    }
  }

  Result<void> ParseObject(Value& v, std::size_t depth) {
    if (depth > kMaxDepth) return Fail("recursion limit exceeded");
    v.kind = Value::Kind::kObject;
    Advance();
    SkipSpace();
    if (!AtEnd() && Peek() == '}') {
      v.end = Here();
      Advance();
      return {};
    }
    for (;;) {
      if (AtEnd()) return Fail("EOF while parsing an object");
      if (Peek() != '"') return Fail("key must be a string");
      Member m;
      m.key_pos = Here();
      // The key's position is taken just before this call, because ParseString moves the cursor
      // past the key.
      if (auto r = ParseString(m.key); !r) return r;
      SkipSpace();
      if (AtEnd()) return Fail("EOF while parsing an object");
      if (Peek() != ':') return Fail("expected `:`");
      Advance();
      SkipSpace();
      if (auto r = ParseValue(m.value, depth); !r) return r;
      // Repeated keys are kept in text order. Whether they are an error is left to the reader: a
      // record refuses them, and a map keeps the last.
      v.members.push_back(std::move(m));
      SkipSpace();
      if (AtEnd()) return Fail("EOF while parsing an object");
      if (Peek() == '}') {
        // Records where the closing brace stands, which is where RecordReader reports a missing
        // field.
        v.end = Here();
        Advance();
        return {};
      }
      if (Peek() != ',') return Fail("expected `,` or `}`");
      Advance();
      SkipSpace();
      if (!AtEnd() && Peek() == '}') return Fail("trailing comma");
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  // Lines and columns count from 1, the byte offset from 0.
  std::size_t line_ = 1;
  std::size_t col_ = 1;
};

}  // namespace

Result<Value> Parse(std::string_view text) { return Parser(text).ParseDocument(); }

std::string Quote(std::string_view text) { return base::JsonQuote(text); }

}  // namespace json
