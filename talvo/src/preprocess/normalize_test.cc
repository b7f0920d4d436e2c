/*
 * Checks text normalisation against tables of inputs and exact expected results. The largest table
 * goes through normalize_text, so a row covers the character pass, the word pass and the final
 * trim together. Smaller tables call single pieces directly: language code parsing, Normalize,
 * thousands_groups, StringAppender and unaccented. The Rows table serves two tests, one that
 * compares its outputs and one that reuses its inputs under five languages to check the encoding.
 * A new row is therefore also run with all rewriters in all five of those languages.
 */
#include "preprocess/normalize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "preprocess/string_appender.h"
#include "preprocess/unaccented.h"
#include "preprocess/unicode.h"

namespace talvo::preprocess {
namespace {

// No flags turns off the flagged word rewriters only. Star ratings, quotes, spacing and symbol
// spelling still change the text, so "A++" becomes "A plus plus" under kNone too.
constexpr uint32_t kNone = 0;
constexpr uint32_t kAbbr = Normalize::kAbbreviations;
constexpr uint32_t kElong = Normalize::kElongations;
constexpr uint32_t kAll = Normalize::kAll;

// One input under one language and flag set. The expected text is compared byte for byte, so a
// non-breaking space left in place of a plain one fails the row.
struct Row {
  Lang lang;
  uint32_t flags;
  std::string input;
  std::string expected;
};

// Worked examples of the character pass and the word pass, through normalize_text.
const std::vector<Row>& Rows() {
  // Built on the first call and kept until exit. Some rows pin a limit that is easy to miss. A
  // French lead of three digits joins one group ("123 456") but not two ("123 456 789"), while a
  // lead of one digit joins both groups of "1 234 567". An elongated run shrinks to one letter,
  // not two, so "goood" gives "god". "Lt Col." before another word keeps its period, whereas "Lt.
  // Col." loses both.
  static const std::vector<Row> rows = {
      // Star ratings.
      {Lang::En, kNone, "★★★☆☆", "3 out of 5 stars"},
      {Lang::En, kNone, "★★★½", "3.5 stars"},
      {Lang::De, kNone, "★★★½", "3,5 Sterne"},
      {Lang::En, kNone, "★", "1 stars"},
      {Lang::En, kNone, "☆☆", "0 out of 2 stars"},
      {Lang::Fr, kNone, "★★★★☆", "4 étoiles sur 5"},
      {Lang::Es, kNone, "★★☆☆½", "2,5 de 5 estrellas"},
      {Lang::Es, kNone, "★½☆", "1,5 estrellas 0 de 1 estrellas"},
      {Lang::En, kNone, "Rated ★★★.", "Rated 3 stars."},
      // Quotes and hyphens.
      {Lang::Fr, kNone, "«Bonjour» dit-il", "\"Bonjour\" dit-il"},
      {Lang::En, kNone, "\u201CHi\u201D", "\"Hi"},
      {Lang::En, kNone, "He said \"hi\"\"", "He said \"hi"},
      {Lang::En, kNone, "it\u2019s \u2018ok\u2019", "it's 'ok'"},
      {Lang::En, kNone, "'Go.'", "'Go."},
      {Lang::En, kNone, "'Go!\u2019", "'Go!"},
      {Lang::En, kNone, "e\u2010mail \u2015 x", "e-mail - x"},
      // Degree, ordinal and number signs.
      {Lang::En, kNone, "n° 5", "number 5"},
      {Lang::En, kNone, "N°5", "Number 5"},
      {Lang::Fr, kNone, "N.° 7", "Numéro 7"},
      {Lang::Pt, kNone, "nº 3", "número 3"},
      {Lang::En, kNone, "21°C", "21 degrees Celsius"},
      {Lang::En, kNone, "5 °C", "5 degrees Celsius"},
      {Lang::En, kNone, "5°Ca", "5 degrees Ca"},
      {Lang::En, kNone, "-3°F.", "-3 degrees Fahrenheit."},
      {Lang::En, kNone, "1°", "1 degree"},
      {Lang::En, kNone, "11°", "11 degrees"},
      {Lang::En, kNone, "1.1°", "1.1 degrees"},
      {Lang::De, kNone, "1°", "1 Grad"},
      {Lang::Es, kNone, "el 2º piso", "el 2º piso"},
      // Accents: the five languages' own letters stay.
      {Lang::En, kNone, "Dvořák", "Dvorák"},
      {Lang::Fr, kNone, "Ìñtërnâtiônàlizætiøn Þ", "Iñtërnâtiônàlizætiøn Þ"},
      {Lang::En, kNone, "Nguyễn Thị Minh Khai", "Nguyen Thi Minh Khai"},
      // Superscripts and subscripts.
      {Lang::En, kNone, "x²", "x squared"},
      {Lang::En, kNone, "3²", "3 squared"},
      {Lang::De, kNone, "3²", "3 hoch 2"},
      {Lang::De, kNone, "m³", "m hoch 3"},
      {Lang::Fr, kNone, "5 m³.", "5 m au cube."},
      {Lang::En, kNone, "10⁻³", "10 to the power of -3"},
      {Lang::Pt, kNone, "(x)ⁿ", ", x, elevado a n"},
      {Lang::En, kNone, "²", "2"},
      {Lang::En, kNone, "a ²", "a 2"},
      {Lang::En, kNone, "H₂O", "H2O"},
      {Lang::En, kNone, "xᵢ + yⱼ", "xi plus yj"},
      // Greek letters and symbols.
      {Lang::De, kNone, "Δ", "Delta"},
      {Lang::En, kNone, "π", "pi"},
      {Lang::De, kNone, "π", "Pi"},
      {Lang::En, kNone, "Σς", "sigma sigma"},
      {Lang::En, kNone, "ά", "ά"},
      {Lang::En, kNone, "3 × 4", "3 times 4"},
      {Lang::Fr, kNone, "6÷2", "6 divisé par 2"},
      {Lang::De, kNone, "a ≥ b", "a größer oder gleich b"},
      {Lang::En, kNone, "5‰", "5 per mille"},
      // Spacing marks, love, whitespace.
      {Lang::En, kNone, "a – b—c", "a b c"},
      {Lang::En, kNone, "• one\n• two", "one two"},
      {Lang::En, kNone, "A → B [1]", "A B 1"},
      {Lang::En, kNone, "I ❤️ you", "I love you"},
      {Lang::Es, kNone, "te ♥", "te amo"},
      {Lang::En, kNone, "  a\t\tb\u00A0\u202Fc  ", "a b c"},
      // Currency symbols join a preceding number.
      {Lang::En, kNone, "5 €", "5€"},
      {Lang::En, kNone, "5 $5", "5 $5"},
      {Lang::Pt, kNone, "R$ 1.500", "R$1.500"},
      {Lang::Pt, kNone, "R$ 10-20", "R$ 10-20"},
      {Lang::Es, kNone, "R$ 1.500", "R$ 1.500"},
      // French thousands groups.
      {Lang::Fr, kNone, "1 234 567", "1234567"},
      {Lang::Fr, kNone, "12 345", "12345"},
      {Lang::Fr, kNone, "123 456", "123456"},
      {Lang::Fr, kNone, "123 456 789", "123 456 789"},
      {Lang::Fr, kNone, "1 23", "1 23"},
      {Lang::Fr, kNone, "3 pommes", "3 pommes"},
      {Lang::Fr, kNone, "10 000 €", "10000€"},
      {Lang::Fr, kNone, "le 10\u202F000\u00A0km", "le 10000 km"},
      {Lang::Fr, kNone, "page 012 345", "page 012 345"},
      {Lang::Fr, kNone, "x1 234", "x1 234"},
      {Lang::En, kNone, "10 000 €", "10 000€"},
      {Lang::De, kNone, "1 234 567", "1 234 567"},
      // Stars, tildes, plus-minus, colons, brackets, equals, ellipsis.
      {Lang::En, kNone, "a*b", "a b"},
      {Lang::En, kNone, "*67", "star 67"},
      {Lang::En, kNone, "call *", "call"},
      {Lang::En, kNone, "~5 km", "about 5 km"},
      {Lang::En, kNone, "a~b", "a~b"},
      {Lang::En, kNone, "±2", "plus or minus 2"},
      {Lang::En, kNone, "10:30", "10:30"},
      {Lang::En, kNone, "Note: this", "Note, this"},
      {Lang::En, kNone, "end:", "end,"},
      {Lang::En, kNone, "word (note) end", "word, note, end"},
      {Lang::En, kNone, "a; b", "a, b"},
      {Lang::En, kNone, "x = 1", "x equals 1"},
      {Lang::De, kNone, "x=1", "x Gleich 1"},
      {Lang::En, kNone, "Wait …", "Wait."},
      {Lang::En, kNone, "Hello  ,  world", "Hello, world"},
      {Lang::En, kNone, "word .", "word."},
      {Lang::En, kNone, "wow!.", "wow."},
      {Lang::En, kNone, "up 5%.", "up 5%."},
      {Lang::En, kNone, "costs 5$.", "costs 5$."},
      {Lang::En, kNone, "costs $.", "costs."},
      // Control characters and emoji carry nothing.
      {Lang::En, kNone, "😀 ok", "ok"},
      {Lang::En, kNone, "ok 👍🏽.", "ok."},
      {Lang::En, kNone,
       "a\x01"
       "b\x7F"
       "c",
       "a b c"},
      {Lang::En, kNone, "👨\u200D👩 family", "family"},
      {Lang::En, kNone, "", ""},
      {Lang::En, kAll, "", ""},
      {Lang::En, kNone, "   ", ""},
      // Ill-formed UTF-8 reads as U+FFFD.
      {Lang::En, kNone,
       "a\xFF"
       "b \xE2\x82",
       "a\uFFFDb \uFFFD"},
      // Word pass: symbol spelling runs with any flags.
      {Lang::En, kNone, "A++ and/or", "A plus plus and or"},
      {Lang::De, kNone, "A++ and/or", "A Plus Plus and or"},
      {Lang::En, kNone, "yes and/or, no", "yes and or, no"},
      {Lang::En, kNone, "miles/hour", "miles hour"},
      {Lang::En, kNone, "km/h kg/day 1/2 a/b", "km/h kg/day 1/2 a/b"},
      {Lang::En, kNone, "A+, B", "A plus, B"},
      {Lang::En, kNone, "@home", "at home"},
      {Lang::Fr, kNone, "moi@ici", "moi arobaze ici"},
      {Lang::En, kNone, "+5", "plus 5"},
      {Lang::Es, kNone, "C++", "C mas mas"},
      // Abbreviations (English only).
      {Lang::En, kAbbr, "Capt. Smith", "Captain Smith"},
      {Lang::Fr, kAbbr, "Capt. Smith", "Capt. Smith"},
      {Lang::En, kNone, "Capt. Smith", "Capt. Smith"},
      {Lang::En, kAbbr, "Mon", "Mon"},
      {Lang::En, kAbbr, "Mon.", "Monday"},
      {Lang::En, kAbbr, "Sgt Pepper vs. Dept. of w/o",
       "Sergeant Pepper versus Department of without"},
      {Lang::En, kAbbr, "Lt Col. Jones", "Lieutenant Colonel. Jones"},
      {Lang::En, kAbbr, "Lt Col", "Lieutenant Colonel"},
      {Lang::En, kAbbr, "Lt. Col.", "Lieutenant Colonel"},
      {Lang::En, kAbbr, "Lt Colonel", "Lieutenant Colonel"},
      {Lang::De, kAbbr, "Lt Col", "Lt Col"},
      {Lang::En, kAbbr, "W/ milk", "With milk"},
      // Elongations (English only).
      {Lang::En, kElong, "sooo good", "so good"},
      {Lang::En, kElong, "heyyy!", "hey!"},
      {Lang::En, kElong, "Ahhh", "Ah"},
      {Lang::En, kElong, "awww", "aw"},
      {Lang::En, kElong, "goood", "god"},
      {Lang::En, kElong, "heeelllooo", "helllo"},
      {Lang::En, kElong, "hmmm brrr", "hmmm brrr"},
      {Lang::En, kElong, "AAA!", "AAA!"},
      {Lang::En, kElong, "Sooo!", "So!"},
      {Lang::Fr, kElong, "sooo", "sooo"},
      {Lang::En, kNone, "sooo", "sooo"},
      {Lang::En, kAbbr | kElong, "Sooo, Capt.", "So, Captain"},
  };
  return rows;
}

// Labels a failing row. The angle brackets make leading and trailing spaces visible and show an
// empty input as "<>".
std::string Name(const Row& r) {
  return std::string(r.lang.code()) + " flags=" + std::to_string(r.flags) + " input=<" + r.input +
         ">";
}

TEST(NormalizeText, WorkedExamples) {
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports all the
  // failing rows.
  for (const Row& r : Rows()) {
    EXPECT_EQ(normalize_text(r.input, r.lang, r.flags), r.expected) << Name(r);
  }
}

// Only the input of a row is used here; the language and flags come from the loops, so texts meant
// for one language also meet the rewriters of the other four.
TEST(NormalizeText, OutputIsWellFormedUtf8ForEveryRowAndLanguage) {
  const Lang langs[] = {Lang::En, Lang::Fr, Lang::De, Lang::Es, Lang::Pt};
  for (const Row& r : Rows()) {
    for (Lang lang : langs) {
      const std::string out = normalize_text(r.input, lang, kAll);
      // Decoding turns ill-formed bytes into U+FFFD and encoding writes that out as three valid
      // bytes, so a broken output comes back different and fails. An output that holds U+FFFD on
      // purpose, as for the input "a\xFF", survives the round trip unchanged.
      EXPECT_EQ(unicode::encode_utf8(unicode::decode_utf8(out)), out) << Name(r);
    }
  }
}

TEST(Lang, ParsesTrimmedCodesInAnyCase) {
  struct Case {
    std::string text;
    Lang lang;
  };
  // Trimming has to cover Unicode whitespace as well as ASCII: the last case is wrapped in a
  // no-break space and an ideographic space.
  const std::vector<Case> cases = {{"en", Lang::En},
                                   {" DE ", Lang::De},
                                   {"\tFr\n", Lang::Fr},
                                   {"Es", Lang::Es},
                                   {"\u00A0pt\u3000", Lang::Pt}};
  for (const Case& c : cases) {
    auto got = Lang::from_str(c.text);
    // ASSERT stops the test before the dereference below, which is undefined when the result holds
    // an error.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.lang) << c.text;
  }
}

// The message must quote the input untrimmed and in its own case, so " EN-us " keeps its spaces.
// "none" is refused as well: from_str yields a Lang, and skipping normalisation is expressed by
// having no Lang at all. "e n" shows that inner spaces are not removed.
TEST(Lang, RejectsOtherCodesNamingTheInputAsPassed) {
  for (std::string text : {"german", "none", "", " EN-us ", "e n"}) {
    auto got = Lang::from_str(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_TRUE(got.error().is<error::Error::InvalidInput>()) << text;
    EXPECT_EQ(got.error().to_string(), "unsupported language code: " + text +
                                           "; expected en, fr, de, es, pt, or none to skip "
                                           "normalization");
  }
}

TEST(Normalize, ApplyWithoutLanguageReturnsTheSameString) {
  // 200 characters are too many for the string's internal buffer in the common standard libraries,
  // so the text lives on the heap and a move hands over the same allocation. A short string would
  // have its characters copied on a move, and the pointer check below would fail.
  std::string text(200, 'x');
  text += " ★ A++";
  const std::string copy = text;
  // Taken before the move and only compared afterwards, never read through. Equal pointers prove
  // that apply passed the buffer along instead of copying it. kAll is set to show that flags have
  // no effect without a language.
  const char* data = text.data();
  std::string out = Normalize{kAll, std::nullopt}.apply(std::move(text));
  EXPECT_EQ(out, copy);
  EXPECT_EQ(out.data(), data);
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // argument at the comma inside the braces.
  EXPECT_EQ((Normalize{kNone, Lang::En}.apply("★ A++")), "1 stars A plus plus");
}

TEST(Normalize, LanguageWarning) {
  const std::vector<std::string> en = {"en"}, en_fr = {"en", "fr"}, none, with_de = {"en", "de"};
  EXPECT_EQ((Normalize{0, Lang::De}.language_warning(en)),
            "text is normalized as de, but the model was trained for en");
  // Several model languages are listed in the order given, joined by a comma and a space.
  EXPECT_EQ((Normalize{0, Lang::De}.language_warning(en_fr)),
            "text is normalized as de, but the model was trained for en, fr");
  // An empty model list gives no warning whatever the language. The case after it shows that a
  // match anywhere in the list is enough: "de" is second there.
  EXPECT_EQ((Normalize{0, Lang::De}.language_warning(none)), std::nullopt);
  EXPECT_EQ((Normalize{0, Lang::De}.language_warning(with_de)), std::nullopt);
  EXPECT_EQ((Normalize{0, std::nullopt}.language_warning(en)), std::nullopt);
}

TEST(ThousandsGroups, CountsThreeDigitGroupsWithinTheWindow) {
  struct Case {
    std::u32string ahead;
    size_t groups;
  };
  // A digit run of the wrong length cancels the whole count, so "234 56" gives 0 and not 1. Other
  // text merely ends it: "234,5" keeps its first group, and in "234  567" the second space stops
  // the count at 1. A no-break space separates groups as well as a plain one.
  const std::vector<Case> cases = {
      {U"234 567", 2}, {U"345", 1},      {U"456 789 x", 2},    {U"23", 0},
      {U"2345", 0},    {U"234 56", 0},   {U"pommes", 0},       {U"", 0},
      {U"234,5", 1},   {U"234  567", 1}, {U"234\u00A0567", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(thousands_groups(c.ahead), c.groups) << unicode::encode_utf8(c.ahead);
  }
  // 16 groups take 64 characters; a 17th lies past the window.
  std::u32string many;
  for (int i = 0; i < 17; ++i) many += U"123 ";
  EXPECT_EQ(thousands_groups(many), 16u);
}

TEST(StringAppender, PushTidiesPunctuationAndSpaces) {
  struct Case {
    std::u32string before;
    char32_t ch;
    std::u32string after;
  };
  // Pushing a period or comma first removes trailing spaces and punctuation, several at once if
  // need be: "a -) " plus a comma gives "a,". Quotes and signs such as #, %, &, + and @ stay, and
  // so does the non-ASCII "¿" together with the space before it. A dollar sign stays after a digit
  // ("5$.") but goes after a letter or on its own. The "!" row shows a plain append, with the
  // space kept.
  const std::vector<Case> cases = {
      {U"word ", '.', U"word."}, {U"wow!", '.', U"wow."},
      {U"a -) ", ',', U"a,"},    {U"say \"", ',', U"say \","},
      {U"#", '.', U"#."},        {U"5%", ',', U"5%,"},
      {U"R&", '.', U"R&."},      {U"it'", ',', U"it',"},
      {U"C+", '.', U"C+."},      {U"a@", '.', U"a@."},
      {U"5$", '.', U"5$."},      {U"x$", '.', U"x."},
      {U"$", '.', U"."},         {U"é ¿", '.', U"é ¿."},
      {U"", ',', U","},          {U"a ", '!', U"a !"},
  };
  for (const Case& c : cases) {
    StringAppender b;
    // The buffer is set directly, because building it through push would tidy the starting text
    // before the case under test begins.
    b.chars() = c.before;
    b.push(c.ch);
    EXPECT_EQ(b.chars(), c.after) << unicode::encode_utf8(c.before);
  }
}

TEST(StringAppender, LeadsOfFrenchNumbers) {
  // lead tells whether the digits at the end of b can begin a spaced French number; n is the
  // length of that digit run, reported even when lead is false.
  struct Case {
    std::u32string b;
    bool lead;
    size_t n;
  };
  // A lead has one to three digits, does not start with 0 and does not continue something else.
  // "1234" is too long, "012" starts with zero, "x10" and "é12" hang on a letter, "1,5" follows a
  // comma, and "3 456" is already the second group of a number. A space after a word or an opening
  // bracket before the digits is fine.
  const std::vector<Case> cases = {
      {U"1", true, 1},      {U"12", true, 2},    {U"123", true, 3},  {U"1234", false, 4},
      {U"012", false, 3},   {U"le 10", true, 2}, {U"x10", false, 2}, {U"1,5", false, 1},
      {U"3 456", false, 3}, {U"(12", true, 2},   {U"é12", false, 2}, {U"a", false, 0},
  };
  for (const Case& c : cases) {
    StringAppender b;
    b.chars() = c.b;
    EXPECT_EQ(b.thousands_lead(), std::make_pair(c.lead, c.n)) << unicode::encode_utf8(c.b);
  }
  StringAppender b;
  // Two spaces, to show that the digit need not be right before the last one. The next two cases
  // each lack one half of the condition: the space, then the digit.
  b.chars() = U"5  ";
  EXPECT_TRUE(b.ends_with_spaced_digit());
  b.chars() = U"5";
  EXPECT_FALSE(b.ends_with_spaced_digit());
  b.chars() = U"a ";
  EXPECT_FALSE(b.ends_with_spaced_digit());
}

// nullopt means that the character is left as it is. That covers letters the five languages keep
// (é, ß), plain ASCII, and ł, which has no folding here.
TEST(Unaccented, FoldsForeignAccentsAndKeepsTheLanguagesOwn) {
  EXPECT_EQ(unaccented(U'Ì'), U'I');
  EXPECT_EQ(unaccented(U'ỹ'), U'y');
  EXPECT_EQ(unaccented(U'ř'), U'r');
  EXPECT_EQ(unaccented(U'Ș'), U'S');
  EXPECT_EQ(unaccented(U'ÿ'), U'y');
  EXPECT_EQ(unaccented(U'é'), std::nullopt);
  EXPECT_EQ(unaccented(U'ß'), std::nullopt);
  EXPECT_EQ(unaccented(U'ł'), std::nullopt);
  EXPECT_EQ(unaccented(U'a'), std::nullopt);
  int count = 0;
  // Sweeps the code points below U+2000 and adds 1 for each that folds. The total catches an entry
  // lost or added that the samples above do not touch, so a deliberate change to the foldings must
  // update the number too.
  for (char32_t c = 0; c < 0x2000; ++c) count += unaccented(c).has_value();
  EXPECT_EQ(count, 442);
}

}  // namespace
}  // namespace talvo::preprocess
