/*
 * Exercises Tokenizer through its public calls, comparing results with recorded outputs and with
 * small tokenizers written inline. The two golden tests walk a JSON array row by row, load each
 * fixture file the first time a row names it, and compare ids and text with that row. The
 * remaining tests pin down single rules such as error wording, unknown characters, padding and
 * runaway patterns. Loading, encoding and decoding return either a value or an error string, so
 * both outcomes can be checked without exceptions.
 */
#include "hf_tokenizers/tokenizer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

namespace hf_tokenizers {
namespace {

// The build must define HF_TESTDATA_DIR as a string literal. Turning it into a std::string first
// lets + join the parts, which two plain character arrays cannot do.
std::string Testdata(const std::string& name) { return std::string(HF_TESTDATA_DIR) + "/" + name; }

// A file that cannot be opened yields an empty string, not an error. For the golden files
// json::parse then throws on the empty input, so the test still fails.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Puts a space after each id, the last one included, for use in failure messages. An empty list
// gives an empty string.
std::string Show(const std::vector<uint32_t>& ids) {
  std::string s;
  for (uint32_t id : ids) s += std::to_string(id) + " ";
  return s;
}

// Every fixture and text against the output of the native Hugging Face build.
TEST(Tokenizer, MatchesNativeBuildOnEveryFixture) {
  auto goldens = nlohmann::json::parse(ReadFile(Testdata("goldens.json")));
  // The loop below passes trivially on an empty array, so a lower bound on the row count keeps a
  // cut-down golden file from looking like success.
  ASSERT_GT(goldens.size(), 100u);
  // Keyed by fixture name, because many rows can share one file and loading it for each row would
  // be wasteful.
  std::map<std::string, std::unique_ptr<Tokenizer>> tokenizers;
  int failures = 0;
  for (const auto& g : goldens) {
    const std::string file = g["file"];
    const std::string text = g["text"];
    // operator[] inserts a null pointer for a name not seen before, so null means "not loaded
    // yet". Taking a reference makes the assignment below fill the map entry itself.
    auto& tok = tokenizers[file];
    if (!tok) {
      auto loaded = Tokenizer::FromFile(Testdata(file));
      ASSERT_TRUE(loaded) << loaded.error();
      tok = std::move(*loaded);
    }
    const std::string row = file + " | \"" + text + "\"";
    // The flag false asks for the ids of the text alone; the call with true further down must also
    // give what the post-processor adds.
    auto ids = tok->Encode(text, false);
    ASSERT_TRUE(ids) << row << ": " << ids.error();
    auto want = g["ids"].get<std::vector<uint32_t>>();
    // EXPECT lets the loop go on to later rows, so one run lists the differing rows. ASSERT is
    // kept for failed results, which have no value to compare.
    EXPECT_EQ(*ids, want) << row << "\n got  " << Show(*ids) << "\n want " << Show(want);
    auto with_special = tok->Encode(text, true);
    ASSERT_TRUE(with_special) << row << ": " << with_special.error();
    auto want_special = g["ids_with_special"].get<std::vector<uint32_t>>();
    EXPECT_EQ(*with_special, want_special) << row << " (special tokens added)";
    // Decodes the recorded ids, not the ones just computed, so an encoding mismatch does not show
    // up a second time as a decoding mismatch.
    auto decoded = tok->Decode(want, true);
    ASSERT_TRUE(decoded) << row << ": " << decoded.error();
    EXPECT_EQ(*decoded, g["decoded"].get<std::string>()) << row << " (decoded)";
    auto decoded_special = tok->Decode(want_special, false);
    ASSERT_TRUE(decoded_special) << row << ": " << decoded_special.error();
    EXPECT_EQ(*decoded_special, g["decoded_with_special"].get<std::string>())
        << row << " (decoded with special tokens)";
    // The || chain gives a bool, so a row adds at most 1 however many of these comparisons differ.
    // The sum counts rows, not differences.
    failures += *ids != want || *with_special != want_special ||
                *decoded != g["decoded"].get<std::string>();
  }
  EXPECT_EQ(failures, 0);
}

// Arbitrary id sequences (broken bytes, special tokens anywhere) decode as the native build does.
TEST(Tokenizer, DecodesLikeNativeBuild) {
  auto goldens = nlohmann::json::parse(ReadFile(Testdata("decode_goldens.json")));
  ASSERT_GT(goldens.size(), 50u);
  std::map<std::string, std::unique_ptr<Tokenizer>> tokenizers;
  for (const auto& g : goldens) {
    const std::string file = g["file"];
    auto& tok = tokenizers[file];
    if (!tok) {
      auto loaded = Tokenizer::FromFile(Testdata(file));
      ASSERT_TRUE(loaded) << loaded.error();
      tok = std::move(*loaded);
    }
    // Ids at or past this size are refused by Decode, so the size has to agree with the native
    // build before the rows say anything about the ids.
    EXPECT_EQ(tok->VocabSize(), g["vocab_size"].get<size_t>()) << file;
    auto ids = g["ids"].get<std::vector<uint32_t>>();
    // dump() writes the id list as JSON text, which identifies the row in messages because these
    // rows have no source text.
    const std::string row = file + " | " + g["ids"].dump();
    auto skipped = tok->Decode(ids, true);
    ASSERT_TRUE(skipped) << row << ": " << skipped.error();
    EXPECT_EQ(*skipped, g["skipped"].get<std::string>()) << row;
    // Same ids as above with only the flag changed, so a difference between the two results comes
    // from special tokens alone.
    auto kept = tok->Decode(ids, false);
    ASSERT_TRUE(kept) << row << ": " << kept.error();
    EXPECT_EQ(*kept, g["kept"].get<std::string>()) << row << " (special tokens kept)";
  }
}

// The error has to carry the path, so that a caller holding only the message can tell which file
// was wanted.
TEST(Tokenizer, MissingFileIsNamedInTheError) {
  const std::string path = "/nonexistent/dir/tokenizer.json";
  auto loaded = Tokenizer::FromFile(path);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find(path), std::string::npos) << loaded.error();
}

TEST(Tokenizer, EncodeAddsNoSpecialTokensEvenWithAPostProcessor) {
  auto tok = Tokenizer::FromFile(Testdata("unigram.json"));
  ASSERT_TRUE(tok) << tok.error();
  auto plain = (*tok)->Encode("Hello", false);
  auto special = (*tok)->Encode("Hello", true);
  ASSERT_TRUE(plain && special);
  // The post-processor of this fixture adds one id in front and one behind, hence two more than
  // the plain encoding.
  ASSERT_EQ(special->size(), plain->size() + 2);
  EXPECT_EQ(special->front(), 1u);  // <s>
  EXPECT_EQ(special->back(), 2u);   // </s>
  EXPECT_NE(plain->front(), 1u);
  // Empty text is valid input and gives an empty list, not an error.
  EXPECT_TRUE((*tok)->Encode("", false)->empty());
}

TEST(Tokenizer, DecodeLeavesOutSpecialTokens) {
  auto tok = Tokenizer::FromFile(Testdata("bpe_bytelevel.json"));
  ASSERT_TRUE(tok) << tok.error();
  // Special tokens spelled out in the text are recognised even though the flag is false: the flag
  // governs only what the post-processor adds. The first check below shows it, since skipping
  // special tokens removes both markers.
  auto ids = (*tok)->Encode("<|begin|>Hallo Welt<|endoftext|>", false);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*(*tok)->Decode(*ids, true), "Hallo Welt");
  EXPECT_EQ(*(*tok)->Decode(*ids, false), "<|begin|>Hallo Welt<|endoftext|>");
}

