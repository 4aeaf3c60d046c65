#include "groups/control_send.hpp"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "chat/chat_checkpoint.hpp"
#include "chat/chat_texts.hpp"
#include "chat/open_chat.hpp"
#include "core/channel.hpp"
#include "core/slots.hpp"
#include "custody/persist.hpp"
#include "relay/jobs.hpp"

namespace qv::groups {

namespace {

std::unexpected<std::string> fail(std::string_view prefix, std::string_view detail) {
  return std::unexpected(std::string(prefix) + std::string(detail));
}

// The open chat when it is contact `index`'s, else none.
std::optional<chat::ChatTarget> open_chat_of(app::AppState& state, std::uint64_t index) {
  {
    auto active = state.active_chat->lock();
    if (!active->has_value() || **active != index) return std::nullopt;
  }
  auto live = state.live_chat->lock();
  if (!live->has_value() || (*live)->contact_index != index) return std::nullopt;
  return chat::ChatTarget{(*live)->contact_index, (*live)->generation};
}

// The checkpoint road found the chat opened under its feet.
struct NowOpen {};
// The stored checkpoint moved between the restore and the save (the sweep
// saved a miss count): nothing was saved or sent; seal again.
struct Moved {};

// Steps 2 to 4 of the checkpoint road: the record sealed on the closed
// chat's newest state and that state in the vault, all in one hold of the
// live chat's lock.
std::variant<core::RelayRecord, NowOpen, Moved, std::string> seal_on_checkpoint(
    app::AppState& state, crypto::ByteView frame, std::uint64_t index,
    const chat::ChatHooks& hooks) {
  auto live = state.live_chat->lock();
  if (live->has_value() && (*live)->contact_index == index && !state.live_chat->empty_pending())
    return NowOpen{};

  std::optional<core::Channel> channel;
  chat::ClosedChatState from;
  std::uint64_t generation = 0;
  {
    auto session = state.session->lock();
    if (!session->has_value()) return std::string(chat::kAccountClosed);
    generation = state.session_generation->load();
    const core::Contact* contact = core::contact_at((*session)->account.contacts, index);
    if (contact == nullptr) return std::string(chat::kNoContact);
    if (contact->checkpoint.empty()) return std::string(kNoChannelWithContact);
    // The sweep's hand-over when it holds a newer state: a seal on the
    // stored checkpoint behind it would make the next sweep read its
    // records again, and may find no send chain that the hand-over has.
    from = chat::newest_closed_state(state, static_cast<std::uint8_t>(index), *contact);
    channel = core::restore_channel(from.newest.view());
    if (!channel) return std::string(chat::kChannelNotRestored);
  }
  hooks(kPointControlRestored);

  auto sealed = core::channel_send(*channel, frame);
  if (!sealed) {
    return std::string(kControlSealFailedPrefix) + std::string(core::error_name(sealed.error()));
  }
  crypto::SecretBytes advanced = core::encode_channel_checkpoint(*channel);
  hooks(kPointControlSealed);

  auto session = state.session->lock();
  // Another session (the account locked and opened again, perhaps the
  // other account) must never receive this channel.
  if (!session->has_value() || state.session_generation->load() != generation)
    return std::string(chat::kAccountClosed);
  core::Contact* contact = core::contact_at((*session)->account.contacts, index);
  if (contact == nullptr) return std::string(chat::kNoContact);
  if (!chat::take_closed_state(state, static_cast<std::uint8_t>(index), *contact, from,
                               std::move(advanced)))
    return Moved{};
  if (auto written = custody::persist_session(**session); !written)
    return std::string(kVaultNotWrittenPrefix) + written.error();
  return std::move(*sealed);
}

// Steps 5 and 6: the record offered until a relay takes it.
std::expected<void, std::string> offer(app::Application& app, const core::RelayRecord& record,
                                       const std::vector<std::string>& hosts, std::uint64_t index,
                                       const chat::SendSeams& seams) {
  auto header = relay::detail::record_header_job(app.blocking(), seams.solve, record).wait();
  if (!header) return std::unexpected(std::move(header.error().description));
  if (!*header) return std::unexpected(std::move(header->error()));
  const std::string label = "k" + std::to_string(index);
  for (std::uint32_t attempt = 1; attempt <= kControlAttempts; ++attempt) {
    seams.hooks(chat::kPointSendOffer);
    auto done = relay::detail::put_header_job(app.blocking(), seams.timing, hosts, **header,
                                              record.blob, label)
                    .wait();
    if (!done) return std::unexpected(std::move(done.error().description));
    if (!done->accepted.empty()) return {};
    if (!done->failed.empty()) return fail(chat::kNotSentPrefix, done->failed.front().second);
    if (done->rejected.empty()) return fail(chat::kNotSentPrefix, chat::kNoRelayTried);
  }
  return std::unexpected(control_refused_text(kControlAttempts));
}

}  // namespace

std::string control_refused_text(std::uint32_t attempts) {
  return std::to_string(attempts) +
         " ardışık yazım REDDEDİLDİ. Relay doluluk orakülünü kapatmak için tek bir jenerik ret "
         "döndürür, bu yüzden sebebi SÖYLEYEMİYORUZ. Üç ihtimal, olasılık sırasıyla: (1) Bu "
         "adreslere başkası yazmış (gerçek doluluk) — o kişiyle yeniden eşleşmek gerekebilir. (2) "
         "Relay farklı bir tel sürümü ya da PoW modu bekliyor. (3) Relay dolu ya da yazım hızı "
         "tavanında (operatör kotası) — biraz sonra yeniden dene; sürerse relay operatörüne söyle.";
}

std::expected<void, std::string> send_group_control(app::Application& app, crypto::ByteView frame,
                                                    std::uint64_t index) {
  return detail::send_group_control(app, frame, index, chat::production_send_seams());
}

ControlSender production_control_sender(app::Application& app) {
  return [&app](crypto::ByteView frame, std::uint64_t to) {
    return send_group_control(app, frame, to);
  };
}

namespace detail {

std::expected<void, std::string> send_group_control(app::Application& app, crypto::ByteView frame,
                                                    std::uint64_t index,
                                                    const chat::SendSeams& seams) {
  app::AppState& state = app.state();
  // A chat opened or switched between the choice of road and the seal sends
  // again by the road that then fits; three turns are far more than a
  // person clicking can cause.
  std::optional<std::string> last_error;
  for (int turn = 0; turn < 3; ++turn) {
    if (const auto target = open_chat_of(state, index)) {
      auto sent = chat::detail::send_on_open_chat(app, *target, frame, seams);
      if (sent || sent.error() != chat::kChatChanged) return sent;
      last_error = std::move(sent.error());
      continue;
    }
    auto hosts = chat::detail::load_relay_candidates(state, seams.default_relay);
    if (!hosts) return std::unexpected(std::move(hosts.error()));
    auto sealed = seal_on_checkpoint(state, frame, index, seams.hooks);
    if (auto* error = std::get_if<std::string>(&sealed)) return std::unexpected(std::move(*error));
    if (std::holds_alternative<NowOpen>(sealed)) {
      last_error = std::string(chat::kChatChanged);
      continue;
    }
    if (std::holds_alternative<Moved>(sealed)) {
      last_error = std::string(chat::kChannelNotRestored);
      continue;
    }
    return offer(app, std::get<core::RelayRecord>(sealed), *hosts, index, seams);
  }
  return std::unexpected(std::move(*last_error));
}

}  // namespace detail
}  // namespace qv::groups
