/*
 * Holds the spoken words of five languages as constant tables and looks them up for the text
 * normaliser. Lang::from_str turns a language code into a Lang, whose value then selects the row
 * of the code and word tables and the column of a symbol's words. The lookups by character return
 * nothing when the character has no entry, which lets the caller try its next rule. The tables are
 * constant, so the views and references handed out stay valid for the whole run.
 */
#include "preprocess/lang.h"

#include <array>

#include "preprocess/unicode.h"

namespace talvo::preprocess {
namespace {

constexpr std::array<std::string_view, 5> kCodes = {"en", "fr", "de", "es", "pt"};

// The entries fill SymbolWords by position, so they have to keep its field order; a swapped pair
// would still compile and speak the wrong word.
constexpr std::array<SymbolWords, 5> kSymbolWords = {{
    {"at", "plus", "equals", "colon", "slash", "dash", "dot", "underscore"},
    {"arobaze", "plus", "égal", "deux-points", "slash", "tiret", "point", "underscore"},
    {"ät", "Plus", "Gleich", "Doppelpunkt", "Slash", "Bindestrich", "Punkt", "Unterstrich"},
    {"arroba", "mas", "igual", "dos-puntos", "slash", "guion", "punto", "guion bajo"},
    {"arroba", "mais", "igual", "dois-pontos", "slash", "hifen", "ponto", "underscore"},
}};

// German leaves squared and cubed empty, so a raised 2 is spoken with the power template as "hoch
// 2". Gaps are filled from left to right, so a template with two gaps has to place the rating
// before the total.
constexpr std::array<CharWords, 5> kCharWords = {{
    {"number", "plus or minus", "love", "about", "star", "degree", "degrees", "squared", "cubed",
     "to the power of {}", "{} stars", "{} out of {} stars", "{}.5"},
    {"numéro", "plus ou moins", "aime", "environ", "étoile", "degré", "degrés", "au carré",
     "au cube", "puissance {}", "{} étoiles", "{} étoiles sur {}", "{},5"},
    {"Nummer", "plus minus", "liebe", "etwa", "Stern", "Grad", "Grad", "", "", "hoch {}",
     "{} Sterne", "{} von {} Sternen", "{},5"},
    {"número", "más o menos", "amo", "aproximadamente", "asterisco", "grado", "grados",
     "al cuadrado", "al cubo", "elevado a {}", "{} estrellas", "{} de {} estrellas", "{},5"},
    {"número", "mais ou menos", "amo", "aproximadamente", "asterisco", "grau", "graus",
     "ao quadrado", "ao cubo", "elevado a {}", "{} estrelas", "{} de {} estrelas", "{},5"},
}};

struct SymbolRow {
  char32_t symbol;
  std::array<std::string_view, 5> words;
};

constexpr std::array<SymbolRow, 10> kSymbols = {{
    {U'\u00D7', {"times", "fois", "mal", "por", "vezes"}},
    {U'\u00F7', {"divided by", "divisé par", "geteilt durch", "dividido entre", "dividido por"}},
    {U'\u2264',
     {"less than or equal to", "inférieur ou égal à", "kleiner oder gleich", "menor o igual que",
      "menor ou igual a"}},
    {U'\u2265',
     {"greater than or equal to", "supérieur ou égal à", "größer oder gleich", "mayor o igual que",
      "maior ou igual a"}},
    {U'\u2260', {"is not equal to", "différent de", "ungleich", "distinto de", "diferente de"}},
    {U'\u2248', {"approximately", "environ", "ungefähr", "aproximadamente", "aproximadamente"}},
    {U'\u221A',
     {"square root of", "racine carrée de", "Wurzel aus", "raíz cuadrada de", "raiz quadrada de"}},
    {U'\u221E', {"infinity", "infini", "unendlich", "infinito", "infinito"}},
    {U'\u2030', {"per mille", "pour mille", "Promille", "por mil", "por mil"}},
    {U'\u2211', {"sigma", "sigma", "Sigma", "sigma", "sigma"}},
}};

constexpr std::array<std::string_view, 24> kGreek = {
    "alpha", "beta",  "gamma",  "delta",   "epsilon", "zeta", "eta",     "theta",
    "iota",  "kappa", "lambda", "mu",      "nu",      "xi",   "omicron", "pi",
    "rho",   "sigma", "tau",    "upsilon", "phi",     "chi",  "psi",     "omega"};

// Position (0-based) of a Greek letter in the alphabet, or -1.
int GreekIndex(char32_t c) {
  // Without this exit the shift below would turn U+03A2 into U+03C2, and it would be read as
  // sigma.
  if (c == 0x03A2) return -1;                 // unassigned between capital rho and sigma
  if (c >= 0x0391 && c <= 0x03A9) c += 0x20;  // capitals map like the lower case
  if (c >= 0x03B1 && c <= 0x03C1) return static_cast<int>(c - 0x03B1);
  // Both lower-case forms of sigma share position 17, so the letters after them sit one place
  // lower than their code points suggest: omega, U+03C9, is 5 + 18 = 23.
  if (c == 0x03C2 || c == 0x03C3) return 17;
  if (c >= 0x03C4 && c <= 0x03C9) return static_cast<int>(c - 0x03C4) + 18;
  return -1;
}

}  // namespace

base::Expected<Lang, error::Error> Lang::from_str(std::string_view text) {
  std::u32string chars = unicode::decode_utf8(text);
  size_t b = 0, e = chars.size();
  while (b < e && unicode::is_whitespace(chars[b])) ++b;
  while (e > b && unicode::is_whitespace(chars[e - 1])) --e;
  std::string code =
      unicode::to_lower(unicode::encode_utf8(std::u32string_view(chars).substr(b, e - b)));
  // The position in kCodes becomes the Value, so the table has to keep the order of the enum: " FR
  // " is trimmed and lowered to "fr", found at 1, and gives Fr.
  for (size_t i = 0; i < kCodes.size(); ++i) {
    if (code == kCodes[i]) return Lang(static_cast<Value>(i));
  }
  // Quotes the text as it was passed in, before trimming. "none" is not in kCodes, so passing it
  // here fails as well.
  return base::Unexpected(error::Error(
      error::Error::InvalidInput{"unsupported language code: " + std::string(text) +
                                 "; expected en, fr, de, es, pt, or none to skip normalization"}));
}

std::string_view Lang::code() const { return kCodes[v_]; }

std::optional<std::string_view> Lang::symbol(char32_t c) const {
  for (const SymbolRow& row : kSymbols) {
    if (row.symbol == c) return row.words[v_];
  }
  return std::nullopt;
}

std::optional<std::string> Lang::greek(char32_t c) const {
  int i = GreekIndex(c);
  if (i < 0) return std::nullopt;
  std::string name(kGreek[i]);
  // The arithmetic relies on the names starting with a lower-case ASCII letter: "alpha" becomes
  // "Alpha".
  if (v_ == De) name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

const SymbolWords& Lang::symbol_words() const { return kSymbolWords[v_]; }
const CharWords& Lang::char_words() const { return kCharWords[v_]; }

}  // namespace talvo::preprocess