TEST(Tokenizer, RefusesIdsOutsideTheVocabulary) {
  auto tok = Tokenizer::FromFile(Testdata("wordlevel.json"));
  ASSERT_TRUE(tok) << tok.error();
  // The middle id equals the vocabulary size, the boundary case that a check written with >
  // instead of >= would let through. Its valid neighbours show that one bad id fails the whole
  // call.
  std::vector<uint32_t> ids = {5, static_cast<uint32_t>((*tok)->VocabSize()), 6};
  auto decoded = (*tok)->Decode(ids, true);
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().find(std::to_string((*tok)->VocabSize())), std::string::npos);
  EXPECT_EQ((*tok)->VocabSize(), 540u);  // 539 words and [MASK]
}

TEST(Tokenizer, RefusesTextThatIsNotUtf8) {
  auto tok = Tokenizer::FromFile(Testdata("unigram.json"));
  ASSERT_TRUE(tok) << tok.error();
  // In turn: a byte that never occurs in UTF-8, a lead byte with nothing after it, an encoded
  // surrogate (U+D800), and a three-byte character cut off after two bytes.
  for (std::string text : {"abc\xff", "\xc3", "\xed\xa0\x80", "a\xe2\x82"}) {
    auto ids = (*tok)->Encode(text, false);
    // The message is evaluated only when the expectation fails, which is when ids holds a value,
    // so the dereference is never reached for an error.
    EXPECT_FALSE(ids) << Show(*ids);
  }
}

