/*
 * Turns parsed JSON values into typed C++ values and reports mismatches with the position of the
 * offending value. The Read functions each check the kind of a Value first and convert its text
 * only afterwards, which works because the parser keeps numbers as written. RecordReader::Run
 * drives them for an object: it matches members to the registered fields, calls each field's
 * reader, and then looks for required fields that were not seen. The first error ends the work and
 * is returned as it is.
 */
#include "json/record.h"

#include <charconv>
#include <cmath>

namespace json {

// Supplies the "found" half of a type error. A number is named by its spelling, so `8.0` and `1e2`
// are floating point while `8` is an integer.
std::string Describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return v.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::kNumber:
      if (v.text.find_first_of(".eE") != std::string::npos)
        return "floating point `" + v.text + "`";
      return "integer `" + v.text + "`";
    case Value::Kind::kString:
      return "string \"" + v.text + "\"";
    case Value::Kind::kArray:
      return "sequence";
    case Value::Kind::kObject:
      return "map";
  }
  // Reached only if the kind is none of the enumerators; the switch handles them without a
  // default.
  return "value";
}

base::Unexpected<Error> TypeError(const Value& v, std::string_view expected) {
  return Fail(v.pos, "invalid type: " + Describe(v) + ", expected " + std::string(expected));
}

// The order of the checks picks the message: a fraction or exponent is a wrong type, a minus sign
// a wrong value, and too many digits a range error. `-0` is refused too, since only the sign is
// looked at.
Result<std::uint64_t> ReadU64(const Value& v) {
  if (v.kind != Value::Kind::kNumber) return TypeError(v, "u64");
  if (v.text.find_first_of(".eE") != std::string::npos) return TypeError(v, "u64");
  // Reading the first character relies on the parser, which accepts a number only with at least
  // one digit.
  if (v.text[0] == '-') return Fail(v.pos, "invalid value: integer `" + v.text + "`, expected u64");
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
  if (ec != std::errc() || end != v.text.data() + v.text.size()) {
    return Fail(v.pos, "number out of range");
  }
  return out;
}

namespace {

// Whether a well-formed JSON number is at least 1 in magnitude, read from its digits alone (no
// conversion, so that it holds beyond every floating-point range): the decimal exponent of its
// first significant digit is not negative. A number out of range overflowed when it holds,
// underflowed otherwise.
bool MagnitudeAtLeastOne(std::string_view t) {
  std::size_t i = t.starts_with('-') ? 1 : 0;
  const std::size_t int_begin = i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  // For `0.001e999` this leaves "0" as the integer part, and the fraction below becomes "001".
  const std::string_view integer = t.substr(int_begin, i - int_begin);
  std::string_view fraction;
  if (i < t.size() && t[i] == '.') {
    const std::size_t begin = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    fraction = t.substr(begin, i - begin);
  }
  // The exponent saturates far beyond any digit count a text can hold.
  constexpr long long kSaturated = 1LL << 50;
  long long exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    const bool negative = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    // Capping at each step keeps the product within long long: at most ten times 2^50 plus 9 is
    // formed before the cap applies again.
    for (; i < t.size(); ++i) exponent = std::min(exponent * 10 + (t[i] - '0'), kSaturated);
    if (negative) exponent = -exponent;
  }
  long long lead = 0;  // decimal exponent of the first significant digit before the exponent
  if (const std::size_t nz = integer.find_first_not_of('0'); nz != std::string_view::npos) {
    // In `100` the first nonzero digit has index 0 of 3, which gives 2, as in 10^2.
    lead = static_cast<long long>(integer.size() - 1 - nz);
  } else if (const std::size_t f = fraction.find_first_not_of('0'); f != std::string_view::npos) {
    // In `0.001` the fraction "001" has its first nonzero digit at index 2, which gives -3.
    lead = -static_cast<long long>(f + 1);
  } else {
    return false;  // zero
  }
  // `0.001e999` gives -3 + 999 = 996 and so overflowed; `123456789e-400` gives 8 - 400 = -392 and
  // so underflowed.
  return lead + exponent >= 0;
}

