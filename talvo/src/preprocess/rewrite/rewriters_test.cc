// The worked examples of the numbers, currency, dashed-digit, phone, time, date, URL and e-mail
// rewriters, each through its rewriter and through normalize_text with only its flag set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "preprocess/normalize.h"
#include "preprocess/rewrite/currency.h"
#include "preprocess/rewrite/dashed_digits.h"
#include "preprocess/rewrite/dates.h"
#include "preprocess/rewrite/emails.h"
#include "preprocess/rewrite/looks_like_date.h"
#include "preprocess/rewrite/numbers.h"
#include "preprocess/rewrite/phones.h"
#include "preprocess/rewrite/rewrite.h"
#include "preprocess/rewrite/times.h"
#include "preprocess/rewrite/tlds.h"
#include "preprocess/rewrite/urls.h"

namespace talvo::preprocess::rewrite {
namespace {

// The rewriter a row is aimed at. Numbers and currency have several entries because their
// multi-word functions have other signatures and are reached by other calls, though they share a
// flag with the single-word one.
enum class Rw {
  Numbers,
  DigitRun,
  EndingIn,
  Currency,
  Scaled,
  Dashed,
  Phones,
  Times,
  Dates,
  Urls,
  Emails
};

// Gives the one flag that enables a row's rewriter, so that `normalize_text` can be run with every
// other flagged stage off.
uint32_t FlagOf(Rw rw) {
  switch (rw) {
    case Rw::Numbers:
    case Rw::DigitRun:
    case Rw::EndingIn:
      return Normalize::kNumbers;
    case Rw::Currency:
    case Rw::Scaled:
      return Normalize::kCurrency;
    case Rw::Dashed:
      return Normalize::kDashedDigits;
    case Rw::Phones:
      return Normalize::kPhones;
    case Rw::Times:
      return Normalize::kTimes;
    case Rw::Dates:
      return Normalize::kDates;
    case Rw::Urls:
      return Normalize::kUrls;
    case Rw::Emails:
      return Normalize::kEmails;
  }
  // Reached only by a value outside the enumerators, since each of them returns above. A new
  // enumerator needs a case here and in `Rewrite`.
  return 0;
}

// Cuts as `rewrite_text` does: every space ends a word, adjacent spaces give an empty word, and an
// empty text gives one empty word. The results are views, so `text` must outlive them.
std::vector<std::string_view> Split(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (true) {
    const std::size_t sp = text.find(' ', start);
    // Without a further space the count is `npos`, which makes `substr` take the whole tail.
    words.push_back(text.substr(start, sp == text.npos ? sp : sp - start));
    if (sp == text.npos) return words;
    start = sp + 1;
  }
}

// A multi-word rewriter's text when it claims every word of `text`.
std::optional<std::string> AllClaimed(std::optional<std::pair<std::string, std::size_t>> claim,
                                      std::size_t words) {
  // A claim on only part of the words counts as declined here, so a row cannot pass on a text that
  // leaves its last words out.
  if (!claim || claim->second != words) return std::nullopt;
  return claim->first;
}

// Calls the rewriter directly, with no flags and no character pass. `words` views the caller's
// string, but each result is an owned string, so nothing refers to the input after the return.
std::optional<std::string> Rewrite(Rw rw, std::string_view word, Lang lang) {
  const std::vector<std::string_view> words = Split(word);
  switch (rw) {
    case Rw::Numbers:
      // The rows pin which forms of a number are kept. English "1984" stays whole while "2100"
      // becomes "2 thousand 100", and a leading zero as in "007." has the digits spelled one by
      // one. A range must rise: "10-20" is taken, "20-10" is not.
      return numbers::numbers(word, lang);
    case Rw::DigitRun:
      // Two plain groups such as "12 34" are not enough for a run, but "12 034" is claimed. Three
      // years in a row are declined, so they are not spelled digit by digit.
      return AllClaimed(numbers::digit_run(words, lang), words.size());
    case Rw::EndingIn: {
      // The first word stands for the text produced before.
      auto claim = numbers::ending_in(words[0], std::span(words).subspan(1), lang);
      if (!claim) return std::nullopt;
      // The first word is put back because the claim does not include it; `expected` can then be
      // written as the full phrase.
      return std::string(words[0]) + " " + *AllClaimed(claim, words.size() - 1);
    }
    case Rw::Currency:
      // The same amount form is worded by language: English "$1.05" gives "1 dollar and 5 cents",
      // while Portuguese "R$3,50" gives "3 vírgula 50 reais".
      return currency::currency(word, lang);
    case Rw::Scaled:
      // "$5 million." is one claim over two words, with the period kept at the end. "$5 millions"
      // is declined, so in the full pass the single-word rewriter takes "$5" alone and "millions"
      // follows unchanged.
      return AllClaimed(currency::scaled(words, lang), words.size());
    case Rw::Dashed:
      // A last group of four digits is read singly: "555-123-4567" gives "555 123 4 5 6 7". Dashed
      // groups that can be a date, such as "12-25-24", are declined, but "12_11_10" with
      // underscores is not.
      return dashed_digits::dashed_digits(word, lang);
    case Rw::Phones:
      // A national number depends on the language: "0612345678" has the ten digits French wants,
      // is one short for English, and has no national form at all in Spanish.
      return phones::phones(word, lang);
    case Rw::Times:
      // A period is a weaker sign of a time than a colon. English declines "3.30" but takes
      // "3.30pm"; German takes "3.30" as it is.
      return times::times(word, lang);
    case Rw::Dates:
      // Takes no language, and the rows show no calendar check either: "45/99" becomes "45-99".
      return dates::dates(word);
    case Rw::Urls:
      return urls::urls(word, lang);
    case Rw::Emails:
      return emails::emails(word, lang);
  }
  return std::nullopt;
}

// One row checked by two tests. The first four fields are enough when the rewriter and the whole
// pass agree; the last two are filled in only where the passes around the rewriter change the
// outcome.
struct Example {
  Rw rw;
  Lang lang;
  std::string input;                    // as written
  std::optional<std::string> expected;  // the rewriter's text; none: declined
  // normalize_text's result when it is not `expected` (or, when declined, not the input).
  std::optional<std::string> normalized = std::nullopt;
  // The rewriter's word when the character pass changes the input first.
  std::optional<std::string> word = std::nullopt;
};

// Lets a row say that the rewriter declines, which is not the same as returning an empty text.
const std::optional<std::string> kDeclined = std::nullopt;
constexpr Lang En = Lang::En, Fr = Lang::Fr, De = Lang::De, Es = Lang::Es, Pt = Lang::Pt;

// The table shared by both tests below, built on the first call and then returned by reference.
// Rows do not depend on each other, so their order is free.
const std::vector<Example>& Examples() {
  static const std::vector<Example> rows = {
      // Numbers.
      {Rw::Numbers, En, "1234567", "1 million 234 thousand 567"},
      {Rw::Numbers, De, "1234567", "eine Million 234 Tausend 567"},
      {Rw::Numbers, Fr, "2000", "2 mille"},
      {Rw::Numbers, De, "2024", "2024"},
      {Rw::Numbers, Fr, "1984", "mille 984"},
      {Rw::Numbers, Fr, "2000000", "2 millions"},
      {Rw::Numbers, Fr, "12000", "12 mille"},
      {Rw::Numbers, Fr, "1001", "mille 1"},
      {Rw::Numbers, Es, "1000000000", "1 mil millones"},
      {Rw::Numbers, Es, "1000000", "1 millón"},
      {Rw::Numbers, Pt, "3000000000", "3 bilhões"},
      {Rw::Numbers, De, "1000", "ein Tausend"},
      {Rw::Numbers, De, "1000000000", "eine Milliarde"},
      {Rw::Numbers, En, "3.14", "3 point 14"},
      {Rw::Numbers, De, "-2,5", "minus 2 Komma 5"},
      {Rw::Numbers, En, "1,999", "1999"},
      {Rw::Numbers, En, "999", "999"},
      {Rw::Numbers, En, "1000", "1 thousand"},
      {Rw::Numbers, En, "1984", "1984"},
      {Rw::Numbers, En, "2100", "2 thousand 100"},
      {Rw::Numbers, En, "1,000,000", "1 million"},
      {Rw::Numbers, En, "1234567890123", kDeclined},
      {Rw::Numbers, En, "999999999999", "999 billion 999 million 999 thousand 999"},
      {Rw::Numbers, En, "99999999999999999999999", kDeclined},
      {Rw::Numbers, En, "1,5", "15"},
      {Rw::Numbers, De, "1,5", "1 Komma 5"},
      {Rw::Numbers, De, "12.5", kDeclined},
      {Rw::Numbers, De, "1.234.567,5", "eine Million 234 Tausend 567 Komma 5"},
      {Rw::Numbers, Pt, "1.500", "mil 500"},
      {Rw::Numbers, En, "5.", "5."},
      {Rw::Numbers, En, "5,000!", "5 thousand!"},
      {Rw::Numbers, En, "-0.5", "minus 0 point 5"},
      {Rw::Numbers, En, "0", "0"},
      {Rw::Numbers, En, "00", "zero zero"},
      {Rw::Numbers, En, "007.", "zero zero seven."},
      {Rw::Numbers, Fr, "0800", "zéro huit zéro zéro"},
      {Rw::Numbers, En, "10-20", "10 to 20"},
      {Rw::Numbers, De, "5-10", "5 bis 10"},
      {Rw::Numbers, En, "5-10", kDeclined},
      {Rw::Numbers, Es, "10-20,", "10 a 20,"},
      {Rw::Numbers, En, "10-05", kDeclined},
      {Rw::Numbers, En, "20-10", kDeclined},
      {Rw::Numbers, En, "1990-1995", "1990 to 1995"},
      {Rw::Numbers, En, "2019-20", "2019 to 20"},
      {Rw::Numbers, En, "2019-18", kDeclined},
      {Rw::Numbers, Es, "1er", "primer"},
      {Rw::Numbers, Es, "1.er", "primer"},
      {Rw::Numbers, Es, "3er.", "tercer."},
      {Rw::Numbers, En, "1er", kDeclined},
      {Rw::Numbers, En, "1000-year-old", "1 thousand-year-old"},
      {Rw::Numbers, En, "5-étoiles", "5-étoiles"},
      {Rw::Numbers, En, "x12", kDeclined},
      {Rw::Numbers, En, "-", kDeclined},
      {Rw::Numbers, En, "12abc", kDeclined},
      // Digit runs and "ends in".
      {Rw::DigitRun, En, "+33 6 12 34 56 78",
       "plus three three, six, one two, three four, five six, seven eight"},
      {Rw::DigitRun, En, "0800 123 456.", "zero eight zero zero, one two three, four five six."},
      {Rw::DigitRun, Fr, "+33 6 12", "plus trois trois, six, un deux"},
      {Rw::DigitRun, En, "555 1234", kDeclined, "555 1 thousand 234"},
      {Rw::DigitRun, En, "12 34", kDeclined},
      {Rw::DigitRun, En, "12 034", "one two, zero three four"},
      {Rw::DigitRun, En, "1999 2000 2001", kDeclined},
      {Rw::DigitRun, En, "AB12 C3 77", "A B one two, C three, seven seven"},
      {Rw::DigitRun, En, "+ 33 6", kDeclined, "plus 33 6"},
      {Rw::EndingIn, En, "ending in -4321.", "ending in four three two one."},
      {Rw::EndingIn, En, "Ends in -12-AB", "Ends in one two A B"},
      {Rw::EndingIn, En, "ends on -4321", kDeclined, "ends on minus 4 thousand 321"},
      {Rw::EndingIn, En, "ending in 4321", kDeclined, "ending in 4 thousand 321"},
      // Currency.
      {Rw::Currency, En, "-$5", "minus 5 dollars"},
      {Rw::Currency, En, "$5m", "5 million dollars"},
      {Rw::Currency, En, "£1.2bn", "1 point 2 billion pounds"},
      {Rw::Currency, En, "$5.00", "5 dollars"},
      {Rw::Currency, En, "$0.50", "50 cents"},
      {Rw::Currency, En, "$1.05", "1 dollar and 5 cents"},
      {Rw::Currency, En, "$1,234.56", "1 thousand 234 dollars and 56 cents"},
      {Rw::Currency, Fr, "12,50 €", "12 euros et 50 centimes", std::nullopt, "12,50€"},
      {Rw::Currency, En, "$1", "1 dollar"},
      {Rw::Currency, Es, "5€", "5 euros"},
      {Rw::Currency, Pt, "R$3,50", "3 vírgula 50 reais"},
      {Rw::Currency, Pt, "R$ 1.500", "mil 500 reais", std::nullopt, "R$1.500"},
      {Rw::Currency, De, "2.000.000€", "2 Millionen Euro"},
      {Rw::Currency, Fr, "5000000€", "5 millions d'euros"},
      {Rw::Currency, Es, "2000000$", "2 millones de dólares"},
      {Rw::Currency, Pt, "1000000¥", "1 milhão de ienes"},
      {Rw::Currency, En, "1¢", "1 cent"},
      {Rw::Currency, En, "$1.00", "1 dollar"},
      {Rw::Currency, En, "$0.01", "1 cents"},
      {Rw::Currency, En, "$1.5", "1 point 5 dollars"},
      {Rw::Currency, Fr, "1 000 €", "mille euros", std::nullopt, "1000€"},
      {Rw::Currency, Fr, "2 000 €", "2 mille euros", std::nullopt, "2000€"},
      {Rw::Currency, En, "$5,", "5 dollars,"},
      {Rw::Currency, De, "5 €", "5 Euro", std::nullopt, "5€"},
      {Rw::Currency, En, "$", kDeclined},
      {Rw::Currency, En, "$5x", kDeclined},
      {Rw::Currency, En, "$5q.", kDeclined},
      {Rw::Currency, En, "$1e999m", kDeclined},
      {Rw::Scaled, En, "$5 million.", "5 million dollars."},
      {Rw::Scaled, Fr, "€2 milliards", "2 milliards d'euros"},
      {Rw::Scaled, Pt, "R$5 mi", "5 milhões de reais"},
      {Rw::Scaled, Pt, "R$1 bi", "1 bilhão de reais"},
      {Rw::Scaled, De, "3€ Millionen", "3 Millionen Euro"},
      {Rw::Scaled, Es, "$1 millón", "1 millón de dólares"},
      {Rw::Scaled, En, "$5 millions", kDeclined, "5 dollars millions"},
      // Dashed digits.
      {Rw::Dashed, En, "555-123-4567", "555 123 4 5 6 7"},
      {Rw::Dashed, En, "12_34_56", "12 underscore 34 underscore 56"},
      {Rw::Dashed, De, "12_34_56", "12 Unterstrich 34 Unterstrich 56"},
      {Rw::Dashed, En, "1-800-555-0199.", "1 800 555 0 1 9 9."},
      {Rw::Dashed, En, "2024-01-15", kDeclined},
      {Rw::Dashed, En, "15-01-2024", kDeclined},
      {Rw::Dashed, En, "12-25-24", kDeclined},
      {Rw::Dashed, En, "12-34-56", "12 34 56"},
      {Rw::Dashed, En, "12-11-10", kDeclined},
      {Rw::Dashed, En, "12_11_10", "12 underscore 11 underscore 10"},
      {Rw::Dashed, En, "1-2", kDeclined},
      {Rw::Dashed, En, "1-2-a", kDeclined},
      // Phone numbers.
      {Rw::Phones, En, "+15551234567", "plus 1 5-5-5 1-2-3 4-5-6-7"},
      {Rw::Phones, En, "+442079460018", "plus 44 2-zero 7-9-4-6 zero-zero-1-8"},
      {Rw::Phones, Fr, "+33612345678", "plus 33 6 12 34 56 78"},
      {Rw::Phones, En, "+33612345678", "plus 33 6 1-2 3-4 5-6 7-8"},
      {Rw::Phones, En, "02079460018", "zero-2-zero 7-9-4-6 zero-zero-1-8"},
      {Rw::Phones, De, "0301234567", "0-3-0 1-2 3-4 5-6 7"},
      {Rw::Phones, De, "01701234567", "0-1-7 0 1 2-3 4-5 6-7"},
      {Rw::Phones, Fr, "0612345678.", "06 12 34 56 78."},
      {Rw::Phones, Es, "+34912345678", "mas 34 9-1-2 3-4-5 6-7-8"},
      {Rw::Phones, Pt, "+351912345678", "mais 351 9-1-2 3-4-5 6-7-8"},
      {Rw::Phones, Fr, "+79161234567", "plus 7 91 61 23 45 67"},
      {Rw::Phones, De, "+2348012345678", "Plus 234 8-0 1-2 3-4 5-6 7-8"},
      {Rw::Phones, En, "+12345", kDeclined, "plus 12345"},
      {Rw::Phones, En, "+999123456789", kDeclined, "plus 999123456789"},
      {Rw::Phones, En, "0612345678", kDeclined},
      {Rw::Phones, Es, "0612345678", kDeclined},
      {Rw::Phones, Fr, "612345678", kDeclined},
      {Rw::Phones, Fr, "+33612345678x", kDeclined, "plus 33612345678x"},
      // Times.
      {Rw::Times, En, "7:00am", "7 AM"},
      {Rw::Times, En, "3.30pm", "3-30 PM"},
      {Rw::Times, En, "10:30", "10-30"},
      {Rw::Times, En, "09:05,", "9-05,"},
      {Rw::Times, Fr, "14:30", "14h30"},
      {Rw::Times, Fr, "09:00", "9h00"},
      {Rw::Times, Fr, "8h15.", "8h15."},
      {Rw::Times, De, "14:30", "14 Uhr 30"},
      {Rw::Times, De, "8.00", "8 Uhr"},
      {Rw::Times, En, "3.30", kDeclined},
      {Rw::Times, De, "3.30", "3 Uhr 30"},
      {Rw::Times, En, "14:30:15", kDeclined},
      {Rw::Times, En, "14:3", kDeclined},
      {Rw::Times, En, "143:00", kDeclined},
      {Rw::Times, En, "7:00Am", kDeclined},
      {Rw::Times, Es, "10:30", kDeclined},
      // Dates.
      {Rw::Dates, En, "12/25", "12-25"},
      {Rw::Dates, En, "25/12/2024.", "25-12 2024."},
      {Rw::Dates, Fr, "45/99", "45-99"},
      {Rw::Dates, En, "1/2/3", kDeclined},
      {Rw::Dates, En, "1/2/12345", kDeclined},
      {Rw::Dates, En, "123/4", kDeclined},
      {Rw::Dates, En, "1/2", "1-2"},
      {Rw::Dates, En, "1/2/24!", "1-2 24!"},
      // URLs.
      {Rw::Urls, En, "https://www.example.com/a-b.",
       "H-T-T-P-S colon slash slash W-W-W dot example dot com slash a dash b."},
      {Rw::Urls, En, "demo.io", "demo dot I-O"},
      {Rw::Urls, En, "web2.org", "web 2 dot org"},
      {Rw::Urls, En, "shop.co.uk", "shop dot C-O dot U-K"},
      {Rw::Urls, De, "beispiel.de", "beispiel Punkt D-E"},
      {Rw::Urls, Fr, "http://exemple.fr/a",
       "H-T-T-P deux-points slash slash exemple point F-R slash a"},
      {Rw::Urls, En, "example.com/index.html", kDeclined},
      {Rw::Urls, En, "example.com?q=1", kDeclined, "example.com?q equals 1", "example.com?q"},
      {Rw::Urls, En, "example.com.", "example dot com."},
      {Rw::Urls, En, "example.com/docs,", "example dot com slash docs,"},
      {Rw::Urls, En, "Hello.World", kDeclined},
      {Rw::Urls, En, "www.Example.Com", "W-W-W dot Example dot Com"},
      {Rw::Urls, En, "https://Example.Com", "H-T-T-P-S colon slash slash Example dot Com"},
      {Rw::Urls, En, "end.Then", kDeclined},
      {Rw::Urls, En, "end.Com", kDeclined},
      {Rw::Urls, En, "END.COM", "END dot COM"},
      {Rw::Urls, En, "example.invalid", kDeclined},
      {Rw::Urls, En, "example.xn--p1ai", "example dot X-N dash dash p 1 A-I"},
      {Rw::Urls, En, "пример.рф", kDeclined},
      {Rw::Urls, En, "https://", kDeclined},
      {Rw::Urls, En, "http://x", kDeclined},
      {Rw::Urls, En, "ftp://example.com", kDeclined},
      {Rw::Urls, En, "@home.com", kDeclined, "at home dot com"},
      // E-mail addresses.
      {Rw::Emails, En, "john.doe+news@mail-server.example.com.",
       "john dot doe plus news at mail dash server dot example dot com."},
      {Rw::Emails, En, "ana_b@correo.es", "ana underscore b at correo dot E-S"},
      {Rw::Emails, Fr, "marie@exemple.fr", "marie arobaze exemple point F-R"},
      {Rw::Emails, Es, "ana_b@correo.es", "ana guion bajo b arroba correo punto E-S"},
      {Rw::Emails, En, "a@b.c", "a at b dot c"},
      {Rw::Emails, En, "me@localhost", kDeclined, "me at localhost"},
      {Rw::Emails, En, "@home.com", kDeclined, "at home.com"},
      {Rw::Emails, En, "a!b@c.com", kDeclined, "a!b at c.com"},
  };
  return rows;
}

// Names a row by language and input, as the loops would otherwise report only a source line common
// to all rows.
std::string Name(const Example& e) { return std::string(e.lang.code()) + " <" + e.input + ">"; }

TEST(Rewriters, WorkedExamplesThroughTheRewriter) {
  for (const Example& e : Examples()) {
    // `word` stands in for the input where a single-word rewriter could not get it as written:
    // "12,50 €" has a space, so the row passes "12,50€". The temporary string made by `value_or`
    // lives until the whole call has ended.
    EXPECT_EQ(Rewrite(e.rw, e.word.value_or(e.input), e.lang), e.expected) << Name(e);
  }
}

TEST(Rewriters, WorkedExamplesThroughNormalizeText) {
  for (const Example& e : Examples()) {
    // Falls back from `normalized` to `expected` to the input. "10-05" is declined and has no
    // `normalized`, so it must come out unchanged; "555 1234" is declined as a run, yet its second
    // word is still rewritten as a number, so that row gives "555 1 thousand 234".
    const std::string want = e.normalized.value_or(e.expected.value_or(e.input));
    // With one flag set, no other flagged rewriter can take the word first. French "0612345678."
    // is grouped as a phone number here, though with all flags the number rewriter comes earlier.
    EXPECT_EQ(normalize_text(e.input, e.lang, FlagOf(e.rw)), want) << Name(e);
  }
}

// Runs several rewriters at once, so these results depend on the order of `kWordStages` and on
// multi-word claims being tried before single words. Reordering the stages should show up here
// first.
TEST(Rewriters, OrderSettlesOverlaps) {
  struct Case {
    Lang lang;
    uint32_t flags;
    std::string input, expected;
  };
  // In the first row with a run of years, `rewrite_text` skips further `digit_run` calls until the
  // years are past. The check must resume after them, or "12 34 056" at the end of the same text
  // would not be spelled.
  const std::vector<Case> cases = {
      // A leading-zero number is spelled before it can be a phone number.
      {Fr, Normalize::kAll, "0612345678", "zéro six un deux trois quatre cinq six sept huit"},
      // A date is declined by dashed digits and every later rewriter.
      {En, Normalize::kAll, "2024-01-15", "2024-01-15"},
      // An address is an e-mail address before it is a URL.
      {En, Normalize::kAll, "ana@correo.es", "ana at correo dot E-S"},
      // A currency amount with a scale word is one claim over two words.
      {En, Normalize::kAll, "It costs $5 million.", "It costs 5 million dollars."},
      {En, Normalize::kAll, "it ended in -4321.", "it ended in four three two one."},
      {En, Normalize::kAll, "Call 555-123-4567 at 10:30.", "Call 555 123 4 5 6 7 at 10-30."},
      // A run of years is left alone, also from each of its later words; a run with one other
      // group is spelled whole.
      {En, Normalize::kNumbers, "in 1999 2000 2001 2002, then 12 34 056",
       "in 1999 2000 2001 2002, then one two, three four, zero five six"},
      {En, Normalize::kNumbers, "1999 2000 2001 12",
       "one nine nine nine, two zero zero zero, two zero zero one, one two"},
      {En, Normalize::kNumbers, "1999 2000. 2001 2002 2003 0800 1",
       "1999 2000. two zero zero one, two zero zero two, two zero zero three, zero eight zero "
       "zero, one"},
      // The add-on's flags leave phone numbers, times and dates alone.
      {En, 0x7F, "at 10:30 on 12/25", "at 10:30 on 12/25"},
      {De, 0x7F, "Am 3. Mai 2024 um 1.234,50 €", "Am 3. Mai 2024 um ein Tausend 234 Komma 50 Euro"},
      {Fr, 0x7F, "Il a payé 10 000 € pour 3 500 km.",
       "Il a payé 10 mille euros pour 3 mille 500 km."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_text(c.input, c.lang, c.flags), c.expected) << c.input;
  }
}

// Tests the number parser that returns the spoken text and the closing punctuation separately, and
// then the digit speller.
TEST(NumberWords, SpeaksValuesSignsFractionsAndSuffixes) {
  struct Case {
    Lang lang;
    std::string text;
    std::optional<std::string> words;
    std::string suffix;
  };
  // The limits stand side by side: 1900 and 2099 stay whole but 1899 is split; a comma between
  // digits groups thousands but a final one is a suffix; "1.00" is no Spanish number because its
  // group has two digits. Thirteen digits are declined, and so is 9223372036854775808, one more
  // than a signed 64-bit integer can hold.
  const std::vector<Case> cases = {
      {En, "1001001", "1 million 1 thousand 1", ""},
      {Fr, "1001001", "1 million mille 1", ""},
      {De, "2002002002", "2 Milliarden 2 Millionen 2 Tausend 2", ""},
      {Es, "5000000000", "5 mil millones", ""},
      {Pt, "1000001000", "1 bilhão mil", ""},
      {En, "1900", "1900", ""},
      {En, "2099", "2099", ""},
      {En, "1899", "1 thousand 899", ""},
      {En, "-1,000.25?!", "minus 1 thousand point 25", "?!"},
      {Fr, "3,5…", "3 virgule 5", "…"},
      {En, "12.", "12", "."},
      {En, "1,000,", "1 thousand", ","},
      {Es, "1.000.000", "1 millón", ""},
      {Es, "1.00", std::nullopt, ""},
      {En, "05", std::nullopt, ""},
      {En, "", std::nullopt, ""},
      {En, "-", std::nullopt, ""},
      {En, "1 000", std::nullopt, ""},
      {En, "1000000000000", std::nullopt, ""},
      {En, "9223372036854775808", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto got = numbers::number_words(c.text, c.lang);
    if (!c.words) {
      EXPECT_EQ(got, std::nullopt) << c.text;
      // A declined row has no pair to read, so the checks below must be skipped.
      continue;
    }
    // Ends the whole test on failure, not just this row, because the next lines dereference `got`.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->first, *c.words) << c.text;
    EXPECT_EQ(got->second, c.suffix) << c.text;
  }
  // Digits are spelled singly and letters kept. In "9-é1" the dash disappears, while the two-byte
  // "é" has to survive whole.
  EXPECT_EQ(numbers::spell("0800", En), "zero eight zero zero");
  EXPECT_EQ(numbers::spell("A12", En), "A one two");
  EXPECT_EQ(numbers::spell("9-é1", De), "neun é eins");
}

// Checks the cutting apart from any calling code, then the British and German choice of sizes.
TEST(Phones, GroupsDigits) {
  struct Case {
    std::string digits;
    std::vector<std::size_t> sizes;
    std::size_t rest;
    bool dashed;
    Lang lang;
    std::string text;
  };
  // Eleven digits with sizes 3, 3, 4 leave one over, which becomes a short group of the default
  // size: "8". The three "1020" rows show that '0' turns into "zero" only when the group is dashed
  // and the language is English.
  const std::vector<Case> cases = {
      {"5551234567", {3, 3, 4}, 3, true, En, "5-5-5 1-2-3 4-5-6-7"},
      {"55512345678", {3, 3, 4}, 3, true, En, "5-5-5 1-2-3 4-5-6-7 8"},
      {"1020", {2}, 2, true, En, "1-zero 2-zero"},
      {"1020", {2}, 2, true, Fr, "1-0 2-0"},
      {"1020", {2}, 2, false, En, "10 20"},
      {"12345", {}, 3, false, De, "123 45"},
      {"", {3}, 3, true, En, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(phones::group(c.digits, c.sizes, c.rest, c.dashed, c.lang), c.text) << c.digits;
  }
  // German is passed on purpose to the British grouping: the sizes do not depend on the language,
  // and the zeros stay as '0'. "2079460018" is cut 2, 4, 4 and "01614960000" is cut 4, 3, 4.
  EXPECT_EQ(phones::uk("2079460018", De), "2-0 7-9-4-6 0-0-1-8");
  EXPECT_EQ(phones::uk("01614960000", De), "0-1-6-1 4-9-6 0-0-0-0");
  // The four numbers cover the branches of `de`: 15 after the zero gives 3, 1, 1 and pairs; 69
  // gives a first group of three; 89 gives one of four; and "05" is too short to have an area
  // code.
  EXPECT_EQ(phones::de("01511234567", De), "0-1-5 1 1 2-3 4-5 6-7");
  EXPECT_EQ(phones::de("0691234567", De), "0-6-9 1-2 3-4 5-6 7");
  EXPECT_EQ(phones::de("0891234567", De), "0-8-9-1 2-3 4-5 6-7");
  EXPECT_EQ(phones::de("05", De), "0-5");
}

TEST(Times, ParsesHourSeparatorMinutesAndRest) {
  struct Case {
    std::string word, separators;
    std::optional<std::string> parts;  // "hour|minutes|separator|rest"
  };
  // The hour loses its leading zero ("09" gives "9", "00" gives "0") but the minutes keep theirs.
  // Minutes need two digits and stop after four, so "12:34567" leaves "7" as the rest. "14h30"
  // parses only when 'h' is among the separators given.
  const std::vector<Case> cases = {
      {"10:30", ":.", "10|30|:|"},    {"09:05,", ":.", "9|05|:|,"},
      {"7.15pm", ":.", "7|15|.|pm"},  {"00:00", ":", "0|00|:|"},
      {"12:3456", ":", "12|3456|:|"}, {"12:34567", ":", "12|3456|:|7"},
      {"14h30", ":hH", "14|30|h|"},   {"14h30", ":.", std::nullopt},
      {"143:00", ":", std::nullopt},  {"1:5", ":", std::nullopt},
      {":30", ":", std::nullopt},     {"12:", ":", std::nullopt},
      {"", ":", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = times::parse(c.word, c.separators);
    std::optional<std::string> parts;
    if (got) {
      // Joining the parts with '|' lets one comparison cover them all and shows where a wrong cut
      // was made; a word that does not parse leaves `parts` empty and so equal to none.
      parts = std::string(got->hour) + "|" + std::string(got->minutes) + "|" + got->separator +
              "|" + std::string(got->rest);
    }
    EXPECT_EQ(parts, c.parts) << c.word;
  }
}

// One value must fit a month and the other a day, in either order. "25" and "12" pass both ways
// round, "13" and "13" fail because neither can be a month, and "12" with "34" fails because 34 is
// no day. Zero, an empty string and three digits as in "001" fail too.
TEST(LooksLikeDate, DayMonthInEitherOrder) {
  using looks_like_date::day_month;
  EXPECT_TRUE(day_month("25", "12"));
  EXPECT_TRUE(day_month("12", "25"));
  EXPECT_TRUE(day_month("1", "1"));
  EXPECT_FALSE(day_month("13", "13"));
  EXPECT_FALSE(day_month("0", "5"));
  EXPECT_FALSE(day_month("5", "0"));
  EXPECT_FALSE(day_month("32", "1"));
  EXPECT_FALSE(day_month("12", "34"));
  EXPECT_FALSE(day_month("001", "1"));
  EXPECT_FALSE(day_month("", "1"));
}

TEST(Tlds, KnowsTheListInAnyCase) {
  // The list is matched without regard to case, also for the "xn--" entries with digits and
  // dashes.
  for (std::string_view yes :
       {"com", "COM", "Com", "uk", "aaa", "zw", "xn--p1ai", "XN--P1AI", "abogado", "zone", "io"}) {
    EXPECT_TRUE(tlds::is_tld(yes)) << yes;
  }
  // Near misses: "comm" extends an entry, and "aa" and "zz" have the right shape but are not
  // listed. The last element gives its length because a view made from the bare literal would stop
  // at the zero byte and test only "c".
  for (std::string_view no : std::initializer_list<std::string_view>{
           "", "c", "then", "invalid", "localhost", "example", "aa", "zz", "рф", "comm", "co m",
           std::string_view("c\0m", 3)}) {
    EXPECT_FALSE(tlds::is_tld(no)) << no;
  }
  // A text far longer than a real entry must simply be declined, whatever its length.
  EXPECT_FALSE(tlds::is_tld(std::string(10000, 'a')));
}

}  // namespace
}  // namespace talvo::preprocess::rewrite
