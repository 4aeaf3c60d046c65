// Recomputes every known answer in tests/vectors/crypto.json from the code.
//
// The file was produced by an independent implementation of the primitives
// (tests/vectors/make_crypto_vectors.py), so a match shows that our bytes
// are the protocol's bytes, not merely consistent with themselves. Each
// entry is {"fn", "in", "out"}: byte inputs and outputs in hex, integers as
// numbers, texts as strings; argument names are the functions' parameter
// names.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "crypto/aead.hpp"
#include "crypto/argon2.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/safety.hpp"
#include "crypto/sealing.hpp"
#include "crypto/x3dh.hpp"

namespace qv::crypto {
namespace {

using nlohmann::json;

// Reads the named inputs of one entry; a missing or malformed one fails the
// entry rather than silently reading as empty.
class Inputs {
 public:
  explicit Inputs(const json& in) : in_(in) {}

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

 private:
  const json& at(const char* name) const {
    if (!in_.contains(name)) throw std::runtime_error(std::string("missing input: ") + name);
    return in_.at(name);
  }
  const json& in_;
};

template <std::size_t N>
std::optional<Key32> opt_view(const std::optional<Array<N>>& a) {
  if (!a) return std::nullopt;
  return Key32(*a);
}

std::string hex_or_none(const std::optional<Secret<32>>& s) {
  return s ? to_hex(s->view()) : "none";
}

const std::map<std::string, std::function<std::string(const Inputs&)>>& functions() {
  static const std::map<std::string, std::function<std::string(const Inputs&)>> table = {
      {"hkdf_expand",
       [](const Inputs& in) {
         return to_hex(hkdf_expand(in.array<32>("prk"), in.bytes("info"), in.number("length")));
       }},
      {"hkdf_sha256",
       [](const Inputs& in) {
         return to_hex(hkdf_sha256(in.bytes("salt"), in.bytes("ikm"), in.bytes("info"),
                                   in.number("length")));
       }},
      {"aead_seal",
       [](const Inputs& in) {
         return to_hex(aead_seal(in.array<32>("key"), in.array<24>("nonce"),
                                 in.bytes("plaintext"), in.bytes("ad")));
       }},
      {"seal_replica",
       [](const Inputs& in) {
         const auto blob =
             detail::seal_replica_with(in.array<32>("key"), in.array<32>("slot"),
                                       in.number("counter"), in.bytes("data"),
                                       in.array<24>("nonce"), in.bytes("fill"));
         return blob ? to_hex(*blob) : "error";
       }},
      {"small_seal",
       [](const Inputs& in) {
         return to_hex(detail::small_seal_with(in.array<32>("key"), in.bytes("ad"),
                                               in.bytes("plaintext"), in.array<24>("nonce")));
       }},
      {"x3dh_initiate",
       [](const Inputs& in) {
         return hex_or_none(x3dh_initiate(in.array<32>("ik_secret"), in.array<32>("ek_secret"),
                                          in.array<32>("their_ik"), in.array<32>("their_spk"),
                                          opt_view(in.optional_array<32>("their_opk"))));
       }},
      {"x3dh_respond",
       [](const Inputs& in) {
         return hex_or_none(x3dh_respond(in.array<32>("ik_secret"), in.array<32>("spk_secret"),
                                         opt_view(in.optional_array<32>("opk_secret")),
                                         in.array<32>("their_ik"), in.array<32>("their_ek")));
       }},
      {"safety_number",
       [](const Inputs& in) { return safety_number(in.array<64>("a"), in.array<64>("b")); }},
      {"argon2id",
       [](const Inputs& in) {
         Array<32> out{};
         const Argon2Params p{static_cast<std::uint32_t>(in.number("m")),
                              static_cast<std::uint32_t>(in.number("t")),
                              static_cast<std::uint32_t>(in.number("p"))};
         const Bytes password = in.bytes("password"), salt = in.bytes("salt");
         if (!argon2id(password, salt, p, out)) return std::string("error");
         // The reference library must give the same bytes on every path.
         Array<32> ref{};
         if (!detail::argon2id_reference(password, salt, p, ref) || ref != out) {
           return std::string("backends disagree");
         }
         return to_hex(out);
       }},
  };
  return table;
}

TEST(CryptoVectors, EveryEntryRecomputes) {
  std::ifstream file(std::string(QV_SOURCE_DIR) + "/tests/vectors/crypto.json");
  ASSERT_TRUE(file) << "tests/vectors/crypto.json not found";
  const json entries = json::parse(file);
  ASSERT_TRUE(entries.is_array());
  ASSERT_FALSE(entries.empty());

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const json& e = entries[i];
    const std::string fn = e.at("fn").get<std::string>();
    SCOPED_TRACE("entry " + std::to_string(i) + " (" + fn + ")");
    const auto it = functions().find(fn);
    ASSERT_NE(it, functions().end()) << "no function registered for " << fn;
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
}  // namespace qv::crypto
