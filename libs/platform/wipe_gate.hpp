#pragma once
// What keeps the account from coming back while the local wipe destroys it.
//
// Every write of the account's files and folders in this process (the
// atomic writer, the private folders, the data folder) and every creation
// of a wrapping key holds a write ticket for as long as it runs. The wipe
// raises its mark first: from then on no ticket is given (the write is
// refused with kWipeBegunText), and the mark waits for the tickets already
// out, so a write that had begun is whole on the disk, with its key in the
// store, before the wipe looks at the folder. Nothing the wipe destroys can
// be written again behind it, and no key can be made that it does not see.
//
// A thread that holds a ticket gets further ones at once: the steps of one
// write (the folder, the key, the file) belong to the write the wipe is
// already waiting for. The mark never waits for anything but tickets, and
// a ticket never waits for the mark, so neither can stall the other; the
// thread that raises the mark must hold no ticket. Marks nest (a caller
// may keep one over the wipe and what follows it).
//
// Process-wide: it covers every part of the program, whatever state object
// it was handed.

#include <expected>
#include <string>
#include <string_view>

namespace qv::platform {

// The answer of every write asked for while a wipe runs.
inline constexpr std::string_view kWipeBegunText =
    "hesap imha ediliyor — imha sürerken hesabın hiçbir dosyası, klasörü ya da anahtarı "
    "yazılmaz";

// Held for the whole of one write. Move-only.
class WriteTicket {
 public:
  WriteTicket(WriteTicket&& other) noexcept : held_(other.held_) { other.held_ = false; }
  WriteTicket& operator=(WriteTicket&&) = delete;
  WriteTicket(const WriteTicket&) = delete;
  WriteTicket& operator=(const WriteTicket&) = delete;
  ~WriteTicket();

 private:
  friend std::expected<WriteTicket, std::string> begin_account_write();
  WriteTicket() = default;
  bool held_ = true;
};

// A ticket, or kWipeBegunText while a wipe's mark is raised (unless this
// thread already holds one). Never waits.
std::expected<WriteTicket, std::string> begin_account_write();

// The wipe's mark, for its scope: raised at once, then waits until every
// ticket given before it was returned.
class WipeMark {
 public:
  WipeMark();
  ~WipeMark();
  WipeMark(const WipeMark&) = delete;
  WipeMark& operator=(const WipeMark&) = delete;
};

}  // namespace qv::platform
