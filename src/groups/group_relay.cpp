/*
 * Builds the production GroupRelay and picks the host for group traffic. Each call starts a relay
 * job on the application's blocking pool and blocks on wait(), so the calling thread stays held
 * until the job answers or fails. The proof-of-work search is spawned on the same pool, and
 * format_group_tag gives each slot's label.
 */
#include "groups/group_relay.hpp"

#include <utility>

#include "app/application.hpp"
#include "core/onion.hpp"
#include "crypto/pow.hpp"
#include "custody/account_door.hpp"
#include "platform/fatal.hpp"
#include "relay/default_relay.hpp"
#include "relay/jobs.hpp"

namespace qv::groups {

GroupRelay production_group_relay(app::Application& app) {
  // Every lambda captures this raw pointer by value, so the returned set can only be used while
  // the application's pool lives.
  app::BlockingPool* pool = &app.blocking();
  GroupRelay r;
  r.put = [pool](const std::string& host, const core::RelayWriteHeader& header,
                 const crypto::Bytes& blob, const std::string& label) {
    return relay::put_blob_job(*pool, host, header, blob, label).wait();
  };
  r.append = [pool](const std::string& host, const relay::Address& inbox, std::uint64_t pow,
                    const crypto::Bytes& blob, const std::string& label) {
    return relay::append_group_blob_job(*pool, host, inbox, pow, blob, label).wait();
  };
  r.poll = [pool](const std::string& host, const relay::Address& inbox, std::uint64_t cursor,
                  const std::string& label) {
    return relay::group_poll_job(*pool, host, inbox, cursor, label).wait();
  };
  r.batch_get = [pool](const std::string& host, const std::vector<relay::Address>& addresses,
                       const std::string& label) {
    return relay::batch_get_job(*pool, host, addresses, label).wait();
  };
  r.get_each = [pool](const std::string& host, const std::vector<relay::Address>& addresses,
                      const std::string& label) {
    // All jobs are started before any is waited on, so the reads overlap. Waiting in order keeps
    // one entry per address in the given order; for example, three addresses give three entries
    // even when some of them fail.
    std::vector<app::JobHandle<relay::Result<relay::Blob>>> jobs;
    for (const relay::Address& a : addresses)
      jobs.push_back(relay::get_blob_job(*pool, host, a, label));
    std::vector<Waited<RelayResult<relay::Blob>>> out;
    for (auto& j : jobs) out.push_back(j.wait());
    return out;
  };
  r.solve = [pool](crypto::ByteView domain, crypto::View<32> slot, crypto::ByteView payload) {
    // The search runs on another thread, so the domain, slot and payload are copied into owned
    // values that the lambda captures, instead of the caller's views.
    crypto::Bytes d(domain.begin(), domain.end());
    crypto::Array<32> s;
    std::copy(slot.begin(), slot.end(), s.begin());
    crypto::Bytes p(payload.begin(), payload.end());
    auto done =
        pool->spawn([d = std::move(d), s, p = std::move(p)] { return crypto::solve_pow(d, s, p); })
            .wait();
    // The search cannot fail; a pool that is shutting down means the
    // application is ending under this command.
    if (!done) qv::fatal("iş gücü kanıtı hesaplanamadı: " + done.error().description);
    return *done;
  };
  r.now = [] { return custody::unix_now_secs(); };
  r.default_relay = std::string(relay::default_relay_onion());
  return r;
}

std::optional<std::string> group_relay_host(app::AppState& state,
                                            const std::optional<std::string>& default_relay) {
  std::optional<std::string> saved;
  {
    // The saved relay is copied inside this scope, so its lock is released before the default is
    // looked at and before returning.
    auto relay = state.relay_addr->lock();
    saved = *relay;
  }
  if (default_relay) {
    if (auto normalised = core::normalize_onion_address(*default_relay)) return normalised;
  }
  return saved;
}

// For example, slot 7 gives "g7".
std::string format_group_tag(std::uint8_t slot_number) { return "g" + std::to_string(slot_number); }

}  // namespace qv::groups
