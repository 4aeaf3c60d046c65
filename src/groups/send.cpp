#include "groups/send.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "chat/send.hpp"
#include "core/anchors.hpp"
#include "core/group_inbox.hpp"
#include "core/group_session.hpp"
#include "crypto/labels.hpp"
#include "custody/persist.hpp"
#include "groups/group_post.hpp"
#include "groups/group_texts.hpp"

namespace qv::groups {
namespace {

using Sealed = UnpaidPost;

// "{} ({}/{} parça) — {}": `went` of `n` pieces reached the relay before
// `why` stopped the send.
std::string media_cut_short_text(std::size_t went, std::size_t n, std::string_view why) {
  return "medya YARIDA KALDI — karşı taraf bunu göremeyecek (" + std::to_string(went) + "/" +
         std::to_string(n) + " parça) — " + std::string(why);
}

// The session ended (locked, and perhaps another account opened) between
// two pieces of one media send.
struct SessionEnded {};

// Seals `plaintext` on namespace `ns` of the group in slot `index`, stores
// the group's anchor with the advanced counter and saves the session, all
// in one hold of the session (then the group list, the order of the locks).
// With `generation`, only in that session: a media send takes minutes, and
// after a lock and another unlock the slot may hold another account's
// group.
std::expected<Sealed, std::variant<std::string, SessionEnded>> seal_and_save(
    app::AppState& state, std::uint8_t index, std::uint8_t ns, crypto::ByteView plaintext,
    std::optional<std::uint64_t> generation = std::nullopt) {
  auto session = state.session->lock();
  if (generation && (!session->has_value() || state.session_generation->load() != *generation))
    return std::unexpected(SessionEnded{});
  std::optional<core::GroupAnchor> anchor;
  Sealed out;
  {
    // Without a session the list is empty: "grup bulunamadı".
    auto groups = state.group_sessions->lock();
    auto it = std::find_if(groups->begin(), groups->end(),
                           [&](const core::GroupSession& g) { return g.slot_number == index; });
    if (it == groups->end() || !session->has_value())
      return std::unexpected(std::string(kGroupNotFound));
    auto sealed = core::seal_group_message(*it, ns, plaintext, seal_without_work);
    if (!sealed) return std::unexpected(group_send_refusal_text(sealed.error()));
    out.inbox = sealed->inbox;
    out.envelope = sealed->envelope;
    anchor.emplace(core::group_anchor_from_session(*it));
  }
  (void)core::upsert_group_anchor((*session)->account, std::move(*anchor));
  if (auto saved = custody::persist_session(**session); !saved)
    return std::unexpected(saved.error());
  return out;
}

std::string sentence_of(std::variant<std::string, SessionEnded> failure) {
  if (auto* text = std::get_if<std::string>(&failure)) return std::move(*text);
  return std::string(kSessionLocked);
}

}  // namespace

std::expected<nlohmann::json, std::string> group_send(app::AppState& state, const GroupRelay& relay,
                                                      std::uint8_t index, std::string_view text) {
  if (text.empty()) return std::unexpected(std::string(kEmptyText));
  const std::optional<std::string> host = group_relay_host(state, relay.default_relay);
  if (!host) return std::unexpected(std::string(kSaveRelayFirst));

  crypto::SecretBytes payload(text.size() + 1);
  payload.span()[0] = 0;
  std::copy(text.begin(), text.end(), payload.span().begin() + 1);
  auto sealed = seal_and_save(state, index, core::kGroupMessages, payload.view());
  if (!sealed) return std::unexpected(sentence_of(std::move(sealed.error())));

  auto done = pay_and_append(relay, *host, index, *sealed);
  if (!done) return std::unexpected(done.error().description);
  if (!*done) return std::unexpected("grup mesajı gitmedi — " + done->error());
  if (!(*done)->accepted) return std::unexpected(std::string(kGroupTextRefused));
  return nlohmann::json(nullptr);
}

std::expected<nlohmann::json, std::string> group_send_media(app::AppState& state,
                                                            const GroupRelay& relay,
                                                            std::uint8_t index, std::uint8_t mime,
                                                            crypto::ByteView bytes) {
  if (bytes.empty()) return std::unexpected(std::string(kEmptyMedia));
  if (auto ok = chat::check_media_type(mime, bytes); !ok) return std::unexpected(ok.error());
  const std::optional<std::string> host = group_relay_host(state, relay.default_relay);
  if (!host) return std::unexpected(std::string(kSaveRelayFirst));

  // Every piece is sealed in the session the send began in.
  std::uint64_t generation = 0;
  {
    auto session = state.session->lock();
    generation = state.session_generation->load();
  }
  {
    auto groups = state.group_sessions->lock();
    const bool found =
        std::any_of(groups->begin(), groups->end(),
                    [&](const core::GroupSession& g) { return g.slot_number == index; });
    if (!found) return std::unexpected(std::string(kGroupNotFound));
  }
  auto pieces = core::chunk_group_media(mime, bytes);
  if (!pieces) return std::unexpected(group_send_refusal_text(pieces.error()));
  const std::size_t n = pieces->size();

  for (std::size_t i = 0; i < n; ++i) {
    auto sealed = seal_and_save(state, index, core::kGroupMedia, (*pieces)[i].view(), generation);
    if (!sealed && std::holds_alternative<SessionEnded>(sealed.error()))
      return std::unexpected(media_cut_short_text(i, n, kSessionLocked));
    if (!sealed) return std::unexpected(sentence_of(std::move(sealed.error())));
    auto done = pay_and_append(relay, *host, index, *sealed);
    if (!done) return std::unexpected(done.error().description);
    if (!*done) return std::unexpected(media_cut_short_text(i, n, done->error()));
    if (!(*done)->accepted)
      return std::unexpected("relay medya parçasını reddetti (kota ya da PoW) — " +
                             std::to_string(n) + " parçanın tamamı GİTMEDİ (" + std::to_string(i) +
                             " gitti)");
  }
  return nlohmann::json(n);
}

}  // namespace qv::groups