// A file the engine cannot read fails with an error that says why, never a crash.
TEST(Tokenizer, RejectsBadFilesWithAClearError) {
  // A valid model without the enclosing braces. Cases wrap it in "{" and "}" and append one bad
  // member, so the error must come from that member and not from the model.
  const std::string wordlevel =
      R"("model": {"type": "WordLevel", "vocab": {"a": 0, "[UNK]": 1}, "unk_token": "[UNK]"})";
  // The expect field is a fragment that must occur somewhere in the error, not the whole message.
  struct Case {
    std::string name, json, expect;
  };
  // Many fragments are the offending name or position, so a general "bad file" message would not
  // pass. The merge "a b" has both parts in the vocabulary but not the result "ab", while "a c"
  // already lacks a part. The id 4294967296 is 2^32, one more than uint32_t can hold. The deep
  // nesting case has balanced brackets, so it must be refused for its depth and not for its
  // syntax.
  std::vector<Case> cases = {
      {"not json", "{\"model\": ", "malformed JSON"},
      {"not an object", "[1, 2]", "not a JSON object"},
      {"no model", "{}", "missing \"model\""},
      {"unknown model", R"({"model": {"type": "WordPiece2", "vocab": {}}})", "WordPiece2"},
      {"unknown normalizer", "{" + wordlevel + R"(, "normalizer": {"type": "Frobnicate"}})",
       "Frobnicate"},
      {"unknown nested normalizer",
       "{" + wordlevel +
           R"(, "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFC"}, {"type": "Mystery"}]}})",
       "normalizer.normalizers[1]: unknown normalizer type \"Mystery\""},
      {"unknown pre-tokenizer", "{" + wordlevel + R"(, "pre_tokenizer": {"type": "Splitter"}})",
       "Splitter"},
      {"unknown decoder", "{" + wordlevel + R"(, "decoder": {"type": "CTC2"}})", "CTC2"},
      {"unknown post-processor", "{" + wordlevel + R"(, "post_processor": {"type": "Wrap"}})",
       "Wrap"},
      {"component without type", "{" + wordlevel + R"(, "decoder": {"kind": "Fuse"}})",
       "decoder: missing \"type\""},
      {"bad regex",
       "{" + wordlevel +
           R"(, "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "(ab"}, "behavior": "Isolated"}})",
       "bad regular expression"},
      {"bad behavior",
       "{" + wordlevel +
           R"(, "pre_tokenizer": {"type": "Split", "pattern": {"String": "a"}, "behavior": "Sideways"}})",
       "Sideways"},
      {"bad base64 charsmap",
       "{" + wordlevel +
           R"(, "normalizer": {"type": "Precompiled", "precompiled_charsmap": "@@@"}})",
       "base64"},
      {"charsmap trie past its end",
       "{" + wordlevel +
           R"(, "normalizer": {"type": "Precompiled", "precompiled_charsmap": "/////wAAAAA="}})",
       "trie size"},
      {"merge of unknown token",
       R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 1}, "merges": ["a c"]}})", "\"c\""},
      {"merge result unknown",
       R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 1}, "merges": ["a b"]}})", "\"ab\""},
      {"malformed merge", R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a"]}})",
       "merge 0"},
      {"dropout out of range",
       R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": [], "dropout": 1.5}})", "dropout"},
      {"unk token not in vocab",
       R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": [], "unk_token": "<unk>"}})",
       "<unk>"},
      {"unk_id outside vocab",
       R"({"model": {"type": "Unigram", "vocab": [["a", -1.0]], "unk_id": 3}})", "unk_id"},
      {"unigram entry", R"({"model": {"type": "Unigram", "vocab": [["a"]]}})", "vocab entry 0"},
      {"negative id", R"({"model": {"type": "WordLevel", "vocab": {"a": -1}, "unk_token": "a"}})",
       "id of \"a\""},
      {"huge id",
       R"({"model": {"type": "WordLevel", "vocab": {"a": 4294967296}, "unk_token": "a"}})",
       "id of \"a\""},
      {"added token without content", "{" + wordlevel + R"(, "added_tokens": [{"id": 2}]})",
       "added_tokens[0]: missing \"content\""},
      {"deep nesting", std::string(10000, '[') + std::string(10000, ']'), "nested deeper"},
      {"endless pre-tokenizer sequence",
       "{" + wordlevel + R"(, "pre_tokenizer": {"type": "Sequence", "pretokenizers": [)" +
           [] {
             // Builds 300 steps, above the limit of 256 that the expected message names. The comma
             // goes before each step except the first, which keeps the array valid JSON.
             std::string steps;
             for (int i = 0; i < 300; ++i)
               steps += std::string(i ? "," : "") + R"({"type": "WhitespaceSplit"})";
             return steps;
           }() +
           "]}}",
       "more than 256 steps"},
      {"replacement of two characters",
       "{" + wordlevel + R"(, "pre_tokenizer": {"type": "Metaspace", "replacement": "ab"}})",
       "one character"},
  };
  // ASSERT ends the test at the first document that loads, because error() has nothing to report
  // for a loaded tokenizer.
  for (const auto& c : cases) {
    auto loaded = Tokenizer::FromJson(c.json);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_NE(loaded.error().find(c.expect), std::string::npos) << c.name << ": " << loaded.error();
  }
}

