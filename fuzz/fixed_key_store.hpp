#pragma once
// A key store that always holds one fixed wrapping key, so the fuzzers can
// seal and open the per-user files without a keyring.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/user_protection.hpp"

namespace qv::fuzz {

class FixedKeyStore final : public platform::WrappingKeyStore {
 public:
  explicit FixedKeyStore(std::array<std::uint8_t, 32> key) : key_(key) {}

  std::expected<bool, std::string> available() override { return true; }
  std::expected<std::optional<platform::WipingKey>, std::string> find(
      const platform::KeyName&) override {
    return std::optional<platform::WipingKey>(platform::WipingKey(key_));
  }
  std::expected<platform::WipingKey, std::string> create(const platform::KeyName&,
                                                         platform::WipingKey) override {
    return platform::WipingKey(key_);
  }
  std::expected<void, std::string> forget(const platform::KeyName&) override { return {}; }

 private:
  std::array<std::uint8_t, 32> key_;
};

}  // namespace qv::fuzz
