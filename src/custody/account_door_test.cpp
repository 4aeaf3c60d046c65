// The clock the account's doors and the group commands take their Unix
// seconds from, and the vault parameters the doors create with.
#include "custody/account_door.hpp"

#include <gtest/gtest.h>

namespace qv::custody {
namespace {

using namespace std::chrono;

TEST(UnixSecs, WholeSecondsSince1970AndZeroForAClockSetEarlier) {
  const system_clock::time_point epoch{};
  struct Case {
    const char* what;
    system_clock::time_point at;
    std::uint64_t secs;
  };
  const Case cases[] = {
      {"the epoch", epoch, 0},
      {"just under a second after", epoch + milliseconds(999), 0},
      {"one second after", epoch + seconds(1), 1},
      {"a fraction is dropped, not rounded",
       epoch + seconds(1'750'000'000) + nanoseconds(999'999'999), 1'750'000'000},
      {"a nanosecond before 1970", epoch - nanoseconds(1), 0},
      {"a second and a half before 1970", epoch - milliseconds(1500), 0},
      {"a year before 1970", epoch - hours(24 * 365), 0},
      {"the earliest the clock can read", system_clock::time_point::min(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(unix_secs_at(c.at), c.secs);
  }
  // The live clock reads this century.
  EXPECT_GT(unix_now_secs(), 1'600'000'000u);
}

// Nothing installed other work parameters in this process: the doors the
// program uses create vaults with the real Argon2id parameters.
TEST(DoorHooks, CreateWithTheRealVaultParametersByDefault) {
  const crypto::VaultParams params = detail::DoorHooks{}.vault_params;
  EXPECT_EQ(params.m_kib, crypto::kVaultCreateParams.m_kib);
  EXPECT_EQ(params.t, crypto::kVaultCreateParams.t);
  EXPECT_EQ(params.p, crypto::kVaultCreateParams.p);
}

}  // namespace
}  // namespace qv::custody
