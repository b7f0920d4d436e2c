/*
 * Answers accessibility calls from one process-wide table of nodes, which the sim::ax functions
 * fill and the apple::ax functions read. A read goes from element to node to the answer stored for
 * the attribute, and Give copies that answer out. References are counted per element, apart from
 * the nodes, so a count can exist for an element that has no node. Nothing here locks, so calls
 * from several threads must be serialised by the caller.
 */
#include "apple/sim/accessibility.h"

#include <utility>

namespace apple::ax {
namespace {

// The pointer leads into the map itself: it stays good while nodes are added, but not across
// Reset.
sim::ax::Node* Find(Element element) {
  auto& nodes = sim::ax::Current().nodes;
  auto it = nodes.find(element);
  return it == nodes.end() ? nullptr : &it->second;
}

Element TakeReference(Element node) {
  auto& state = sim::ax::Current();
  ++state.references[node];
  ++state.references_taken;
  return node;
}

// Hands out a copy of `answer`, with a new reference for an element value.
int Give(const sim::ax::Answer& answer, Value* out) {
  *out = Value{};
  // On an error the caller is left with the empty Value set above, and no reference is taken.
  if (answer.error != kErrorSuccess) return answer.error;
  if (answer.value) {
    *out = *answer.value;
    if (out->kind == Value::Kind::kElement) TakeReference(out->element);
  }
  return kErrorSuccess;
}

}  // namespace

bool IsProcessTrusted(bool prompt) {
  auto& state = sim::ax::Current();
  // A prompt counts only while trust is lacking. With prompt_grants set, the same call already
  // returns true.
  if (prompt && !state.trusted) {
    ++state.prompts;
    if (state.prompt_grants) state.trusted = true;
  }
  return state.trusted;
}

Element CreateSystemWide() {
  if (sim::ax::Current().system_wide_fails) return 0;
  return TakeReference(sim::ax::kSystemWide);
}

int SetMessagingTimeout(Element element, float seconds) {
  sim::ax::Node* node = Find(element);
  if (node == nullptr) return kErrorFailure;
  node->timeout = seconds;
  return kErrorSuccess;
}

int CopyAttributeValue(Element element, std::string_view attribute, Value* out) {
  *out = Value{};
  sim::ax::Node* node = Find(element);
  if (node == nullptr) return kErrorFailure;
  // Counted before the attribute is looked up, so reading an unsupported attribute adds to the
  // total too; an unknown element does not.
  ++node->reads;
  auto it = node->attributes.find(attribute);
  if (it == node->attributes.end()) return kErrorAttributeUnsupported;
  return Give(it->second, out);
}

int CopyParameterizedAttributeValue(Element element, std::string_view attribute,
                                    const Value& parameter, Value* out) {
  *out = Value{};
  sim::ax::Node* node = Find(element);
  if (node == nullptr) return kErrorFailure;
  ++node->reads;
  // The parameter is recorded even when the attribute turns out to be unsupported.
  node->parameters.push_back(parameter);
  auto it = node->parameterized.find(attribute);
  if (it == node->parameterized.end()) return kErrorAttributeUnsupported;
  return Give(it->second, out);
}

bool Equal(Element a, Element b) { return a == b; }

// Zero passes through without being counted, so a failed creation can be retained harmlessly.
Element Retain(Element element) { return element == 0 ? 0 : TakeReference(element); }

void Release(Element element) {
  auto& state = sim::ax::Current();
  auto it = state.references.find(element);
  // A count never drops below zero: a release too many goes to releases_of_unknown. Entries stay
  // in the map at zero, hence the second test.
  if (it == state.references.end() || it->second == 0) {
    ++state.releases_of_unknown;
    return;
  }
  --it->second;
  ++state.references_released;
}

}  // namespace apple::ax

namespace apple::sim::ax {

Accessibility& Current() {
  static Accessibility state;
  return state;
}

void Reset() {
  Current() = Accessibility{};
  // Replacing the state also dropped the system-wide node, and calls on that element would fail
  // without it.
  Current().nodes[kSystemWide] = Node{};
}

Element AddElement() {
  auto& nodes = Current().nodes;
  // The map is ordered, so its last key is the highest: after 7 comes 8.
  const Element id = nodes.empty() ? kSystemWide + 1 : nodes.rbegin()->first + 1;
  nodes[id] = Node{};
  return id;
}

void SetAttribute(Element node, std::string_view attribute, Answer answer) {
  // Indexing creates the node if the id is new, and a second answer for the same attribute
  // replaces the first.
  Current().nodes[node].attributes.insert_or_assign(std::string(attribute), std::move(answer));
}

void SetParameterized(Element node, std::string_view attribute, Answer answer) {
  Current().nodes[node].parameterized.insert_or_assign(std::string(attribute), std::move(answer));
}

Answer Is(Value value) { return {apple::ax::kErrorSuccess, std::move(value)}; }

Answer IsElement(Element node) {
  Value value;
  value.kind = Value::Kind::kElement;
  value.element = node;
  return Is(std::move(value));
}

Answer IsNothing() { return {}; }
Answer Fails(int error) { return {error, std::nullopt}; }

int TotalReads() {
  int reads = 0;
  for (const auto& [id, node] : Current().nodes) reads += node.reads;
  return reads;
}

int LiveReferences() {
  int live = 0;
  for (const auto& [id, count] : Current().references) live += count;
  return live;
}

}  // namespace apple::sim::ax
