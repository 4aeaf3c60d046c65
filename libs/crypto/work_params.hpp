#pragma once
// How much memory-hard work this process does for itself: the proof of work
// every relay write carries (solve_pow and solve_pow_until_stopped, which
// every write of the application goes through) and the Argon2id parameters
// new vaults are created with (the account's doors take them as their
// default). Opening a vault always follows the parameters in its header,
// and the proof checks (pow_prefilter_ok, pow_argon2_hash) always stay the
// production rule.
//
// The program always uses the production values. Only the headless test
// host installs cheaper ones, from its command line, before the application
// exists: whole-instance tests then pay for an account and a write what the
// module tests pay, against a test relay that demands the same cheap rule.
// A relay with the production rule refuses writes made under it.

#include "crypto/pow.hpp"
#include "crypto/vault.hpp"

namespace qv::crypto {

struct WorkParams {
  detail::PowParams pow;     // the proof of work of each relay write
  VaultParams vault_create;  // the Argon2id of each new vault
};

inline constexpr WorkParams kProductionWorkParams{detail::kProductionPowParams, kVaultCreateParams};

// The parameters in force: kProductionWorkParams, or those
// replace_work_params_before_start installed. The reference stays valid
// until the process ends.
const WorkParams& work_params() noexcept;

// For the headless test host only. Installs `params` for the whole process.
// False, with nothing changed, when they could not be used: vault
// parameters that break vault_params_valid, proof parameters whose Argon2id
// part breaks the same rule, or more zero bits than a hash has. Must come
// before anything reads work_params(): a write already paid for under one
// rule and the next under another would leave the process split between
// two relays' rules; that is fatal.
bool replace_work_params_before_start(const WorkParams& params);

}  // namespace qv::crypto
