#pragma once
// The remote wipe: what a verified wipe command from the contact the user
// appointed as deputy does on this machine.
//
// The receive loop that opened the command has already checked it (an
// active contact whose deputy role says the user appointed it, and the
// 32-byte secret equal to the one kept for it, compared in constant time);
// it holds no lock when it calls this. The user is not asked: the data is
// destroyed at once, the session ends, and the lines returned are what the
// page is told with "qv-deputy-wiped".

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "custody/wipe.hpp"

namespace qv::app {
class AppState;
}

namespace qv::custody {

// The first line after a wipe that destroyed everything it was meant to.
inline constexpr std::string_view kRemoteWipeDone =
    "Vekil atadığın kişi UZAKTAN İMHA komutu gönderdi ve komut doğrulandı: bu bilgisayardaki "
    "kasan SİLİNDİ. ⚠️ Bu masaüstünde imha KRİPTOGRAFİK DEĞİLDİR — kasanın bir YEDEĞİ varsa "
    "hesap "
    "doğru şifreyle geri gelebilir; sürücü tam disk şifrelemesiyle (ör. LUKS) şifreli değilse "
    "silinen dosyaların kalıntısı sökülen diskten okunabilir.";
// The first line when something survived; the report's lines follow it.
inline constexpr std::string_view kRemoteWipeIncomplete =
    "Vekil atadığın kişi UZAKTAN İMHA komutu gönderdi — imha BAŞLATILDI ama TAMAMLANAMADI. "
    "Aşağıdakini OKU: verin tümüyle gitmiş DEĞİL.";

// How long the wipe waits for a task that holds the open chat before it
// leaves the chat marked to be emptied by that task when it lets go.
inline constexpr std::chrono::seconds kRemoteWipeChatWait{3};

// apply_remote_wipe, in this order:
//  1. lock_session, before anything can wait: the keys, the contacts and
//     the open chat leave memory at once (a chat that a task holds is
//     marked to be emptied by its holder when it lets go);
//  2. wipe_local_data: Tor ended, the data files overwritten and deleted,
//     the folders removed, the wrapping key forgotten (a keyring that takes
//     its time keeps no secret of the session in memory meanwhile);
//  3. the open chat, when a task still held it at step 1, waited for at
//     most kRemoteWipeChatWait and emptied, so the wiped contact's ratchet
//     keys are surely gone before the answer;
//  4. the notice queue emptied: nothing queued for the wiped account may
//     reach a later unlock;
// then answers kRemoteWipeDone when the report lists nothing, otherwise
// kRemoteWipeIncomplete followed by format_wipe_report's lines. It never
// fails as a whole; what could not be destroyed is in the lines.
std::vector<std::string> apply_remote_wipe(app::AppState& state);

namespace detail {

std::vector<std::string> apply_remote_wipe(app::AppState& state, const WipeHooks& hooks,
                                           std::chrono::steady_clock::duration chat_wait);

}  // namespace detail
}  // namespace qv::custody
