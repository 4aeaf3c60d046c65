#include "chat/accept_invite.hpp"

#include <array>
#include <thread>
#include <utility>

#include "app/application.hpp"
#include "app/event_sink.hpp"
#include "app/events.hpp"
#include "app/notices.hpp"
#include "chat/invite_task.hpp"
#include "chat/pairing_complete.hpp"
#include "chat/pairing_relay.hpp"
#include "core/channel.hpp"
#include "core/onion.hpp"
#include "core/slots.hpp"
#include "crypto/invite.hpp"
#include "crypto/invite_response.hpp"
#include "crypto/pow.hpp"
#include "crypto/sealing.hpp"
#include "custody/account_door.hpp"
#include "custody/persist.hpp"
#include "platform/random.hpp"
#include "relay/default_relay.hpp"
#include "relay/jobs.hpp"

namespace qv::chat {

const AcceptHooks& production_accept_hooks() {
  static const AcceptHooks hooks{
      .solve = [](crypto::ByteView d, crypto::View<32> s,
                  crypto::ByteView p) { return crypto::solve_pow(d, s, p); },
      .timing = relay::detail::production_timing(),
      .unix_now = [] { return custody::unix_now_secs(); },
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      .draw_u16 =
          [] {
            const auto r = platform::random_array<2>();
            return static_cast<std::uint16_t>(r[0] | (r[1] << 8));
          },
      .default_relay = std::string(relay::default_relay_onion()),
      .notice = {},
      .at = {},
      .start_task = {},
  };
  return hooks;
}

bool is_session_locked(const app::AppState& state, std::uint64_t generation) {
  auto session = state.session->lock();
  return !session->has_value() || state.session_generation->load() != generation;
}

namespace detail {

namespace {

// The UTF-8 forms of the White_Space code points above U+007F.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the white space that `text` starts (front) or ends with
// (back), 0 when none.
std::size_t space_at(std::string_view text, bool front) {
  if (text.empty()) return 0;
  if (ascii_space(front ? text.front() : text.back())) return 1;
  const auto matches = [&](std::string_view w) {
    return front ? text.starts_with(w) : text.ends_with(w);
  };
  for (std::string_view w : kWideSpaces)
    if (matches(w)) return w.size();
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) noexcept {
  while (const std::size_t n = space_at(text, true)) text.remove_prefix(n);
  while (const std::size_t n = space_at(text, false)) text.remove_suffix(n);
  return text;
}

}  // namespace detail

namespace {

class AcceptTask {
 public:
  AcceptTask(app::Application& app, AcceptTaskStart start, const AcceptHooks& hooks)
      : app_(app), state_(app.state()), start_(std::move(start)), hooks_(hooks) {}

  void run() {
    // 1. The bundle.
    std::optional<crypto::PrekeyBundle> bundle = fetch_bundle();
    if (!bundle) return;
    point(kPointBundleFound);

    // 2. The answer: fresh keys, the X3DH and the sealed acceptance.
    auto accepted = crypto::answer_prekey_bundle(*bundle, hooks_.unix_now());
    if (!accepted) {
      if (accepted.error() == crypto::InviteError::Expired)
        raise_error(kInviteLinkExpired);
      else
        raise_error(std::string(kInvalidInvitePrefix) +
                    std::string(crypto::invite_error_name(accepted.error())));
      return;
    }

    // 3. Nothing leaves for the relay once this session has ended.
    if (is_session_locked(state_, start_.session_generation)) {
      notice(kLockedBeforeAnswer);
      return;
    }

    // 4. The answer in the first place of the reply window that takes it.
    if (!write_answer(crypto::encode_invite_response(accepted->response))) {
      notice(kAnswerNotPlaced);
      return;
    }

    // 5. Our side of the channel; from here on the inviter may complete the
    //    pairing whatever happens on this side.
    auto channel = establish_paired_channel(accepted->handshake);
    if (!channel) {
      notice(std::string(kPairingRefusedPrefix) + channel.error());
      return;
    }
    point(kPointAnswerWritten);

    // 6. and 7. The contact, the vault.
    std::optional<std::string> reason;
    const std::optional<std::uint8_t> stored = store_contact(*channel, accepted->handshake, reason);
    if (reason) notice(std::string(kContactNotSavedPrefix) + *reason);

    // 8. The open chat, even when the vault could not be written: the
    //    contact is in memory and goes out with the next save.
    if (stored)
      complete_pairing(state_, app_.events(), *stored, std::move(*channel),
                       accepted->handshake.safety_number, kRoleInvitee, start_.session_generation);
  }

 private:
  app::NoticeScope scope() const { return app::NoticeScope::of_session(start_.session_generation); }
  void point(std::string_view name) const {
    if (hooks_.at) hooks_.at(name);
  }
  void notice(std::string_view text) {
    if (hooks_.notice)
      hooks_.notice(app_, std::string(text), scope());
    else
      app::push_notice(app_, std::string(text), scope());
  }
  // A "qv-error" raised directly, not kept for the next unlock, and only
  // while this task's session is the open one.
  void raise_error(std::string_view text) {
    app::raise_in_session(state_, scope(), [&] {
      app_.events().emit(app::event::error, nlohmann::json(std::string(text)));
    });
  }