// Unlike a missing file, this one can be read but is not JSON, so the message must give both the
// file name and the parse failure.
TEST(Tokenizer, ReportsWhereAFileIsBroken) {
  auto loaded = Tokenizer::FromFile(Testdata("corpus.txt"));
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("corpus.txt"), std::string::npos) << loaded.error();
  EXPECT_NE(loaded.error().find("malformed JSON"), std::string::npos) << loaded.error();
}

// A character the vocabulary lacks: unknown without byte fallback, bytes with it.
TEST(Tokenizer, SpellsUnknownCharactersInBytesWithByteFallback) {
  // In a Unigram model the position in the list is the id: <unk> is 0, "a" is 1 and the byte
  // pieces are 2 to 4. Those three bytes spell €, while the bytes of é, C3 A9, have no pieces.
  auto tok = Tokenizer::FromJson(R"({
    "model": {"type": "Unigram", "unk_id": 0, "byte_fallback": true,
              "vocab": [["<unk>", 0.0], ["a", -1.0], ["<0xE2>", 0.0], ["<0x82>", 0.0], ["<0xAC>", 0.0]]},
    "decoder": {"type": "Sequence", "decoders": [{"type": "ByteFallback"}, {"type": "Fuse"}]}})");
  ASSERT_TRUE(tok) << tok.error();
  // The literal is split because a hex escape takes in all hex digits that follow, so "\xac"
  // directly before "a" would be read as one longer escape.
  auto ids = (*tok)->Encode(
      "a\xe2\x82\xac"
      "a\xc3\xa9",
      false);  // a€aé
  ASSERT_TRUE(ids) << ids.error();
  // The € becomes its three byte pieces 2, 3, 4. The é becomes a single 0, one unknown id for the
  // character and not one for each of its two bytes.
  EXPECT_EQ(*ids, (std::vector<uint32_t>{1, 2, 3, 4, 1, 0}));
  EXPECT_EQ(*(*tok)->Decode(*ids, false),
            "a\xe2\x82\xac"
            "a<unk>");
  // Bytes that do not form a character decode to one replacement character each.
  std::vector<uint32_t> broken = {2, 3, 1};
  // Ids 2 and 3 are the first two bytes of €, and the "a" that follows cuts the character short.
  // Each byte turns into U+FFFD, written EF BF BD in UTF-8.
  EXPECT_EQ(*(*tok)->Decode(broken, false),
            "\xef\xbf\xbd\xef\xbf\xbd"
            "a");
}

