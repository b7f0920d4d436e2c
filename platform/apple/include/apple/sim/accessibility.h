#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apple/accessibility.h"

// The simulated Accessibility interface behind apple_sim: a tree of elements whose attributes
// answer what tests set, trust that a prompt grants or not, and counts of every read and of
// every element reference taken and given back. One process-wide instance; not thread-safe.
namespace apple::sim::ax {

using apple::ax::Element;
using apple::ax::Value;

// What one attribute read gives: an error code and, on success, a value or nothing. An element
// value names a node by its id; each read hands out a new reference to it.
struct Answer {
  int error = apple::ax::kErrorSuccess;
  std::optional<Value> value;
};

struct Node {
  std::map<std::string, Answer, std::less<>> attributes;
  std::map<std::string, Answer, std::less<>> parameterized;
  int reads = 0;                  // attribute and parameterised reads on this node
  float timeout = -1;             // the messaging timeout last set, -1 for none
  std::vector<Value> parameters;  // parameters of the parameterised reads, in order
};

struct Accessibility {
  bool trusted = false;
  bool prompt_grants = false;  // a prompt makes the process trusted
  int prompts = 0;
  bool system_wide_fails = false;
  std::map<Element, Node> nodes;      // the system-wide element is node kSystemWide
  std::map<Element, int> references;  // live references per node
  int references_taken = 0;
  int references_released = 0;
  int releases_of_unknown = 0;  // releases of a reference not held
};

inline constexpr Element kSystemWide = 1;

Accessibility& Current();

// An untrusted process with only the system-wide element, counters at 0.
void Reset();

// A new node (no attributes) and its id.
Element AddElement();

void SetAttribute(Element node, std::string_view attribute, Answer answer);
void SetParameterized(Element node, std::string_view attribute, Answer answer);

// Answers: a value, an element, nothing, or a failure with `error`.
Answer Is(Value value);
Answer IsElement(Element node);
Answer IsNothing();
Answer Fails(int error);

// Attribute and parameterised reads on all nodes together.
int TotalReads();

// References handed out and not yet given back, over all nodes.
int LiveReferences();

}  // namespace apple::sim::ax
