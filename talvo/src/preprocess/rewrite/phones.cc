/*
 * Turns a phone number written as one word into spaced groups of digits. `phones` peels off an
 * optional '+' and the closing punctuation, finds the country from the calling code or, without a
 * '+', from the language, and passes the digits on to `uk`, `de`, `Pairs` or straight to `group`.
 * The first three only choose group sizes; `group` does all the cutting and joining. A word that
 * fits no known form gives none.
 */
#include "preprocess/rewrite/phones.h"

#include <algorithm>
#include <array>

#include "preprocess/rewrite/rewrite.h"

namespace talvo::preprocess::rewrite::phones {
namespace {

// Codes 1 and 7 are absent because `phones` settles them by the first digit. No entry here begins
// an entry of the three-digit table, so at most one of the two tables can match a number.
constexpr std::string_view kTwoDigitCodes[] = {
    "20", "27", "30", "31", "32", "33", "34", "36", "39", "40", "41", "43", "44", "45", "46",
    "47", "48", "49", "51", "52", "53", "54", "55", "56", "57", "58", "60", "61", "62", "63",
    "64", "65", "66", "81", "82", "84", "86", "90", "91", "92", "93", "94", "95", "98"};
static_assert(std::size(kTwoDigitCodes) == 44);

constexpr std::string_view kThreeDigitCodes[] = {
    "211", "212", "213", "216", "218", "220", "221", "222", "223", "224", "225", "226", "227",
    "228", "229", "230", "231", "232", "233", "234", "235", "236", "237", "238", "239", "240",
    "241", "242", "243", "244", "245", "248", "249", "250", "251", "252", "253", "254", "255",
    "256", "257", "258", "260", "261", "262", "263", "264", "265", "267", "268", "269", "291",
    "297", "298", "350", "351", "352", "353", "354", "355", "356", "357", "358", "359", "370",
    "371", "372", "374", "375", "376", "377", "378", "379", "380", "381", "382", "383", "385",
    "386", "387", "389", "420", "421", "423", "500", "501", "502", "503", "504", "505", "506",
    "507", "509", "591", "592", "593", "594", "595", "597", "598", "599", "670", "673", "674",
    "675", "676", "677", "678", "679", "680", "682", "683", "685", "686", "687", "688", "689",
    "691", "692", "850", "852", "853", "855", "856", "880", "886", "960", "961", "962", "963",
    "964", "965", "966", "967", "968", "970", "971", "972", "973", "974", "975", "976", "977",
    "992", "993", "994", "995", "996", "998"};
static_assert(std::size(kThreeDigitCodes) == 149);

template <std::size_t N>
bool Known(const std::string_view (&codes)[N], std::string_view code) {
  return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

// A first group of one digit for an odd length, two for an even one, then pairs.
std::string Pairs(std::string_view digits, bool dashed, Lang lang) {
  // Nine digits such as "612345678" start with one, giving "6 12 34 56 78"; an even count starts
  // with a pair, so no lone digit is left at the end.
  const std::size_t first[] = {digits.size() % 2 == 1 ? std::size_t{1} : std::size_t{2}};
  return group(digits, first, 2, dashed, lang);
}

}  // namespace

std::string group(std::string_view digits, std::span<const std::size_t> sizes,
                  std::size_t default_size, bool dashed, Lang lang) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t k = 0; pos < digits.size(); ++k) {
    // The floor of 1 keeps `pos` moving; a size of 0 would cut empty groups forever.
    const std::size_t size = std::max<std::size_t>(k < sizes.size() ? sizes[k] : default_size, 1);
    // `substr` stops at the end of the digits, so the last group may be short and `pos` ends
    // exactly on the size.
    const std::string_view g = digits.substr(pos, size);
    pos += g.size();
    if (!out.empty()) out.push_back(' ');
    for (std::size_t i = 0; i < g.size(); ++i) {
      if (dashed && i > 0) out.push_back('-');
      if (dashed && lang == Lang::En && g[i] == '0') {
        out += "zero";
      } else {
        out.push_back(g[i]);
      }
    }
  }
  return out;
}