// Dropout is a training aid: the file loads and every merge applies, every time.
TEST(Tokenizer, EncodesDeterministicallyDespiteBpeDropout) {
  auto tok = Tokenizer::FromJson(R"({"model": {"type": "BPE", "dropout": 0.5,
      "vocab": {"a": 0, "b": 1, "ab": 2, "abab": 3}, "merges": ["a b", "ab ab"]}})");
  ASSERT_TRUE(tok) << tok.error();
  // "ababa" first merges to ab ab a and then to abab a, which is 3, 0. Skipping a merge at random
  // would leave smaller pieces, and twenty rounds make that very likely to show.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(*(*tok)->Encode("ababa", false), (std::vector<uint32_t>{3, 0}));
}

TEST(Tokenizer, PadsAndTruncatesAsTheFileSays) {
  // The pad id 9 lies outside the vocabulary ids 0 to 4, so padding cannot be confused with a word
  // in the results below.
  auto tok = Tokenizer::FromJson(R"({
    "truncation": {"max_length": 3, "direction": "Left", "strategy": "LongestFirst", "stride": 0},
    "padding": {"strategy": {"Fixed": 5}, "direction": "Right", "pad_id": 9, "pad_type_id": 0,
                "pad_token": "[PAD]", "pad_to_multiple_of": null},
    "pre_tokenizer": {"type": "WhitespaceSplit"},
    "model": {"type": "WordLevel", "vocab": {"a": 0, "b": 1, "c": 2, "d": 3, "[UNK]": 4},
              "unk_token": "[UNK]"}})");
  ASSERT_TRUE(tok) << tok.error();
  // Four words give 0 1 2 3. Truncating to three from the left drops the 0, and padding on the
  // right then fills up to five with 9.
  EXPECT_EQ(*(*tok)->Encode("a b c d", false), (std::vector<uint32_t>{1, 2, 3, 9, 9}));
  // Two words are under the limit of three, so nothing is cut. The unknown "x" becomes 4 and three
  // pads follow.
  EXPECT_EQ(*(*tok)->Encode("a x", false), (std::vector<uint32_t>{0, 4, 9, 9, 9}));
}

// A pattern that backtracks without end stops with an error instead of hanging the caller.
TEST(Tokenizer, StopsARunawayRegularExpression) {
  // The pattern is valid, so loading succeeds; the error can only arise while matching.
  auto tok = Tokenizer::FromJson(R"({
    "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "(a+)+$"}, "behavior": "Isolated"},
    "model": {"type": "WordLevel", "vocab": {"[UNK]": 0}, "unk_token": "[UNK]"}})");
  ASSERT_TRUE(tok) << tok.error();
  // The final "b" keeps $ from matching after the run of a's. A backtracking engine may then try
  // each way to divide 40 letters among the repeats, 2^39 of them from the first letter alone.
  auto ids = (*tok)->Encode(std::string(40, 'a') + "b", false);
  ASSERT_FALSE(ids);
  EXPECT_NE(ids.error().find("regular expression"), std::string::npos) << ids.error();
}

}  // namespace
}  // namespace hf_tokenizers
