/*
 * Tests the tokenizer adapter against a small word-level fixture: what opening logs, how failures
 * are reported, how special tokens are treated and whether two threads can share one handle. The
 * logging tests install a `LogCapture`, which replaces the process-wide sink and puts the former
 * one back when it goes out of scope.
 */
#include "tok/tok.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "error.h"
#include "log.h"

namespace talvo::tok {
namespace {

// A WordLevel file whose post-processor would wrap every text in <s>=1 ... </s>=2.
const std::string kFixture = "src/tok/testdata/word_level.tokenizer.json";

// Holds its own copies of the event's strings, so it can be read after the sink has returned.
struct Captured {
  log::Level level;
  std::string target, message, field_name, field_value;
  size_t fields;
};

// Installs a capturing sink for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    // The sink keeps a pointer to this object, so the capture must stay where it was built until
    // its destructor has replaced the sink.
    previous_ = log::set_sink([this](const log::Event& e) {
      std::lock_guard<std::mutex> lock(mu_);
      // Only the first field's name and value are kept; the count lets a test notice extra ones.
      Captured c{e.level, std::string(e.target), std::string(e.message), "", "", e.fields.size()};
      if (!e.fields.empty()) {
        c.field_name = e.fields[0].name;
        c.field_value = e.fields[0].value;
      }
      events_.push_back(std::move(c));
    });
  }
  ~LogCapture() { log::set_sink(std::move(previous_)); }
  // Returns a copy made under the lock, so the caller can read it while the sink goes on
  // recording.
  std::vector<Captured> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  log::Sink previous_;
  std::mutex mu_;
  std::vector<Captured> events_;
};

TEST(Tok, OpenLogsTheLoadWithThePath) {
  LogCapture capture;
  auto tok = Tok::open(kFixture);
  ASSERT_TRUE(tok.has_value()) << tok.error().Display();
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::kInfo);
  EXPECT_EQ(events[0].target, "talvo::tok");
  EXPECT_EQ(events[0].message, "loading Hugging Face tokenizer");
  EXPECT_EQ(events[0].fields, 1u);
  EXPECT_EQ(events[0].field_name, "path");
  EXPECT_EQ(events[0].field_value, kFixture);
}

TEST(Tok, FailuresToOpenNameTheFileAndAreRetried) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("talvo_tok_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Its parent directory is not created until the end of the test, so this path cannot be opened
  // at first.
  const std::string missing = (dir / "missing" / "tokenizer.json").string();
  const std::string broken = (dir / "broken.json").string();
  // The temporary stream closes at the end of the statement, so the text is on file before `open`
  // reads it.
  std::ofstream(broken) << "{\"model\": ";
  const std::string unknown = (dir / "unknown.json").string();
  // This is well-formed JSON, so the failure comes from the model type and not from parsing as in
  // the case above.
  std::ofstream(unknown) << R"({"model": {"type": "Telepathy", "vocab": {}}})";

  for (const std::string& path : {missing, broken, unknown}) {
    LogCapture capture;
    auto tok = Tok::open(path);
    ASSERT_FALSE(tok.has_value()) << path;
    const tensor::Error& e = tok.error();
    // The path is the outer layer and the library's wrapped error the innermost one.
    EXPECT_EQ(e.kind(), tensor::Error::Kind::kWithPath) << path;
    EXPECT_EQ(e.text(), path);
    EXPECT_EQ(e.innermost().kind(), tensor::Error::Kind::kWrapped) << path;
    // Searching backwards from position 0 matches only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(e.Display().rfind(path + ": ", 0), 0u) << e.Display();
    // Reported to users as the tensor variant, keeping the text.
    error::Error converted = error::Error::from(e);
    EXPECT_TRUE(converted.is<error::Error::Tensor>()) << path;
    EXPECT_EQ(converted.to_string(), e.Display());
    EXPECT_EQ(capture.events().size(), 1u);
  }
  // Nothing is cached: the file appearing later opens.
  std::filesystem::create_directories(dir / "missing");
  std::filesystem::copy_file(kFixture, missing);
  EXPECT_TRUE(Tok::open(missing).has_value());
  std::filesystem::remove_all(dir);
}

TEST(Tok, EncodeAddsNoSpecialTokens) {
  auto tok = Tok::open(kFixture);
  ASSERT_TRUE(tok.has_value()) << tok.error().Display();
  struct Case {
    std::string text;
    std::vector<uint32_t> ids;
  };
  // Neither 1 nor 2 turns up in the expected ids, although the fixture's post-processor would add
  // them. Capitals map to the same ids as small letters, and the unlisted word "xyz" gives 0.
  const std::vector<Case> cases = {
      {"Hello world", {3, 4}},
      {"Bonjour le monde .", {5, 6, 7, 13}},
      {"Hallo Welt", {8, 9}},
      {"hola mundo", {10, 11}},
      {"Olá mundo", {12, 11}},
      {"hello xyz", {3, 0}},
      {"", {}},
  };
  for (const Case& c : cases) {
    auto ids = tok->encode(c.text);
    ASSERT_TRUE(ids.has_value()) << c.text << ": " << ids.error().Display();
    EXPECT_EQ(*ids, c.ids) << c.text;
  }
}

TEST(Tok, DecodeLeavesSpecialTokensOut) {
  auto tok = Tok::open(kFixture);
  ASSERT_TRUE(tok.has_value()) << tok.error().Display();
  // The markers 1 and 2 surround the words 3 and 4; only the words come back, in lower case.
  const std::vector<uint32_t> ids = {1, 3, 4, 2};
  auto text = tok->decode(ids);
  ASSERT_TRUE(text.has_value()) << text.error().Display();
  EXPECT_EQ(*text, "hello world");
}

TEST(Tok, DecodeOfAnIdOutsideTheVocabularyIsAWrappedError) {
  auto tok = Tok::open(kFixture);
  ASSERT_TRUE(tok.has_value()) << tok.error().Display();
  // The first id is valid, so the test shows that one bad id fails the whole call.
  const std::vector<uint32_t> ids = {3, 4000000};
  auto text = tok->decode(ids);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind(), tensor::Error::Kind::kWrapped);
  EXPECT_FALSE(text.error().Display().empty());
}

TEST(Tok, ConcurrentCallsThroughOneHandleMatchSerialResults) {
  auto opened = Tok::open(kFixture);
  ASSERT_TRUE(opened.has_value()) << opened.error().Display();
  const std::shared_ptr<const Tokenizer> tok = std::make_shared<Tok>(std::move(*opened));
  const std::vector<std::string> texts = {"hello world hello", "bonjour le monde", "hola mundo .",
                                          "hallo welt olá"};
  std::vector<std::vector<uint32_t>> serial;
  for (const std::string& t : texts) serial.push_back(tok->encode(t).value());

  // Sized before the threads start, and each thread writes only to its own index, so no lock is
  // needed.
  std::vector<std::vector<std::vector<uint32_t>>> got(2);
  std::vector<std::string> decoded(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // The threads are one text apart: in round 3 the first encodes text 3 and the second text
        // (3 + 1) % 4 = 0.
        auto ids = tok->encode(texts[(round + t) % texts.size()]).value();
        // Only the first four rounds are kept for comparison; the later ones just keep both
        // threads calling.
        if (round < static_cast<int>(texts.size())) got[t].push_back(ids);
        decoded[t] = tok->decode(ids).value();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 2; ++t) {
    for (size_t i = 0; i < got[t].size(); ++i) {
      EXPECT_EQ(got[t][i], serial[(i + t) % texts.size()]) << "thread " << t << " round " << i;
    }
  }
}

}  // namespace
}  // namespace talvo::tok
