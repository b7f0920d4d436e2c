/*
 * Tests the container lookup, the JSON response writer and the installed resolver. The lookup
 * reads its base directory from the process environment, so the tests that call it first set the
 * variables through ScopedEnv, which restores them when it leaves scope. Paths are compared as
 * text, so none of the directories has to exist.
 */
#include "quillon.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // Records the current state before changing it; a null value unsets the variable. The old text
  // is copied because setenv may invalidate the pointer from getenv.
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old != nullptr, old ? old : ""});
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // Restoring newest first matters when a name was set twice: the last write is then the value
    // from before the first Set.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) {
        setenv(it->name.c_str(), it->value.c_str(), 1);
      } else {
        unsetenv(it->name.c_str());
      }
    }
  }

 private:
  struct Saved {
    std::string name;
    // Tells a variable that was unset from one that was empty, since both are saved with an empty
    // value.
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

// Takes ownership of the malloc'd result and frees it. Null becomes "<null>", which no resolved
// path can equal because a path starts with '/'.
std::string Resolve(const char* identifier) {
  std::unique_ptr<char, decltype(&std::free)> path(resolve_app_group_container(identifier),
                                                   &std::free);
  return path ? std::string(path.get()) : std::string("<null>");
}

TEST(ResolveAppGroupContainer, ChoosesAnAbsoluteBaseDirectory) {
  struct Case {
    const char* name;
    const char* xdg_data_home;
    const char* home;
    std::string expected;
  };
  // A base counts when it starts with '/'. Trailing slashes are dropped, so "/data/" and "/data"
  // agree and "/" does not produce a double slash.
  const std::vector<Case> cases = {
      {"xdg", "/data", "/home/u", "/data/group-containers/group.a.b"},
      {"xdg with trailing slash", "/data/", "/home/u", "/data/group-containers/group.a.b"},
      {"xdg root", "/", "/home/u", "/group-containers/group.a.b"},
      {"relative xdg is ignored", "data", "/home/u",
       "/home/u/.local/share/group-containers/group.a.b"},
      {"empty xdg is ignored", "", "/home/u", "/home/u/.local/share/group-containers/group.a.b"},
      {"home only", nullptr, "/home/u", "/home/u/.local/share/group-containers/group.a.b"},
      {"no absolute base", "rel", "also-rel", "<null>"},
      {"nothing set", nullptr, nullptr, "<null>"},
  };
  for (const Case& c : cases) {
    // One guard per case puts the environment back before the next case starts.
    ScopedEnv env;
    env.Set("XDG_DATA_HOME", c.xdg_data_home);
    env.Set("HOME", c.home);
    EXPECT_EQ(Resolve("group.a.b"), c.expected) << c.name;
  }
}

TEST(ResolveAppGroupContainer, RefusesIdentifiersThatAreNotOneDirectoryName) {
  ScopedEnv env;
  // With a usable base set, a null result can come only from the identifier.
  env.Set("XDG_DATA_HOME", "/data");
  const std::vector<std::pair<const char*, const char*>> refused = {
      {"null", nullptr},
      {"dot", "."},
      {"dot dot", ".."},
      {"slash", "a/b"},
      {"escape", "../etc"},
      {"newline", "a\nb"},
      {"tab", "a\tb"},
      {"delete", "a\x7f"},
      {"C1 control", "a\xc2\x85"},
      {"invalid UTF-8", "a\xff"},
      {"overlong slash", "a\xc0\xaf"},
      {"surrogate", "\xed\xa0\x80"},
      {"truncated sequence", "caf\xc3"},
  };
  for (const auto& [name, identifier] : refused) {
    EXPECT_EQ(Resolve(identifier), "<null>") << name;
  }
  EXPECT_EQ(Resolve("grüppe.…"), "/data/group-containers/grüppe.…");
  // One and two dots are the special directory entries; three dots are an ordinary name.
  EXPECT_EQ(Resolve("..."), "/data/group-containers/...");
}

// A directory entry's name holds at most NAME_MAX bytes: a longer identifier names no path.
TEST(ResolveAppGroupContainer, RefusesIdentifiersLongerThanAFileName) {
  ScopedEnv env;
  env.Set("XDG_DATA_HOME", "/data");
  std::string euros;
  for (int i = 0; i < 85; ++i) euros += "€";  // 255 bytes
  // The limit counts bytes, not characters: 85 euro signs of 3 bytes make 255 and resolve, while
  // one more "g" makes 256 and is refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string(1, 'g'), true},
      {std::string(254, 'g'), true},
      {std::string(255, 'g'), true},
      {euros, true},
      {std::string(256, 'g'), false},
      {euros + "g", false},
      {euros + "€", false},
      {std::string(4096, 'g'), false},
      {std::string(131071, 'g'), false},
  };
  for (const auto& [identifier, resolves] : cases) {
    EXPECT_EQ(Resolve(identifier.c_str()),
              resolves ? "/data/group-containers/" + identifier : std::string("<null>"))
        << identifier.size() << " bytes";
  }
}

TEST(AppGroupContainerResponse, WritesOneJsonLineWithEscapes) {
  std::ostringstream out;
  ASSERT_TRUE(quillon::writeAppGroupContainerResponse(out, {"/a \"q\" \\ \t\x01\x1f é"}));
  EXPECT_EQ(out.str(), "{\"value\":\"/a \\\"q\\\" \\\\ \\t\\u0001\\u001f é\"}\n");
}

TEST(AppGroupContainerResponse, RefusesAPathThatIsNotUtf8) {
  std::ostringstream out;
  quillon::Status status = quillon::writeAppGroupContainerResponse(out, {"/data/\xff"});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "App Group container path is not valid UTF-8");
  // Validation comes before the first write, so an error leaves no partial line.
  EXPECT_EQ(out.str(), "");
}

TEST(AppGroupContainerResolver, IsTheInstalledPlatformResolver) {
  EXPECT_EQ(quillon::appGroupContainerResolver, &quillon::resolveDarwinAppGroupContainer);
  ScopedEnv env;
  // The resolver reads the environment at each call, so a change made after it was installed still
  // counts.
  env.Set("XDG_DATA_HOME", "/data");
  quillon::PathOrError path = quillon::appGroupContainerResolver("g");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "/data/group-containers/g");
  quillon::PathOrError refused = quillon::appGroupContainerResolver("a/b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "failed to resolve App Group container");
}

}  // namespace
