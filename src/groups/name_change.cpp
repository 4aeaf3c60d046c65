#include "groups/name_change.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "chat/received_events.hpp"
#include "core/anchors.hpp"
#include "core/group_control.hpp"
#include "core/group_session.hpp"
#include "crypto/roster.hpp"
#include "crypto/rotation.hpp"
#include "groups/group_texts.hpp"
#include "groups/publish.hpp"
#include "platform/random.hpp"

namespace qv::groups {
namespace {

struct Inputs {
  core::AdminGroupRecord record;
  crypto::Roster roster;
  core::ControlHeader header;
  crypto::Secret<32> account_secret;
  std::uint32_t generation = 0;
  std::uint64_t session = 0;
};

}  // namespace

std::expected<void, std::string> publish_member_name(app::AppState& state, const GroupRelay& relay,
                                                     std::uint8_t slot, std::uint8_t contact,
                                                     std::string_view name) {
  std::optional<Inputs> in;
  {
    auto session = state.session->lock();
    if (!session->has_value()) return std::unexpected(std::string(kOpenAccountFirst));
    const core::AccountState& account = (*session)->account;
    if (!account.admin_group || account.admin_group->slot_number != slot)
      return std::unexpected(std::string(kNotGroupAdmin));
    auto groups = state.group_sessions->lock();
    auto it = std::find_if(groups->begin(), groups->end(),
                           [&](const core::GroupSession& g) { return g.slot_number == slot; });
    if (it == groups->end() || !it->roster)
      return std::unexpected(std::string("roster elde değil — önce grubu eşitle"));
    in.emplace(Inputs{
        core::clone_admin_group_record(*account.admin_group), *it->roster,
        core::ControlHeader{it->control_header.version, it->control_header.control_key.clone()},
        account.account_secret.clone(),
        slot < core::kGroupSlots ? account.group_generations[slot] : 0u,
        state.session_generation->load()});
  }

  // No lock from here until the record is checked again.
  if (in->record.member_wrap_seeds.size() != in->roster.keys.size() ||
      in->record.roster_check != core::roster_check_of(in->roster))
    return std::unexpected(
        std::string("yönetici zincir listesi roster ile uyuşmuyor — güvenlik gereği iş yapılmadı"));
  crypto::Roster next = in->roster;
  next.version = in->roster.version + 1;
  next.prev_digest = crypto::roster_digest(in->roster);
  for (const auto& w : in->record.member_wrap_seeds)
    if (!crypto::onion_rotation_seed(w, next.version))
      return std::unexpected(std::string("üye halkası türetilemedi — üyelik değişimi YAPILMADI"));
  const auto& contacts = in->record.member_contacts;
  auto pos = std::find(contacts.begin(), contacts.end(), contact);
  if (pos == contacts.end()) return std::unexpected(std::string("kişi üye değil"));
  if (!crypto::set_roster_member_name(next, static_cast<std::size_t>(pos - contacts.begin()), name))
    return std::unexpected(std::string("ad geçersiz"));

  core::GroupPlanInput input{};
  if (!platform::try_random_bytes(input.new_secret.span()))
    return std::unexpected(std::string(kRng));
  input.roster = std::move(next);
  for (const auto& w : in->record.member_wrap_seeds)
    input.rotations.emplace_back(w.key(), w.index());
  input.contacts = contacts;
  std::optional<core::GroupPublishPlan> plan;
  {
    const core::ControlKeys keys =
        core::control_keys_for(in->account_secret, slot, in->generation, in->header);
    plan = core::build_group_publish(keys, slot, input, relay.now(), relay.solve);
  }
  if (!plan)
    return std::unexpected(
        std::string("sunucu henüz yeni protokole geçmedi — üyelik değişimi yayımlanamaz"));

  {
    auto session = state.session->lock();
    if (!session->has_value() || state.session_generation->load() != in->session)
      return std::unexpected(std::string(kOpenAccountFirst));
    const auto& now = (*session)->account.admin_group;
    if (!now || now->slot_number != slot || now->roster_check != in->record.roster_check ||
        now->wrap_index != in->record.wrap_index || now->box_period != in->record.box_period)
      return std::unexpected(std::string(kRecordChangedMeanwhile));
  }
  return publish_group_box(state, relay, std::move(*plan));
}

void apply_one_name_change(app::AppState& state, const GroupRelay& relay) {
  struct Taken {
    crypto::Array<32> group_id{};
    std::uint64_t contact = 0;
    std::uint8_t slot = 0;
    std::string name;
  };
  std::optional<Taken> taken;
  {
    auto session = state.session->lock();
    if (!session->has_value()) return;
    const auto& admin = (*session)->account.admin_group;
    auto groups = state.group_sessions->lock();
    auto requests = state.name_change_requests->lock();
    for (const app::NameChangeRequest& r : *requests) {
      auto g = std::find_if(groups->begin(), groups->end(), [&](const core::GroupSession& s) {
        return std::ranges::equal(s.group_id, r.group_id);
      });
      if (g == groups->end() || !admin || admin->slot_number != g->slot_number) continue;
      const std::uint8_t low = static_cast<std::uint8_t>(r.contact_index & 0xFF);
      const auto& contacts = admin->member_contacts;
      if (std::find(contacts.begin(), contacts.end(), low) == contacts.end()) continue;
      taken = Taken{{}, r.contact_index, g->slot_number, r.name};
      std::copy(r.group_id.begin(), r.group_id.end(), taken->group_id.begin());
      break;
    }
  }
  if (!taken) return;
  auto done = publish_member_name(state, relay, taken->slot,
                                  static_cast<std::uint8_t>(taken->contact & 0xFF), taken->name);
  if (!done) return;  // silent: the request stays and the next tick tries again
  auto requests = state.name_change_requests->lock();
  chat::drop_name_change_request(*requests, taken->contact, taken->group_id);
}

}  // namespace qv::groups
