#include "crypto/work_params.hpp"

#include <atomic>

#include "platform/fatal.hpp"

namespace qv::crypto {
namespace {

// Written at most once per replacement, all before any reader exists (see
// the header); read only afterwards.
WorkParams& installed_work() {
  static WorkParams params = kProductionWorkParams;
  return params;
}
std::atomic<bool> work_read{false};

bool pow_params_usable(const detail::PowParams& p) noexcept {
  return p.prefilter_bits <= 256 && p.argon2_bits <= 256 && vault_params_valid(p.argon2);
}

}  // namespace

const WorkParams& work_params() noexcept {
  work_read.store(true);
  return installed_work();
}

bool replace_work_params_before_start(const WorkParams& params) {
  if (work_read.load()) fatal("work parameters replaced after they were read");
  if (!pow_params_usable(params.pow) || !vault_params_valid(params.vault_create)) return false;
  installed_work() = params;
  return true;
}

}  // namespace qv::crypto
