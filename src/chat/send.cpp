/*
 * Sends one-to-one frames on the open chat. A command first checks its input and passes sas_gate,
 * which pins the chat it looked at as a ChatTarget. send_framed_with then seals and saves under
 * the live chat's lock, builds the proof-of-work header once on the blocking pool, and offers the
 * same record to the relay list up to kPublishAttempts times. Media is split into pieces that each
 * take that path in turn, all under the same target and relay list. Each public function forwards
 * to its detail twin with production_send_seams(), so the solver, timing, default relay and pause
 * hooks can be swapped.
 */
#include "chat/send.hpp"

#include <utility>

#include "app/events.hpp"
#include "app/notices.hpp"
#include "chat/chat_texts.hpp"
#include "chat/open_chat.hpp"
#include "core/channel.hpp"
#include "core/frame.hpp"
#include "core/onion.hpp"
#include "core/slots.hpp"
#include "crypto/pow.hpp"
#include "platform/random.hpp"
#include "relay/default_relay.hpp"
#include "relay/jobs.hpp"

namespace qv::chat {

namespace {

using json = nlohmann::json;

// Returns an unexpected that converts into any std::expected whose error is a string, so every
// step can refuse with a bare text constant.
std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Prefixes kNotSentPrefix, marking a refusal that came after the record was already sealed and
// saved.
std::unexpected<std::string> not_sent(std::string_view why) {
  return std::unexpected(std::string(kNotSentPrefix) + std::string(why));
}

// What sealing and saving under the live chat's lock gave.
struct Sealed {
  // The sealed record, published unchanged on every offer.
  core::RelayRecord record;
  // Used to scope the backup-only notice to this session rather than to whichever session is
  // active when the relays answer.
  std::uint64_t session = 0;  // the session the state was saved in
};

// The target is checked, the frame sealed and the state saved within one hold of the live chat's
// lock. A chat opened again for the same contact carries a new generation, so a target of
// generation 5 meeting a live chat of generation 6 gets kChatChanged with nothing sealed.
std::expected<Sealed, std::string> seal_and_save(app::AppState& state, app::EventSink& events,
                                                 ChatTarget target, crypto::ByteView frame,
                                                 const ChatHooks& hooks) {
  ChatSave save;
  std::optional<core::RelayRecord> record;
  {
    auto live = state.live_chat->lock();
    if (!live->has_value()) return fail(kPairFirst);
    if ((*live)->contact_index != target.index || (*live)->generation != target.generation) {
      return fail(kChatChanged);
    }
    // The seal advances the live channel; if the later save fails, that slot is spent, and the
    // next send seals the slot after it.
    auto sealed = core::channel_send((*live)->channel, frame);
    if (!sealed) {
      if (sealed.error() == core::ChannelError::NoSendChain) return fail(kNoSendChainYet);
      return std::unexpected(std::string(kSealFailedPrefix) +
                             std::string(core::to_string(sealed.error())));
    }
    record = std::move(*sealed);
    // Saving before the lock is released keeps the vault's writes in the same order as the seals,
    // even when two sends race.
    save = save_live_chat(**live, state, hooks);
  }
  // The outcome of the save is reported only after the live chat's lock has been released.
  report_chat_save(state, events, save);
  // Without a stored state and a session number, the record is dropped rather than published.
  if (!save.stored || !save.session) return fail(kSealNotSaved);
  return Sealed{std::move(*record), *save.session};
}

}  // namespace

// The real relay timing, the real proof-of-work solver, the built-in default relay, and hooks that
// are left empty.
SendSeams production_send_seams() {
  return {relay::detail::production_timing(), crypto::solve_pow, relay::default_relay_onion(), {}};
}

// ---------------------------------------------------------------- gate

std::optional<ChatTarget> open_chat_target(app::AppState& state) {
  // The index and generation are copied in one hold of the lock, so they always describe the same
  // chat.
  auto live = state.live_chat->lock();
  if (!live->has_value()) return std::nullopt;
  return ChatTarget{(*live)->contact_index, (*live)->generation};
}

// The live chat's lock is released when open_chat_target returns, before the session lock is
// taken. The chat can therefore change after the gate, which is why the seal checks the target
// again.
std::expected<ChatTarget, std::string> sas_gate(app::AppState& state) {
  const std::optional<ChatTarget> target = open_chat_target(state);
  if (!target) return fail(kNoOpenChat);
  auto session = state.session->lock();
  if (!session->has_value()) return fail(kAccountClosed);
  // contact_at gives null both for an index out of range and for a slot that is not active, such
  // as a pending one.
  const core::Contact* contact = core::contact_at((*session)->account.contacts, target->index);
  if (contact == nullptr) return fail(kNoContact);
  if (!contact->sas_verified) return fail(kSafetyNumberNotCompared);
  return *target;
}

// ---------------------------------------------------------------- pipeline

std::expected<std::vector<std::string>, std::string> detail::load_relay_candidates(
    app::AppState& state, std::optional<std::string_view> default_relay) {
  std::vector<std::string> candidates;
  {
    auto saved = state.relay_addr->lock();
    // The saved relay is read under its own lock, which is released before the list is checked.
    candidates = core::detail::relay_candidates_with(
        default_relay,
        saved->has_value() ? std::optional<std::string_view>(**saved) : std::nullopt);
  }
  if (candidates.empty()) return fail(kPairFirst);
  return candidates;
}

std::expected<void, std::string> detail::send_on_open_chat(app::Application& app, ChatTarget target,
                                                           crypto::ByteView frame,
                                                           const SendSeams& seams) {
  // The list is read again on every call; send_media reads it once and passes it to each piece.
  auto hosts = load_relay_candidates(app.state(), seams.default_relay);
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  return send_framed_with(app, target, frame, *hosts, seams);
}

std::expected<void, std::string> detail::send_framed_with(app::Application& app, ChatTarget target,
                                                          crypto::ByteView frame,
                                                          std::span<const std::string> hosts,
                                                          const SendSeams& seams) {
  // The list as it was when the send started; a relay saved meanwhile
  // counts from the next send on.
  const std::vector<std::string> candidates(hosts.begin(), hosts.end());

  // Every refusal from this step comes before anything reaches the network.
  auto sealed = seal_and_save(app.state(), app.events(), target, frame, seams.hooks);
  if (!sealed) return std::unexpected(std::move(sealed.error()));

  // The record's own contact labels its streams: the chat open now may be
  // someone else's, and their traffic must not share a circuit with this.
  const std::string label = "k" + std::to_string(target.index);

  // The outer expected is the blocking pool's own failure, and the inner one is the header
  // builder's refusal. Both abort the send before any offer is made.
  auto header =
      relay::detail::record_header_job(app.blocking(), seams.solve, sealed->record).wait();
  if (!header) return std::unexpected(std::move(header.error().description));
  if (!*header) return std::unexpected(std::move(header->error()));

  // Only a round in which every reachable relay refused leads to another round, and each round
  // sends the same header and blob.
  for (std::uint32_t attempt = 1; attempt <= kPublishAttempts; ++attempt) {
    seams.hooks(kPointSendOffer);
    auto done = relay::detail::put_header_job(app.blocking(), seams.timing, candidates, **header,
                                              sealed->record.blob, label)
                    .wait();
    if (!done) return std::unexpected(std::move(done.error().description));
    const relay::RelayPutReport& report = *done;
    if (!report.accepted.empty()) {
      // The accepted entries are copied into the uint64 vector that default_relay_selected_with
      // takes.
      const std::vector<std::uint64_t> accepted(report.accepted.begin(), report.accepted.end());
      if (!core::detail::default_relay_selected_with(seams.default_relay, accepted, candidates)) {
        // An acceptance by the saved relay alone still counts as a sent message, but the warning
        // is raised.
        app::raise_in_session(app.state(), app::NoticeScope::of_session(sealed->session), [&] {
          app.events().emit(app::event::error, std::string(kBackupOnly));
        });
      }
      return {};
    }
    // An unreachable relay ends the send at once, with no retry. For example, one relay refusing
    // and the other unreachable gives the unreachable one's error after a single offer.
    if (!report.failed.empty()) return not_sent(report.failed.front().second);
    // A report with nothing accepted, failed or rejected means no relay was tried at all.
    if (report.rejected.empty()) return not_sent(kNoRelayTried);
  }
  return not_sent(core::rejected_writes_notice(kPublishAttempts));
}

// ---------------------------------------------------------------- commands

std::expected<nlohmann::json, std::string> detail::send_message(app::Application& app,
                                                                std::string_view text,
                                                                const SendSeams& seams) {
  // An empty text is refused before the gate, so it gives kEmptyText even when no chat is open.
  if (text.empty()) return fail(kEmptyText);
  auto target = sas_gate(app.state());
  if (!target) return std::unexpected(std::move(target.error()));
  // The hook runs after the gate and before the seal, so a chat switched or locked at this point
  // is caught by the target check.
  seams.hooks(kPointSendGated);
  const crypto::SecretBytes frame = core::text_frame(text);
  auto sent = send_on_open_chat(app, *target, frame.view(), seams);
  if (!sent) return std::unexpected(std::move(sent.error()));
  // JSON null on success.
  return json(nullptr);
}

std::expected<nlohmann::json, std::string> detail::send_media(app::Application& app,
                                                              std::uint8_t kind,
                                                              crypto::ByteView bytes,
                                                              const SendSeams& seams) {
  // The checks run in a fixed order: empty input, gate, type, random id, chunking and relay list.
  // Every one of them happens before the first piece is sealed.
  if (bytes.empty()) return fail(kEmptyMedia);
  auto target = sas_gate(app.state());
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto ok = check_media_type(kind, bytes); !ok) return std::unexpected(std::move(ok.error()));