  std::optional<crypto::PrekeyBundle> fetch_bundle() {
    const crypto::InviteSlot leaf = crypto::invite_bundle_leaf(start_.link_secret.view());
    const auto at = core::invite_write_address(start_.link_secret.view(),
                                               crypto::kInviteBundleBlindIndex, leaf.slot);
    for (unsigned attempts = 0;; ++attempts) {
      if (attempts == kBundleFetchAttempts) {
        raise_error(kInviteNotFound);
        return std::nullopt;
      }
      if (is_session_locked(state_, start_.session_generation)) {
        notice(kLockedWhileFetching);
        return std::nullopt;
      }
      auto fetched =
          relay::detail::get_invite_blob_job(app_.blocking(), hooks_.timing, start_.relay, at)
              .wait();
      if (fetched && *fetched) {
        // An empty slot answers random bytes, which do not open.
        auto opened = crypto::open_replica(leaf.seal_key.view(), leaf.slot, 0, **fetched);
        if (opened) {
          auto bundle = crypto::decode_prekey_bundle(opened->view());
          if (bundle) return std::move(*bundle);
        }
      }
      hooks_.sleep(invite_round_pause(hooks_.draw_u16()));
    }
  }

  bool write_answer(const crypto::Bytes& answer) {
    for (std::uint64_t index = 0; index < kReplyWindow; ++index) {
      const crypto::InviteSlot leaf =
          crypto::invite_response_leaf(start_.link_secret.view(), index);
      auto sealed = crypto::seal_replica(leaf.seal_key.view(), leaf.slot, 0, answer);
      if (!sealed) continue;
      const core::RelayWriteHeader header = core::authorize_relay_write(
          start_.link_secret.view(), index, leaf.slot, *sealed, hooks_.solve);
      auto written = relay::detail::put_invite_reply_job(app_.blocking(), hooks_.timing,
                                                         start_.relay, header, *sealed)
                         .wait();
      if (written && *written) return true;
    }
    return false;
  }

  // Stores the inviter as a new contact under one hold of the session
  // lock; its slot index when stored (`reason` is then set only when the
  // vault could not be written), else none with `reason` set.
  std::optional<std::uint8_t> store_contact(core::Channel& channel,
                                            const crypto::PairingHandshake& handshake,
                                            std::optional<std::string>& reason) {
    auto session = state_.session->lock();
    if (!session->has_value() || state_.session_generation->load() != start_.session_generation) {
      reason = std::string(kStoredWhileLocked);
      return std::nullopt;
    }
    const auto index =
        core::insert_contact((*session)->account.contacts, paired_contact(channel, handshake));
    if (!index) {
      // Another pairing took the last slot meanwhile. The chat open now is
      // someone else's and stays as it is.
      reason = std::string(kListFilledMeanwhile);
      return std::nullopt;
    }
    const auto k = static_cast<std::uint8_t>(*index);
    // A hand-over the sweep left for a contact that used to sit in this
    // slot belongs to another channel.
    state_.deferred_checkpoints->lock()->erase(k);
    if (auto written = custody::persist_session(**session); !written)
      reason = std::move(written.error());
    return k;
  }

  app::Application& app_;
  app::AppState& state_;
  AcceptTaskStart start_;
  const AcceptHooks& hooks_;
};

}  // namespace

void run_accept_task(app::Application& app, AcceptTaskStart start, const AcceptHooks& hooks) {
  AcceptTask(app, std::move(start), hooks).run();
}

std::expected<nlohmann::json, std::string> accept_invite(app::Application& app,
                                                         std::string_view link) {
  return detail::accept_invite(app, link, production_accept_hooks());
}

namespace detail {

std::expected<nlohmann::json, std::string> accept_invite(app::Application& app,
                                                         std::string_view link,
                                                         const AcceptHooks& hooks) {
  app::AppState& state = app.state();
  using Result = std::expected<nlohmann::json, std::string>;
  const auto refuse = [](std::string_view text) {
    return Result(std::unexpected(std::string(text)));
  };

  // 1. Tor first, so a closed account is never what a user without Tor
  //    hears.
  if (!state.tor_cell.lock()->has_value()) return refuse(kStartTorFirst);

  // 2. An open account with room for one more contact. Nothing is
  //    reserved: the slot is taken only when the pairing is complete.
  std::uint64_t generation = 0;
  {
    auto session = state.session->lock();
    if (!session->has_value()) return refuse(kOpenAccountFirst);
    if (!core::has_free_contact_slot((*session)->account.contacts)) return refuse(kContactsFull);
    generation = state.session_generation->load();
  }

  // 3. The relay, chosen as the inviter chose it.
  const auto chosen_relay = pairing_relay(state, hooks.default_relay);
  if (!chosen_relay) return refuse(kSaveRelayFirst);
  const std::string& relay = *chosen_relay;

  // 4. The link, as pasted or scanned.
  auto secret = crypto::parse_invite_link(trim_unicode_space(link));
  if (!secret)
    return refuse(std::string(kBadLinkPrefix) +
                  std::string(crypto::invite_error_name(secret.error())));

  // The page hears that the fetching has begun; the answer follows at once.
  app::emit_log(app.events(), kInviteFetching);
  AcceptTaskStart start{.link_secret = std::move(*secret),
                        .relay = std::move(relay),
                        .session_generation = generation};
  if (hooks.start_task) {
    hooks.start_task(app, std::move(start));
  } else {
    // Detached: nobody waits for the handle; the hooks outlive the task
    // (the production ones live as long as the process).
    (void)app.tasks().spawn([&app, &hooks, start = std::move(start)]() mutable {
      run_accept_task(app, std::move(start), hooks);
      return 0;
    });
  }
  return nlohmann::json(nullptr);
}

}  // namespace detail
}  // namespace qv::chat