std::string uk(std::string_view digits, Lang lang) {
  // A leading '0' is counted into the first group instead of being cut off: "02079460018" takes
  // sizes 3, 4, 4 and so begins with the group 020.
  const std::size_t p = digits.starts_with('0') ? 1 : 0;
  if (digits.size() > p && digits[p] == '2') {
    const std::size_t sizes[] = {2 + p, 4, 4};
    return group(digits, sizes, 4, true, lang);
  }
  const std::size_t sizes[] = {3 + p, 3, 4};
  return group(digits, sizes, 4, true, lang);
}

std::string de(std::string_view digits, Lang lang) {
  const std::size_t p = digits.starts_with('0') ? 1 : 0;
  // With too few digits the area stays empty and matches no case below, so "05" comes out as one
  // short group.
  const std::string_view area = digits.size() >= p + 2 ? digits.substr(p, 2) : std::string_view();
  if (area == "15" || area == "16" || area == "17") {
    // "01701234567" is cut as 017, 0, 1, 23, 45, 67.
    const std::size_t sizes[] = {2 + p, 1, 1};
    return group(digits, sizes, 2, true, lang);
  }
  // "0301234567" begins with the group 030, but "0891234567" with the four digits 0891.
  const std::size_t first[] = {(area == "30" || area == "40" || area == "69") ? 2 + p : 3 + p};
  return group(digits, first, 2, true, lang);
}

std::optional<std::string> phones(std::string_view word, Lang lang) {
  const bool international = word.starts_with('+');
  std::size_t end = international ? 1 : 0;
  while (end < word.size() && word[end] >= '0' && word[end] <= '9') ++end;
  const std::string_view digits = word.substr(international ? 1 : 0, end - (international ? 1 : 0));
  const std::string_view rest = word.substr(end);
  // An empty rest passes `suffix` too; after the digits only sentence punctuation is accepted.
  // Declining an empty `digits` here is what allows `digits[0]` below.
  if (digits.empty() || !suffix(rest)) return std::nullopt;

  std::string grouped;
  if (international) {
    // Six digits or more also mean that the prefixes taken below are complete and that some
    // national digits remain after them.
    if (digits.size() < 6) return std::nullopt;
    std::string_view code;
    const bool dashed_pairs = lang != Lang::Fr;
    if (digits[0] == '1') {
      code = "1";
      const std::size_t sizes[] = {3, 3, 4};
      grouped = group(digits.substr(1), sizes, 3, true, lang);
    } else if (digits[0] == '7') {
      code = "7";
      grouped = Pairs(digits.substr(1), dashed_pairs, lang);
    } else if (Known(kTwoDigitCodes, digits.substr(0, 2))) {
      code = digits.substr(0, 2);
      const std::string_view national = digits.substr(2);
      if (code == "34") {
        grouped = group(national, {}, 3, true, lang);
      } else if (code == "44") {
        grouped = uk(national, lang);
      } else if (code == "49") {
        grouped = de(national, lang);
      } else {
        grouped = Pairs(national, dashed_pairs, lang);
      }
    } else if (Known(kThreeDigitCodes, digits.substr(0, 3))) {
      code = digits.substr(0, 3);
      const std::string_view national = digits.substr(3);
      grouped =
          code == "351" ? group(national, {}, 3, true, lang) : Pairs(national, dashed_pairs, lang);
    } else {
      return std::nullopt;
    }
    return std::string(lang.symbol_words().plus) + " " + std::string(code) + " " + grouped +
           std::string(rest);
  }

  // Without a '+', a leading '0' is required, and the exact lengths below keep out other digit
  // strings that start with it.
  if (digits[0] != '0') return std::nullopt;
  switch (lang.value()) {
    case Lang::En:
      if (digits.size() != 11) return std::nullopt;
      grouped = uk(digits, lang);
      break;
    case Lang::Fr:
      if (digits.size() != 10) return std::nullopt;
      grouped = Pairs(digits, false, lang);
      break;
    case Lang::De:
      if (digits.size() != 10 && digits.size() != 11) return std::nullopt;
      grouped = de(digits, lang);
      break;
    default:
      return std::nullopt;
  }
  return grouped + std::string(rest);
}

}  // namespace talvo::preprocess::rewrite::phones
