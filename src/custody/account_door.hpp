#pragma once
// What the account's front doors (creation, unlock, the wipe limit and the
// orphan reset) share: the one mutex that keeps them from overlapping, and
// the seams through which tests replace the clock, the key stores and the
// vault's Argon2id parameters.
//
// The mutex is held across each door's whole run, Argon2id included. It is
// no cell of the application state: nothing else (no synchronous command
// reading a cell, not the watchdog) ever waits for it. It keeps
//  - two unlocks from reading the same failure count and both writing it
//    plus one (a counted wrong password would be lost);
//  - two creations, or a creation and a wipe, from writing master.bin over
//    each other (a keystore.bin made under a master key that was replaced
//    never opens again);
//  - the wipe limit from being changed between an unlock's read and write
//    of attempts.bin.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "core/account_state.hpp"
#include "crypto/vault.hpp"
#include "crypto/work_params.hpp"
#include "platform/user_protection.hpp"

namespace qv::custody {

// Taken by create_account, unlock_account and set_wipe_limit for their whole
// run; reset_orphan_vault, a synchronous command, only tries it and refuses
// when it is taken.
std::mutex& account_door();

// Unix seconds from the system clock; 0 for a clock before 1970.
std::uint64_t unix_now_secs();
// Whole seconds from 1970-01-01 UTC to `t`, the fraction dropped; 0 for
// any time before 1970 (a clock set wrong must not wrap to a far future).
std::uint64_t unix_secs_at(std::chrono::system_clock::time_point t);

namespace detail {

// The production doors use the system's key stores, the system clock and
// the process's vault parameters (crypto::work_params(): the real Argon2id
// parameters, unless a test host installed cheaper ones before it started).
// Tests pass their own.
struct DoorHooks {
  const platform::KeyStores* key_stores = nullptr;  // the system's when null
  std::function<std::uint64_t()> now;               // unix_now_secs when empty
  crypto::VaultParams vault_params = crypto::work_params().vault_create;
  // Called by a wrong password between reading the count again and writing
  // it plus one (race tests widen that window here).
  std::function<void()> before_count_write;
  // Called by an unlock that opens an account just before it installs the
  // session (race tests meet it there).
  std::function<void()> before_install;
  // Gives the decoy account its contacts at creation, at the clock's time;
  // the decoy stays without contacts when empty.
  std::function<void(core::AccountState& decoy, std::uint64_t now)> fill_decoy;

  std::uint64_t time() const { return now ? now() : unix_now_secs(); }
};

}  // namespace detail
}  // namespace qv::custody