// Converts straight to F, so a float is rounded once from the decimal text and not a second time
// from a double.
template <typename F>
Result<F> ReadFloat(const Value& v, const char* name) {
  if (v.kind != Value::Kind::kNumber) return TypeError(v, name);
  F out = 0;
  auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
  // Underflow rounds to zero as any reader would; overflow is refused.
  if (ec == std::errc::result_out_of_range) {
    if (MagnitudeAtLeastOne(v.text)) return Fail(v.pos, "number out of range");
    // from_chars leaves `out` unmodified when out of range, so the sign of the zero has to come
    // from the text.
    out = static_cast<F>(v.text[0] == '-' ? -0.0 : 0.0);
  } else if (ec != std::errc() || end != v.text.data() + v.text.size()) {
    return Fail(v.pos, "invalid number");
  }
  return out;
}

}  // namespace

Result<float> ReadF32(const Value& v) { return ReadFloat<float>(v, "f32"); }
Result<double> ReadF64(const Value& v) { return ReadFloat<double>(v, "f64"); }

Result<bool> ReadBool(const Value& v) {
  if (v.kind != Value::Kind::kBool) return TypeError(v, "a boolean");
  return v.boolean;
}

Result<std::string> ReadString(const Value& v) {
  if (v.kind != Value::Kind::kString) return TypeError(v, "a string");
  return v.text;
}

// Accepts a variant as a string or as an object with one null member, `{"tanh": null}`, and
// returns its index in `names`. The comparison is exact, so "Tanh" does not match "tanh".
Result<std::size_t> ReadEnum(const Value& v, std::span<const std::string_view> names) {
  const std::string* name = nullptr;
  Pos at = v.pos;
  if (v.kind == Value::Kind::kString) {
    name = &v.text;
  } else if (v.kind == Value::Kind::kObject && v.members.size() == 1 &&
             v.members[0].value.kind == Value::Kind::kNull) {
    name = &v.members[0].key;
    // An unknown variant in object form is reported at the key, not at the opening brace.
    at = v.members[0].key_pos;
  } else {
    return TypeError(v, "value of enum");
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (*name == names[i]) return i;
  }
  std::string expected;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The last name is joined by "or" and the earlier ones by commas: `a`, `b` or `c`.
    if (i) expected += i + 1 == names.size() ? " or " : ", ";
    expected += "`" + std::string(names[i]) + "`";
  }
  return Fail(at, "unknown variant `" + *name + "`, expected " + expected);
}

// Registers a name whose value is accepted unread. Unlike an unregistered name, it is still
// refused when it appears twice.
RecordReader& RecordReader::Known(std::string_view key) {
  fields_.push_back(
      {std::string(key), false, false, [](const Value&) -> Result<void> { return {}; }});
  return *this;
}

// Members are handled in text order, so the earliest bad one is reported, and a missing field only
// once the others have been read. The seen flags are not reset here, so a second call would report
// the same members as duplicates.
Result<void> RecordReader::Run() {
  if (v_.kind != Value::Kind::kObject) return TypeError(v_, expected_);
  for (const Member& m : v_.members) {
    Field* f = nullptr;
    for (Field& candidate : fields_) {
      if (candidate.key == m.key) {
        f = &candidate;
        break;
      }
    }
    if (!f) continue;
    // Tested before the value is read, so a repeat is a duplicate even when its value is also
    // wrong or the first one was null.
    if (f->seen) return Fail(m.key_pos, "duplicate field `" + m.key + "`");
    f->seen = true;
    if (auto r = f->read(m.value); !r) return r;
  }
  for (const Field& f : fields_) {
    // Several missing fields are reported in order of registration, first one only, at the
    // object's closing brace.
    if (f.required && !f.seen) return Fail(v_.end, "missing field `" + f.key + "`");
  }
  return {};
}

}  // namespace json
