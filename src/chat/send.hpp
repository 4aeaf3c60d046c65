#pragma once
// Sending on the open chat: the one path every one-to-one frame takes, the
// text and media commands, and the safety-number gate in front of them.
//
// A send names its recipient. The gate (or, for frames that pass no gate,
// open_chat_target) answers the open chat it looked at: its contact index
// and the live chat's generation. The pipeline seals only when the live
// chat is still that one; a chat switched, closed and reopened, or emptied
// by a session lock meanwhile refuses the frame, so nothing the user wrote
// to one person is ever sealed for another.
//
// Seal, save, publish, always in this order: the frame is sealed on the
// live channel and the advanced state is written to the vault in the same
// hold of the live chat's lock (so saves land in the order of their seals);
// only then does the record leave. A record whose state did not reach the
// vault is dropped unpublished: after a crash the vault's older state would
// seal a second message with the same key.
//
// The record's proof of work is computed once on the blocking pool; when
// every relay refused it, the very same record and header are offered
// again, at most 8 times in all.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/application.hpp"
#include "chat/chat_checkpoint.hpp"
#include "core/wire.hpp"
#include "crypto/bytes.hpp"
#include "relay/connection.hpp"

namespace qv::chat {

// ---------------------------------------------------------------- texts

inline constexpr std::string_view kPairFirst = "önce eşleş";
inline constexpr std::string_view kNoSendChainYet =
    "kanal henüz hazır değil — davetçiysen karşı taraf ilk mesajı yollamalı";
inline constexpr std::string_view kSealFailedPrefix = "mühürleme hatası: ";
inline constexpr std::string_view kSealNotSaved =
    "mühür diske yazılamadı — mesaj GÖNDERİLMEDİ (yayımlansaydı çökme sonrası aynı anahtar ikinci "
    "kez kullanılabilirdi)";
// The chat the send was meant for is no longer the open one.
inline constexpr std::string_view kChatChanged =
    "açık sohbet değişti — GÖNDERİLMEDİ (gönderim başlarken açık olan sohbet kapandı ya da yerine "
    "başka bir sohbet açıldı)";
inline constexpr std::string_view kNotSentPrefix = "gönderilemedi — ";
inline constexpr std::string_view kNoRelayTried = "hiçbir relay adresine ulaşılamadı";
inline constexpr std::string_view kBackupOnly =
    "⚠ Mesaj yalnız YEDEK adrese yazılabildi (varsayılan relay kabul etmedi) —                     "
    " "
    "karşı taraf bunu göremeyebilir. Bağlantı düzelince tekrar gönder.";
// How many times one record is offered when every relay refuses it.
inline constexpr std::uint32_t kPublishAttempts = 8;

inline constexpr std::string_view kNoOpenChat = "açık sohbet yok";
inline constexpr std::string_view kSafetyNumberNotCompared =
    "Bu kişinin GÜVENLİK NUMARASI karşılaştırılmadı — gönderim durduruldu. Numara yalnız eşleşme "
    "anında gösterilebilir ve sonradan hesaplanamaz, bu yüzden bu kişiyi SİLİP yeniden eşleşmen ve "
    "numarayı o anda karşı tarafla (sesli/yüz yüze) karşılaştırman gerekiyor. Karşılaştırmadan "
    "yazışmak, aradaki bağlantıda bir saldırgan varsa mesajlarının okunduğunu fark etmemek "
    "demektir.";

inline constexpr std::string_view kEmptyText = "boş mesaj";
inline constexpr std::string_view kEmptyMedia = "boş medya";
inline constexpr std::string_view kRandomFailed = "RNG";
inline constexpr std::string_view kMediaRefusedPrefix = "medya reddedildi: ";
inline constexpr std::string_view kNotJpeg =
    "bu dosya JPEG değil — arayüz fotoğrafı yeniden kodlamalıydı";
inline constexpr std::string_view kNotAudio =
    "bu dosya tanınan bir ses biçimi değil (m4a/aac/ogg/flac/wav/mp3/amr)                          "
    "— "
    "karşı tarafta çalmazdı, GÖNDERİLMEDİ";
inline constexpr std::string_view kUnknownMediaPrefix = "bilinmeyen medya türü: ";
// The opening of a media send that stopped part-way: when the chat was
// closed or the session locked (the failed chunk's error holds kPairFirst), and
// otherwise.
inline constexpr std::string_view kMediaCutByLock =
    "medya YARIDA KALDI — oturum gönderim sürerken KİLİTLENDİ (pencereyi küçültmek anında          "
    "kilitler; odak kilidi açıksa başka pencerede uzun kalmak da kilitler, süre Ayarlar'da). Karşı "
    "taraf bunu göremeyecek; kilidi açıp          baştan gönder";
inline constexpr std::string_view kMediaCut = "medya YARIDA KALDI — karşı taraf bunu göremeyecek";

// ---------------------------------------------------------------- types

// The open chat a send is for: its contact index and the live chat's
// generation when it was looked at.
struct ChatTarget {
  std::uint8_t index = 0;
  std::uint64_t generation = 0;
  bool operator==(const ChatTarget&) const = default;
};

// Pause points of a send (ChatHooks): after the gate passed, before the
// seal; after a frame was published (once per media piece); before each
// offer of a record to the relays.
inline constexpr std::string_view kPointSendGated = "send.gated";
inline constexpr std::string_view kPointSendPublished = "send.published";
inline constexpr std::string_view kPointSendOffer = "send.offer";

// What a send is run with; production_send_seams() holds the real ones.
struct SendSeams {
  relay::detail::RelayTiming timing;
  core::PowSolver solve;
  // The built-in default relay (tests point it at a test relay or take it
  // away).
  std::optional<std::string_view> default_relay;
  ChatHooks hooks;
};
SendSeams production_send_seams();

// ---------------------------------------------------------------- gate

// The open chat as the live chat holds it now (waiting for its lock), or
// none when no chat is open. For frames that pass no gate.
std::optional<ChatTarget> open_chat_target(app::AppState& state);

// sas_gate, in this order:
//  1. no open chat (live chat empty): kNoOpenChat;
//  2. no session: kAccountClosed;
//  3. the chat's index above 23 or its slot not active: kNoContact;
//  4. the contact's safety number not marked as compared:
//     kSafetyNumberNotCompared;
// otherwise the chat it looked at. The index and generation are read
// together under the live chat's lock, then the session is read under its
// own; never both at once. Changes nothing.
std::expected<ChatTarget, std::string> sas_gate(app::AppState& state);

// ---------------------------------------------------------------- pipeline

// The relay list: the default relay when it is a valid address, then the
// saved relay when there is one, it is valid and it differs. kPairFirst
// when the list is empty.
std::expected<std::vector<std::string>, std::string> load_relay_candidates(app::AppState& state);

// load_relay_candidates, then send_framed_with.
std::expected<void, std::string> send_on_open_chat(app::Application& app, ChatTarget target,
                                                   crypto::ByteView frame);

// Seals `frame` on the chat `target` names, saves, publishes to `hosts`:
//  1. waits for the live chat's lock; empty: kPairFirst; another contact's
//     chat or another generation: kChatChanged (nothing sealed);
//  2. channel_send: NoSendChain gives kNoSendChainYet (the channel as it
//     was), another error kSealFailedPrefix and its display form;
//  3. save_live_chat in the same hold; not stored (no session, no such
//     contact, a failed vault write): kSealNotSaved, nothing published (a
//     failed write also raises the checkpoint's own warning);
//  4. the write header on the blocking pool, once: its error unchanged
//     (kNoWriteAuthorisation);
//  5. offers (at most kPublishAttempts), the streams labelled "k" and the
//     target's index: any acceptance succeeds, with the kBackupOnly
//     "qv-error" when the default relay is not among those that accepted;
//     else an unreachable relay fails with kNotSentPrefix and the first
//     such relay's error; else an empty report fails with kNotSentPrefix
//     and kNoRelayTried; else (every relay refused) the next offer, and
//     after the last one kNotSentPrefix and the refusal notice for 8.
// A failed blocking job answers the pool's description of its failure.
// The record is never kept: a later send seals a new one in the next slot.
std::expected<void, std::string> send_framed_with(app::Application& app, ChatTarget target,
                                                  crypto::ByteView frame,
                                                  std::span<const std::string> hosts);

// ---------------------------------------------------------------- commands

// send_message: kEmptyText for zero bytes; sas_gate; the text frame
// (tag 0 and the bytes unchanged) through send_on_open_chat. Null, or the
// first refusal's text.
std::expected<nlohmann::json, std::string> send_message(app::Application& app,
                                                        std::string_view text);

// send_media, in this order: kEmptyMedia; sas_gate; check_media_type; a
// random 16-byte media id (kRandomFailed when the generator fails);
// chunk_media_direct (kMediaRefusedPrefix and "TooLarge"); the relay list
// once; then each piece through send_framed_with for the gate's chat, the
// next sealed only after the previous one was published. A piece that
// fails stops the send: "{kMediaCutByLock or kMediaCut} ({sent}/{count}
// parça gitti) — {error}". The number of pieces on success.
std::expected<nlohmann::json, std::string> send_media(app::Application& app, std::uint8_t kind,
                                                      crypto::ByteView bytes);

// Whether `bytes` may go out as media of kind `kind`: 1 needs the JPEG
// start FF D8 FF, 2 an audio format sniff_audio_mime knows; any other
// kind is kUnknownMediaPrefix and the kind in decimal.
std::expected<void, std::string> check_media_type(std::uint8_t kind, crypto::ByteView bytes);

// {maxBytes, mimeJpeg, mimeAudio, chunkData, grpChunkData}.
nlohmann::json media_limits();

namespace detail {

std::expected<std::vector<std::string>, std::string> load_relay_candidates(
    app::AppState& state, std::optional<std::string_view> default_relay);
std::expected<void, std::string> send_on_open_chat(app::Application& app, ChatTarget target,
                                                   crypto::ByteView frame, const SendSeams& seams);
std::expected<void, std::string> send_framed_with(app::Application& app, ChatTarget target,
                                                  crypto::ByteView frame,
                                                  std::span<const std::string> hosts,
                                                  const SendSeams& seams);
std::expected<nlohmann::json, std::string> send_message(app::Application& app,
                                                        std::string_view text,
                                                        const SendSeams& seams);
std::expected<nlohmann::json, std::string> send_media(app::Application& app, std::uint8_t kind,
                                                      crypto::ByteView bytes,
                                                      const SendSeams& seams);

}  // namespace detail
}  // namespace qv::chat
