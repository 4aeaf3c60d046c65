#pragma once
// The table of functions that tests/vectors/crypto.json names.
//
// Each area registers its functions from a file of its own
// (tests/vectors/<area>_vectors.cpp) with a static VectorFunctions object;
// crypto_vectors_test.cpp recomputes every entry of the file through the
// table. A function computes the entry's "out" from its "in": bytes as
// lower-case hex, texts as they are.
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/bytes.hpp"

namespace qv::crypto::vectors {

// The named inputs of one entry; a missing or malformed one throws, which
// fails the entry instead of silently reading as empty.
class Inputs {
 public:
  explicit Inputs(const nlohmann::json& in) : in_(in) {}

  Bytes bytes(const char* name) const {
    auto b = from_hex(at(name).get<std::string>());
    if (!b) throw std::runtime_error(std::string("not hex: ") + name);
    return *b;
  }
  template <std::size_t N>
  Array<N> array(const char* name) const {
    const Bytes b = bytes(name);
    if (b.size() != N) throw std::runtime_error(std::string("wrong length: ") + name);
    Array<N> a;
    std::copy(b.begin(), b.end(), a.begin());
    return a;
  }
  template <std::size_t N>
  std::optional<Array<N>> optional_array(const char* name) const {
    if (!in_.contains(name)) return std::nullopt;
    return array<N>(name);
  }
  std::uint64_t number(const char* name) const { return at(name).get<std::uint64_t>(); }
  std::string text(const char* name) const { return at(name).get<std::string>(); }
  std::vector<std::string> texts(const char* name) const {
    return at(name).get<std::vector<std::string>>();
  }
  bool has(const char* name) const { return in_.contains(name); }
  // A structured input (a record given field by field), read by the area's
  // own code.
  const nlohmann::json& object(const char* name) const { return at(name); }

 private:
  const nlohmann::json& at(const char* name) const {
    if (!in_.contains(name)) throw std::runtime_error(std::string("missing input: ") + name);
    return in_.at(name);
  }
  const nlohmann::json& in_;
};

using VectorFn = std::function<std::string(const Inputs&)>;

inline std::map<std::string, VectorFn>& vector_functions() {
  static std::map<std::string, VectorFn> table;
  return table;
}

// Registers functions at static initialisation; a name registered twice is
// a mistake in the tests and stops the run.
struct VectorFunctions {
  VectorFunctions(std::initializer_list<std::pair<const std::string, VectorFn>> fns) {
    for (const auto& [name, fn] : fns) {
      if (!vector_functions().emplace(name, fn).second) {
        throw std::logic_error("vector function registered twice: " + name);
      }
    }
  }
};

}  // namespace qv::crypto::vectors
