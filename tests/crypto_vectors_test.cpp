// Recomputes every known answer in tests/vectors/crypto.json from the code.
//
// The file is produced by an independent implementation of the primitives
// (tests/vectors/make_crypto_vectors.py), so a match shows that our bytes
// are the protocol's bytes, not merely consistent with themselves. Each
// entry is {"fn", "in", "out"}: byte inputs and outputs in hex, integers as
// numbers, texts as strings; argument names are the functions' parameter
// names. The functions are registered per area in tests/vectors/*_vectors.cpp.
#include <gtest/gtest.h>

#include <fstream>

#include "vectors/vector_registry.hpp"

namespace qv::crypto::vectors {
namespace {

TEST(CryptoVectors, EveryEntryRecomputes) {
  std::ifstream file(std::string(QV_SOURCE_DIR) + "/tests/vectors/crypto.json");
  ASSERT_TRUE(file) << "tests/vectors/crypto.json not found";
  const nlohmann::json entries = nlohmann::json::parse(file);
  ASSERT_TRUE(entries.is_array());
  ASSERT_FALSE(entries.empty());

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const nlohmann::json& e = entries[i];
    const std::string fn = e.at("fn").get<std::string>();
    SCOPED_TRACE("entry " + std::to_string(i) + " (" + fn + ")");
    const auto it = vector_functions().find(fn);
    ASSERT_NE(it, vector_functions().end()) << "no function registered for " << fn;
    std::string got;
    try {
      got = it->second(Inputs(e.at("in")));
    } catch (const std::exception& ex) {
      FAIL() << ex.what();
    }
    EXPECT_EQ(got, e.at("out").get<std::string>());
  }
}

}  // namespace
}  // namespace qv::crypto::vectors
