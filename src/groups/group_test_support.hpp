#pragma once
// Shared by the group tests: an in-memory relay behind the group layer's
// relay calls, an open session with a vault on disk (the chat tests'
// fixture), and groups built through the real publish and apply paths
// (tests/fixtures/group_world.hpp) with a cheap proof of work.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chat/chat_test_support.hpp"
#include "core/anchors.hpp"
#include "core/group_inbox.hpp"
#include "core/group_session.hpp"
#include "crypto/address.hpp"
#include "crypto/groupkeys.hpp"
#include "groups/accept_admission.hpp"
#include "groups/group_relay.hpp"
#include "tests/fixtures/group_world.hpp"

namespace qv::groups::testing {

using qv::testing::cheap_solve;
using qv::testing::GroupWorld;

inline constexpr std::string_view kSavedRelay =
    "7tazcdovcukjulyzbg4upqsqtunpmf7rhbkx25lv7htlens6wap4p6id.onion";

// A relay mailbox in memory: authorised writes kept by their effective
// slot, group inboxes as lists numbered from 1. Writes can be refused or
// failed by their position (counted from 0 over the relay's life), and a
// fetch can be failed.
class FakeGroupRelay {
 public:
  struct Put {
    std::string host;
    std::string label;
    crypto::Array<32> address{};
  };
  struct Poll {
    std::string label;
    crypto::Array<32> inbox{};
    std::uint64_t cursor = 0;
  };

  std::set<std::size_t> refuse_puts;
  std::map<std::size_t, std::string> fail_puts;
  std::optional<std::string> poll_error;
  bool poll_job_fails = false;
  bool batch_fails = false;

  GroupRelay hooks(std::uint64_t now) {
    GroupRelay r;
    r.put = [this](const std::string& host, const core::RelayWriteHeader& h,
                   const crypto::Bytes& blob,
                   const std::string& label) -> Waited<RelayResult<bool>> {
      std::lock_guard l(m_);
      const std::size_t i = put_log_.size();
      const crypto::Array<32> at = crypto::effective_slot(h.slot, h.write_key);
      put_log_.push_back({host, label, at});
      if (auto f = fail_puts.find(i); f != fail_puts.end())
        return RelayResult<bool>(std::unexpected(f->second));
      if (refuse_puts.contains(i)) return false;
      crypto::Array<4096> b{};
      std::copy(blob.begin(), blob.end(), b.begin());
      slots_[at] = b;
      return true;
    };
    r.append = [this](const std::string&, const relay::Address& inbox, std::uint64_t,
                      const crypto::Bytes& blob,
                      const std::string&) -> Waited<RelayResult<relay::AppendResult>> {
      std::lock_guard l(m_);
      add_locked(inbox, blob);
      ++appends_;
      return relay::AppendResult{true, 0};
    };
    r.poll = [this](const std::string&, const relay::Address& inbox, std::uint64_t cursor,
                    const std::string& label) -> Waited<RelayResult<std::vector<core::InboxItem>>> {
      std::lock_guard l(m_);
      poll_log_.push_back({label, inbox, cursor});
      if (poll_job_fails) return std::unexpected(app::JobFailure{"iş düştü"});
      if (poll_error)
        return RelayResult<std::vector<core::InboxItem>>(std::unexpected(*poll_error));
      std::vector<core::InboxItem> out;
      auto& list = inboxes_[inbox];
      for (std::uint64_t seq = cursor + 1; seq <= list.size() && out.size() < 8; ++seq)
        out.push_back(core::InboxItem{seq, list[seq - 1]});
      return out;
    };
    r.batch_get = [this](const std::string&, const std::vector<relay::Address>& addresses,
                         const std::string&) -> Waited<RelayResult<std::vector<relay::Blob>>> {
      std::lock_guard l(m_);
      ++batch_gets_;
      batch_addresses_ += addresses.size();
      if (batch_fails) return RelayResult<std::vector<relay::Blob>>(std::unexpected("toplu GET"));
      std::vector<relay::Blob> out;
      for (const auto& a : addresses) {
        auto it = slots_.find(a);
        out.push_back(it != slots_.end() ? it->second : relay::Blob{});
      }
      return out;
    };
    r.get_each = [this](const std::string&, const std::vector<relay::Address>& addresses,
                        const std::string&) {
      std::lock_guard l(m_);
      std::vector<Waited<RelayResult<relay::Blob>>> out;
      for (const auto& a : addresses) {
        ++single_gets_;
        auto it = slots_.find(a);
        out.push_back(RelayResult<relay::Blob>(it != slots_.end() ? it->second : relay::Blob{}));
      }
      return out;
    };
    r.solve = cheap_solve;
    r.now = [now] { return now; };
    r.default_relay = std::nullopt;
    return r;
  }

