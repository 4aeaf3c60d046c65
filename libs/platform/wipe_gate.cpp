#include "platform/wipe_gate.hpp"

#include <condition_variable>
#include <mutex>

namespace qv::platform {
namespace {

struct Gate {
  std::mutex m;
  std::condition_variable all_returned;
  int marks = 0;
  int tickets = 0;  // threads holding at least one
};

Gate& gate() {
  static Gate g;
  return g;
}

// How many tickets this thread holds: only the first is counted at the gate.
thread_local int t_held = 0;

}  // namespace

std::expected<WriteTicket, std::string> begin_account_write() {
  if (t_held == 0) {
    Gate& g = gate();
    std::lock_guard l(g.m);
    if (g.marks > 0) return std::unexpected(std::string(kWipeBegunText));
    ++g.tickets;
  }
  ++t_held;
  return WriteTicket();
}

WriteTicket::~WriteTicket() {
  if (!held_) return;
  if (--t_held > 0) return;
  Gate& g = gate();
  std::lock_guard l(g.m);
  if (--g.tickets == 0) g.all_returned.notify_all();
}

WipeMark::WipeMark() {
  Gate& g = gate();
  std::unique_lock l(g.m);
  ++g.marks;
  g.all_returned.wait(l, [&g] { return g.tickets == 0; });
}

WipeMark::~WipeMark() {
  Gate& g = gate();
  std::lock_guard l(g.m);
  --g.marks;
}

}  // namespace qv::platform
