// Parses arbitrary bytes and reads the result as a small record, so that the parser, the
// position tracking and the typed readers all see hostile input.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "json/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) {
    (void)v.error().Display();
    return 0;
  }
  std::uint64_t n = 0;
  float f = 0;
  std::optional<std::vector<std::string>> list;
  std::map<std::string, double> map;
  static constexpr std::string_view kNames[] = {"tanh", "erf"};
  std::size_t e = 0;
  json::RecordReader r(*v, "struct Fuzz");
  r.Required<std::uint64_t>("n", &n, json::ReadU64)
      .Optional<float>("f", &f, json::ReadF32)
      .Nullable<std::vector<std::string>>(
          "list", &list,
          [](const json::Value& x) { return json::ReadList<std::string>(x, json::ReadString); })
      .Optional<std::map<std::string, double>>(
          "map", &map, [](const json::Value& x) { return json::ReadMap<double>(x, json::ReadF64); })
      .Optional<std::size_t>("e", &e,
                             [](const json::Value& x) { return json::ReadEnum(x, kNames); });
  if (auto res = r.Run(); !res) (void)res.error().Display();
  return 0;
}
