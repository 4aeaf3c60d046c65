/*
 * Answers the page's small read commands straight from the shared cells. group_list_at copies what
 * it needs from the session (the administrator's slot and box period) and from pending_publish,
 * each under its own lock and released before the next is taken. Only then does it lock
 * group_sessions and build one object per finished group through group_object. pair_pending_sas
 * likewise copies the waiting answer out of pending_pair and decodes it with no lock held, and
 * only then locks the session to read the invite secrets.
 */
#include "main/inline_commands.hpp"

#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "core/group_session.hpp"
#include "core/slots.hpp"
#include "crypto/invite_response.hpp"

namespace qv::app {

namespace {

using json = nlohmann::json;

// Ceiling for the period arithmetic: a huge box period clamps here instead of wrapping round to a
// small lapse moment.
constexpr std::uint64_t kSaturatedU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kDaySecs = 86400;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // Testing b against max / a before multiplying catches overflow; a = 2^63, b = 2 yields the
  // ceiling rather than 0.
  if (a != 0 && b > kSaturatedU64 / a) return kSaturatedU64;
  return a * b;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // a > max - b is exactly the case where a + b would pass the ceiling.
  return a > kSaturatedU64 - b ? kSaturatedU64 : a + b;
}

// Whole Unix seconds from the wall clock; a clock before 1970 counts as 0.
std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// What group_list needs of the administrator's record: never the record
// itself, which holds keys.
struct AdminPeriod {
  std::uint8_t slot = 0;
  std::uint64_t period = 0;
};

json group_object(const core::GroupSession& g, const std::vector<AdminPeriod>& admin,
                  const std::optional<std::uint8_t>& pending_slot, std::uint64_t now) {
  json admin_days_left = nullptr;
  bool admin_should_refresh = false;
  for (const AdminPeriod& a : admin) {
    if (a.slot != g.slot_number) continue;
    // Worked example: period 10000 lapses at 10000 × 259200 + 604800 = 2592604800; at now =
    // 2592100000 that leaves 504800 s, which is 5 whole days.
    const std::uint64_t lapses =
        saturating_add(saturating_mul(a.period, kBoxPeriodSecs), kBoxLifetimeSecs);
    admin_days_left = (lapses > now ? lapses - now : 0) / kDaySecs;
    // now / kBoxPeriodSecs floors to the current period index, so a record one period behind (9999
    // against 10000) asks for a refresh.
    admin_should_refresh = a.period < now / kBoxPeriodSecs;
    break;
  }

  // The key count decides the length of the names array: it is padded with "" up to that count,
  // and names beyond it are dropped.
  const std::uint64_t members = g.roster ? g.roster->keys.size() : 0;
  json names = json::array();
  for (std::uint64_t i = 0; i < members; ++i)
    names.push_back(i < g.roster->member_names.size() ? g.roster->member_names[i] : std::string());
  // Unlike isAdmin below, which only compares the contact marker, the countdown fields above need
  // the user's own record for this slot.
  const auto mine = core::my_roster_index(g);

  return json{
      {"index", g.slot_number},
      {"adminContact", g.admin_contact},
      {"isAdmin", g.admin_contact == core::kContactRefSelf},
      {"epoch", g.epoch},
      {"members", members},
      {"unlocked", g.group_secret.has_value()},
      {"gaps", core::total_gaps(g)},
      {"adminDaysLeft", std::move(admin_days_left)},
      {"adminShouldRefresh", admin_should_refresh},
      {"name", g.roster ? g.roster->group_name : std::string()},
      {"pendingPublish", pending_slot.has_value() && *pending_slot == g.slot_number},
      {"memberNames", std::move(names)},
      {"myIdx", mine ? json(*mine) : json(nullptr)},
  };
}

}  // namespace

json group_list(AppState& state) { return group_list_at(state, unix_now()); }

json group_list_at(AppState& state, std::uint64_t now) {
  std::vector<AdminPeriod> admin;
  {
    auto session = state.session->lock();
    // A locked session leaves admin empty, so every group gets null days left and no refresh.
    if (*session && (*session)->account.admin_group) {
      const core::AdminGroupRecord& r = *(*session)->account.admin_group;
      admin.push_back({r.slot_number, r.box_period});
    }
  }
  std::optional<std::uint8_t> pending_slot;
  {
    auto pending = state.pending_publish->lock();
    if (*pending) pending_slot = (*pending)->slot_number;
  }
  json out = json::array();
  {
    auto groups = state.group_sessions->lock();
    // A group being founded is listed once its founding has ended: until
    // then it has no secret and its box is still going out.
    for (const core::GroupSession& g : *groups)
      if (!g.founding) out.push_back(group_object(g, admin, pending_slot, now));
  }
  return out;
}

json group_join_reqs(AppState& state) {
  json out = json::array();
  auto requests = state.join_requests->lock();
  for (const JoinRequest& r : *requests) out.push_back(json{{"contact", r.contact_index}});
  return out;
}

std::expected<json, std::string> group_join_req_dismiss(AppState& state, std::uint64_t contact) {
  auto requests = state.join_requests->lock();
  // Returns the number removed; 0 means the contact had no request, which is reported as an error
  // rather than null.
  const auto removed =
      std::erase_if(*requests, [&](const JoinRequest& r) { return r.contact_index == contact; });
  if (removed == 0) return std::unexpected(std::string(kNoJoinRequest));
  return json(nullptr);
}

json group_friend_requests(AppState& state) {
  json out = json::array();
  // Lock order: friend_requests, then group_sessions; released the other
  // way round (the guards end in reverse order).
  auto requests = state.friend_requests->lock();
  auto groups = state.group_sessions->lock();
  for (const FriendRequest& r : *requests) {
    std::string name;
    // Only the first group with the request's slot is consulted; an out-of-range index leaves the
    // name empty.
    for (const core::GroupSession& g : *groups) {
      if (g.slot_number != r.group_slot) continue;
      if (g.roster && r.from_index < g.roster->member_names.size())
        name = g.roster->member_names[r.from_index];
      break;
    }
    out.push_back(json{
        {"groupIndex", r.group_slot}, {"fromIdx", r.from_index}, {"fromName", std::move(name)}});
  }
  return out;
}

json get_relay(AppState& state) {
  auto relay = state.relay_addr->lock();
  return json(relay->value_or(std::string()));
}

json pair_pending_sas(AppState& state) {
  std::uint64_t slot = 0;
  std::vector<std::uint8_t> raw;
  {
    auto pending = state.pending_pair->lock();
    // Slot and bytes are copied so pending_pair is released before decoding and before session is
    // locked; the two are never held together.
    if (!*pending) return nullptr;
    slot = (*pending)->slot_index;
    raw = (*pending)->response;
  }
  const auto response = crypto::decode_invite_response(raw);
  if (!response) return nullptr;

  auto session = state.session->lock();
  // The slot bound guards the contacts index, since the stored slot may name no slot at all.
  if (!*session || slot >= core::kContactSlots) return nullptr;
  const crypto::InviteSecrets* secrets = (*session)->account.contacts[slot].pending_secrets();
  if (secrets == nullptr) return nullptr;
  return json(crypto::pending_response_safety_number(*secrets, *response));
}

}  // namespace qv::app