  // Posts an envelope as a member would (no relay call counted).
  void post(const core::SealedGroupMessage& m) {
    std::lock_guard l(m_);
    add_locked(m.inbox, crypto::Bytes(m.envelope.begin(), m.envelope.end()));
  }
  std::size_t inbox_size(const crypto::Array<32>& inbox) {
    std::lock_guard l(m_);
    return inboxes_[inbox].size();
  }
  std::vector<crypto::Array<4096>> inbox(const crypto::Array<32>& inbox) {
    std::lock_guard l(m_);
    return inboxes_[inbox];
  }
  std::vector<Put> puts() {
    std::lock_guard l(m_);
    return put_log_;
  }
  std::vector<Poll> polls() {
    std::lock_guard l(m_);
    return poll_log_;
  }
  std::size_t stored_slots() {
    std::lock_guard l(m_);
    return slots_.size();
  }
  std::size_t batch_addresses() {
    std::lock_guard l(m_);
    return batch_addresses_;
  }
  std::size_t single_gets() {
    std::lock_guard l(m_);
    return single_gets_;
  }
  // Writes a blob at an address as a relay would hold it.
  void store(const crypto::Array<32>& at, const crypto::Array<4096>& blob) {
    std::lock_guard l(m_);
    slots_[at] = blob;
  }
  std::size_t appends() {
    std::lock_guard l(m_);
    return appends_;
  }

 private:
  void add_locked(const crypto::Array<32>& inbox, const crypto::Bytes& blob) {
    crypto::Array<4096> b{};
    std::copy(blob.begin(), blob.end(), b.begin());
    inboxes_[inbox].push_back(b);
  }

  std::mutex m_;
  std::map<crypto::Array<32>, crypto::Array<4096>> slots_;
  std::map<crypto::Array<32>, std::vector<crypto::Array<4096>>> inboxes_;
  std::vector<Put> put_log_;
  std::vector<Poll> poll_log_;
  std::size_t appends_ = 0;
  std::size_t batch_gets_ = 0;
  std::size_t batch_addresses_ = 0;
  std::size_t single_gets_ = 0;
};

// A member's session of the world's group after its last box.
inline core::GroupSession joined_member(const GroupWorld& world, std::size_t i) {
  core::GroupSession s = world.member_session(i);
  const core::PendingBoxParts own = core::pending_publish_parts(*world.last_plan);
  const auto views = qv::testing::part_views(own.parts);
  const core::BoxResult r = core::apply_group_control_box(s, own.period, own.epoch, views);
  if (r.outcome != core::BoxOutcome::Advanced && r.outcome != core::BoxOutcome::Unlocked)
    throw std::runtime_error("member could not apply the box");
  return s;
}

// One group message sealed on `sender` with the cheap proof of work.
inline core::SealedGroupMessage sealed_on(core::GroupSession& sender, std::uint8_t ns,
                                          crypto::ByteView plaintext) {
  auto m = core::seal_group_message(sender, ns, plaintext, cheap_solve);
  if (!m) throw std::runtime_error("seal refused");
  return *m;
}

class GroupsFixture : public chat::testing::ChatFixture {
 public:
  void SetUp() override {
    ChatFixture::SetUp();
    *state_.relay_addr->lock() = std::string(kSavedRelay);
    // As the application's start installs it.
    state_.accept_group_admission = accept_group_admission;
  }
  GroupRelay relay() { return fake_.hooks(now_); }