  // A single random id goes into every piece of this file.
  crypto::Array<16> media_id{};
  if (!platform::try_random_bytes(media_id)) return fail(kRandomFailed);
  auto pieces = core::chunk_media_direct(media_id, kind, bytes);
  if (!pieces) {
    return std::unexpected(std::string(kMediaRefusedPrefix) +
                           std::string(core::to_string(pieces.error())));
  }
  auto hosts = load_relay_candidates(app.state(), seams.default_relay);
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  seams.hooks(kPointSendGated);

  const std::size_t count = pieces->size();
  // k counts the pieces already published. A 3975-byte JPEG makes 2 pieces; if the second fails,
  // the answer says "(1/2 parça gitti)".
  for (std::size_t k = 0; k < count; ++k) {
    const crypto::SecretBytes frame = core::media_frame((*pieces)[k].view());
    auto sent = send_framed_with(app, *target, frame.view(), *hosts, seams);
    if (!sent) {
      const std::string& error = sent.error();
      // The piece's error contains kPairFirst when the live chat was emptied, as a session lock
      // does. That case selects the lock wording.
      const std::string_view opening =
          error.find(kPairFirst) != std::string::npos ? kMediaCutByLock : kMediaCut;
      return std::unexpected(std::string(opening) + " (" + std::to_string(k) + "/" +
                             std::to_string(count) + " parça gitti) — " + error);
    }
    // Runs once per published piece, before the next piece is sealed.
    seams.hooks(kPointSendPublished);
  }
  // On success, the answer is the number of pieces sent.
  return json(count);
}

