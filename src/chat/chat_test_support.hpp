#pragma once
// Shared by the chat tests: channels from a real pairing handshake, an
// open session whose contacts hold their checkpoints, a vault on disk that
// persist_session writes and the test reads back, and a Tor process
// stand-in.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/app_test_support.hpp"
#include "chat/pairing_complete.hpp"
#include "core/channel.hpp"
#include "core/onion.hpp"
#include "core/slots.hpp"
#include "core/vault_regions.hpp"
#include "crypto/invite.hpp"
#include "crypto/invite_response.hpp"
#include "custody/data_files.hpp"
#include "custody/test_support.hpp"
#include "platform/process.hpp"

namespace qv::chat::testing {

using namespace custody::testing;

inline constexpr std::uint64_t kNow = 1'750'000'000;
inline const crypto::Array<32> kMaster = filled(0x3C);

// Both ends of one real pairing.
struct Handshakes {
  crypto::PairingHandshake invitee;
  crypto::PairingHandshake inviter;
};

inline Handshakes pairing_handshakes() {
  crypto::InviteSecrets invite = crypto::new_invite_secrets();
  const crypto::PrekeyBundle bundle =
      crypto::build_prekey_bundle(invite, crypto::expiry_minutes(kNow + 180));
  auto accepted = crypto::answer_prekey_bundle(bundle, kNow + 60);
  if (!accepted) std::abort();
  auto completed = crypto::complete_invite(invite, accepted->response);
  if (!completed) std::abort();
  return {std::move(accepted->handshake), std::move(completed->handshake)};
}

// A channel that can send at once (the invitee's side of a fresh pairing).
inline core::Channel sendable_channel() {
  auto channel = establish_paired_channel(pairing_handshakes().invitee);
  if (!channel) std::abort();
  return std::move(*channel);
}

inline core::Contact contact_with(std::optional<core::ChannelCheckpoint> checkpoint,
                                  std::uint8_t tag) {
  core::Contact c;
  c.petname = "kişi " + std::to_string(tag);
  c.identity_key = filled(tag);
  c.dh_key = filled(static_cast<std::uint8_t>(tag + 1));
  if (checkpoint) c.checkpoint = std::move(*checkpoint);
  return c;
}

// The identity tag of the contact in slot i.
inline std::uint8_t tag_of(std::size_t i) { return static_cast<std::uint8_t>(0x10 + i); }

class ChatFixture : public ::testing::Test {
 public:
  // Public, so that the cases of a test's table can reach them.
  void SetUp() override {
    vault_ = make_vault(account_named("aaaa.onion", 1), kMaster);
    ASSERT_TRUE(custody::save_keystore(vault_.file, kMaster).has_value());
  }

  // Opens a session whose slots 0 to n−1 hold contacts with a sendable
  // channel each, and returns that session's generation.
  std::uint64_t open_session(std::size_t n) {
    core::AccountState account = account_named("aaaa.onion", 1);
    for (std::size_t i = 0; i < n; ++i) {
      core::Channel channel = sendable_channel();
      core::insert_contact(account.contacts,
                           contact_with(core::encode_channel_checkpoint(channel), tag_of(i)));
    }
    return install(std::move(account));
  }

  std::uint64_t install(core::AccountState account) {
    auto session = state_.session->lock();
    *session = make_session(std::move(account), kMaster, vault_.unlock_key);
    return state_.session_generation->load();
  }

  // Adds a contact holding `channel` to the open session; its slot.
  std::size_t add_contact_with(core::Channel& channel, std::uint8_t tag) {
    auto session = state_.session->lock();
    const auto at = core::insert_contact(
        (*session)->account.contacts, contact_with(core::encode_channel_checkpoint(channel), tag));
    EXPECT_TRUE(at.has_value());
    return at.value_or(0);
  }

  void start_tor() {
    auto child = platform::ChildProcess::spawn("/bin/sleep", {"600"});
    ASSERT_TRUE(child.has_value()) << child.error();
    state_.tor_cell.lock()->emplace(std::move(*child), tor::TorLaunch{});
  }

  // The contact's checkpoint as the session holds it (empty when none).
  crypto::SecretBytes stored(std::size_t i) {
    auto session = state_.session->lock();
    if (!session->has_value()) return {};
    const core::Contact* c = core::contact_at((*session)->account.contacts, i);
    return c ? c->checkpoint.clone() : crypto::SecretBytes{};
  }

  // The account as the vault on disk holds it: what the next unlock with
  // `password` (by default the unlock password) reads. When the vault
  // cannot be read or opened the test fails and an empty account comes
  // back. Static, as it reads only the data folder: a test that keeps its
  // own vault under kMaster calls it as ChatFixture::disk_account().
  static core::AccountState disk_account(std::string_view password = "unlock pw") {
    auto plain = custody::load_keystore(kMaster);
    EXPECT_TRUE(plain.has_value());
    if (!plain) return account_named("", 0);
    auto opened = core::open_account_vault(plain->view(), crypto::as_bytes(password), kMaster);
    EXPECT_TRUE(opened.has_value() && opened->state.has_value());
    if (!opened || !opened->state) return account_named("", 0);
    return std::move(*opened->state);
  }

  // The contact's checkpoint as the vault on disk holds it.
  crypto::SecretBytes on_disk(std::size_t i) {
    const core::AccountState account = disk_account();
    const core::Contact* c = core::contact_at(account.contacts, i);
    return c ? c->checkpoint.clone() : crypto::SecretBytes{};
  }

  static core::Channel restored(const crypto::SecretBytes& bytes) {
    auto channel = core::restore_channel(bytes.view());
    EXPECT_TRUE(channel.has_value());
    return channel ? std::move(*channel) : sendable_channel();
  }

  // The open chat's contact index, generation and send cursor.
  struct LiveView {
    std::uint8_t index;
    std::uint64_t generation;
    std::uint64_t send_cursor;
  };
  std::optional<LiveView> live() {
    auto chat = state_.live_chat->lock();
    if (!chat->has_value()) return std::nullopt;
    return LiveView{(*chat)->contact_index, (*chat)->generation, (*chat)->channel.send_cursor};
  }

  // Makes the next vault write fail: a folder where the writer puts its
  // temporary file.
  void break_the_disk() {
    std::filesystem::create_directories(env_.data_dir() / "keystore.bin.tmp" / "x");
  }
  void mend_the_disk() { std::filesystem::remove_all(env_.data_dir() / "keystore.bin.tmp"); }

  // The application comes first: the data folder below replaces the one it
  // set for itself.
  app::testing::TestApp app_;
  DataFolderEnv env_;
  TestVault vault_;
  app::AppState& state_ = app_.state();
  app::testing::RecordingSink& sink_ = app_.sink;
};

}  // namespace qv::chat::testing
