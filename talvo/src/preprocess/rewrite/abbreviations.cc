/*
 * Expands English short forms by table lookup, one word at a time in abbreviations, or two words
 * at once in ranks for "Lt Col". Both split off the closing punctuation first and append what
 * remains of it to the expansion. They return nullopt for other languages and for words they do
 * not know.
 */
#include "preprocess/rewrite/abbreviations.h"

#include "preprocess/rewrite/rewrite.h"

namespace talvo::preprocess::rewrite::abbreviations {
namespace {

struct Abbreviation {
  std::string_view key, expansion;
};

// Compared exactly, first hit wins.
constexpr Abbreviation kTable[] = {
    {"Lt", "Lieutenant"},
    {"Lt.", "Lieutenant"},
    {"Col.", "Colonel"},
    {"Sgt.", "Sergeant"},
    {"Sgt", "Sergeant"},
    {"Capt.", "Captain"},
    {"Cpl.", "Corporal"},
    {"Gen.", "General"},
    {"Adm.", "Admiral"},
    {"Sen.", "Senator"},
    {"Sens.", "Senators"},
    {"Rep.", "Representative"},
    {"Reps.", "Representatives"},
    {"Gov.", "Governor"},
    {"Pres.", "President"},
    {"Det.", "Detective"},
    {"Insp.", "Inspector"},
    {"Supt.", "Superintendent"},
    {"Ft.", "Fort"},
    {"Mt.", "Mount"},
    {"Jan.", "January"},
    {"Feb.", "February"},
    {"Mar.", "March"},
    {"Apr.", "April"},
    {"Jun.", "June"},
    {"Jul.", "July"},
    {"Aug.", "August"},
    {"Sep.", "September"},
    {"Sept.", "September"},
    {"Oct.", "October"},
    {"Nov.", "November"},
    {"Dec.", "December"},
    {"Mon.", "Monday"},
    {"vs.", "versus"},
    {"w/", "with"},
    {"W/", "With"},
    {"Tue.", "Tuesday"},
    {"Tues.", "Tuesday"},
    {"Wed.", "Wednesday"},
    {"Thu.", "Thursday"},
    {"Thur.", "Thursday"},
    {"Thurs.", "Thursday"},
    {"Fri.", "Friday"},
    {"Sat.", "Saturday"},
    {"Sun.", "Sunday"},
    {"vol.", "volume"},
    {"Vol.", "Volume"},
    {"ed.", "edition"},
    {"approx.", "approximately"},
    {"Approx.", "Approximately"},
    {"dept.", "department"},
    {"Dept.", "Department"},
    {"w/o", "without"},
    {"W/o", "Without"},
};
// Adding or removing an entry means changing this count as well.
static_assert(std::size(kTable) == 54);

}  // namespace

std::optional<std::string> abbreviations(std::string_view word, Lang lang) {
  if (lang != Lang::En) return std::nullopt;
  auto [core, rest] = split_suffix(word);
  // Table keys carry their own period, so it is moved from the punctuation back to the word.
  // "Sept.," splits into "Sept" and ".,", becomes "Sept." and ",", and gives "September,". A bare
  // "Mon" finds no key and stays.
  if (!rest.empty() && rest.front() == '.') {
    core = word.substr(0, core.size() + 1);
    rest.remove_prefix(1);
  }
  for (const Abbreviation& a : kTable) {
    if (a.key == core) return std::string(a.expansion) + std::string(rest);
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::size_t>> ranks(std::span<const std::string_view> words,
                                                         Lang lang) {
  // Needs a bare "Lt"; in "Lt. Col." each word is found in the table on its own.
  if (lang != Lang::En || words.size() < 2 || words[0] != "Lt") return std::nullopt;
  auto [core, rest] = split_suffix(words[1]);
  if (core != "Col") return std::nullopt;
  // The period is kept here, and 2 is the number of words replaced.
  return std::pair{"Lieutenant Colonel" + std::string(rest), std::size_t{2}};
}

}  // namespace talvo::preprocess::rewrite::abbreviations