std::expected<void, std::string> check_media_type(std::uint8_t kind, crypto::ByteView bytes) {
  switch (kind) {
    case core::kMediaPhoto:
      // At least three bytes must start with FF D8 FF. For example, FF D8 E0 00 is refused with
      // kNotJpeg.
      if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return {};
      return fail(kNotJpeg);
    case core::kMediaAudio:
      if (core::sniff_audio_mime(bytes)) return {};
      return fail(kNotAudio);
    default:
      // Any kind other than photo or audio is refused, with the kind written in decimal, such as
      // 3.
      return std::unexpected(std::string(kUnknownMediaPrefix) + std::to_string(kind));
  }
}

// Reports the size and kind constants under fixed JSON keys.
nlohmann::json media_limits() {
  return {{"maxBytes", core::kMaxMediaSize},
          {"mimeJpeg", core::kMediaPhoto},
          {"mimeAudio", core::kMediaAudio},
          {"chunkData", core::kDirectMediaPieceSize},
          {"grpChunkData", core::kGroupMediaPieceSize}};
}

// Each wrapper from here on calls its detail version with the production seams, and these are
// built again on every call.
std::expected<std::vector<std::string>, std::string> load_relay_candidates(app::AppState& state) {
  return detail::load_relay_candidates(state, relay::default_relay_onion());
}

std::expected<void, std::string> send_on_open_chat(app::Application& app, ChatTarget target,
                                                   crypto::ByteView frame) {
  return detail::send_on_open_chat(app, target, frame, production_send_seams());
}

std::expected<void, std::string> send_framed_with(app::Application& app, ChatTarget target,
                                                  crypto::ByteView frame,
                                                  std::span<const std::string> hosts) {
  return detail::send_framed_with(app, target, frame, hosts, production_send_seams());
}

std::expected<nlohmann::json, std::string> send_message(app::Application& app,
                                                        std::string_view text) {
  return detail::send_message(app, text, production_send_seams());
}

std::expected<nlohmann::json, std::string> send_media(app::Application& app, std::uint8_t kind,
                                                      crypto::ByteView bytes) {
  return detail::send_media(app, kind, bytes, production_send_seams());
}

}  // namespace qv::chat