  std::uint64_t now_ = chat::testing::kNow;
  FakeGroupRelay fake_;
};

// The user administers the world's group (slot 1, version 3) whose roster
// of version 2 holds the administrator and `members`: the administrator's
// own session has applied both boxes and is held, the group's anchor and the
// administrator record (naming `contacts`, the administrator first) are in
// the open account. The group's id comes back through `group_id`.
inline void install_administered_group(GroupWorld& world, app::AppState& state,
                                       const std::vector<std::string>& members,
                                       std::vector<std::uint8_t> contacts,
                                       crypto::Array<32>& group_id) {
  world.publish_first();
  const core::PendingBoxParts first = core::pending_publish_parts(*world.last_plan);
  world.publish_next(members);
  const core::PendingBoxParts second = core::pending_publish_parts(*world.last_plan);
  const core::ControlKeys k =
      core::admin_control_keys(world.admin_account, world.slot, world.generation);
  core::GroupSession own = core::new_admin_group_session(
      world.slot, world.admin_account, world.generation, qv::testing::test_key("admin wrap root"),
      1, core::ControlHeader{k.version, k.control_secret.clone()});
  for (const auto* box : {&first, &second}) {
    const auto views = qv::testing::part_views(box->parts);
    const auto r = core::apply_group_control_box(own, box->period, box->epoch, views).outcome;
    ASSERT_TRUE(r == core::BoxOutcome::Unlocked || r == core::BoxOutcome::Advanced);
  }
  group_id = own.group_id;
  auto s = state.session->lock();
  ASSERT_TRUE(s->has_value());
  core::AccountState& a = (*s)->account;
  a.account_secret = world.admin_account.clone();
  a.group_generations[world.slot] = world.generation;
  ASSERT_TRUE(core::upsert_group_anchor(a, core::group_anchor_from_session(own)));
  core::AdminGroupRecord record = core::clone_admin_group_record(world.last_plan->record);
  record.member_contacts = std::move(contacts);
  a.admin_group = std::move(record);
  state.group_sessions->lock()->push_back(std::move(own));
}

// The user administers the world's group (slot 1, version 3): its own
// session has applied the first box; no administrator record is stored
// yet. Each test publishes the next roster.
class AdminPublishFixture : public GroupsFixture {
 public:
  void SetUp() override {
    GroupsFixture::SetUp();
    world_.publish_first();
    open_session(0);
    const core::ControlKeys k =
        core::admin_control_keys(world_.admin_account, world_.slot, world_.generation);
    core::GroupSession own =
        core::new_admin_group_session(world_.slot, world_.admin_account, world_.generation,
                                      qv::testing::test_key("admin wrap root"), 1,
                                      core::ControlHeader{k.version, k.control_secret.clone()});
    const core::PendingBoxParts first = core::pending_publish_parts(*world_.last_plan);
    const auto views = qv::testing::part_views(first.parts);
    ASSERT_EQ(core::apply_group_control_box(own, first.period, first.epoch, views).outcome,
              core::BoxOutcome::Unlocked);
    old_inbox_ = crypto::group_ns_key(world_.group_secret);
    state_.group_sessions->lock()->push_back(std::move(own));
  }

  // The plan of the next roster (one member more).
  core::GroupPublishPlan next_plan(const std::string& tag = "b") {
    world_.publish_next({tag});
    return std::move(*world_.last_plan);
  }

  std::uint64_t own_epoch() { return state_.group_sessions->lock()->front().epoch; }
  bool has_admin_record() {
    auto s = state_.session->lock();
    return s->has_value() && (*s)->account.admin_group.has_value();
  }
  std::optional<std::uint8_t> pending_slot() {
    auto p = state_.pending_publish->lock();
    return p->has_value() ? std::optional((*p)->slot_number) : std::nullopt;
  }

  GroupWorld world_{3, 1};
  crypto::Array<32> old_inbox_{};
};

}  // namespace qv::groups::testing
