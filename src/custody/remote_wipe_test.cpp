// The deputy's remote wipe against a keyring that does not answer: the
// session (keys, contacts, the open chat) is gone before the wipe waits on
// anything.
#include "custody/remote_wipe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>

#include "app/app_state.hpp"
#include "custody/test_support.hpp"
#include "platform/files.hpp"

namespace qv::custody {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A keyring that is there but does not answer a removal until the test
// lets it: the stand-in for a keyring call that hangs.
class HangingKeyring final : public platform::WrappingKeyStore {
 public:
  std::expected<bool, std::string> available() override { return true; }
  std::expected<std::optional<platform::WipingKey>, std::string> find(
      const platform::KeyName&) override {
    return hang();
  }
  std::expected<platform::WipingKey, std::string> create(const platform::KeyName&,
                                                         platform::WipingKey) override {
    return std::unexpected(std::string("not here"));
  }
  std::expected<void, std::string> forget(const platform::KeyName&) override {
    hang();
    return {};
  }

  std::future<void> asked() { return asked_.get_future(); }
  void answer() {
    std::call_once(answered_once_, [this] { answer_.set_value(); });
  }

 private:
  std::optional<platform::WipingKey> hang() {
    if (!told_) {
      told_ = true;
      asked_.set_value();
    }
    answered_.wait();
    return std::nullopt;
  }
  bool told_ = false;
  std::once_flag answered_once_;
  std::promise<void> asked_, answer_;
  std::shared_future<void> answered_ = answer_.get_future().share();
};

TEST(RemoteWipeOrder, TheSessionIsLockedBeforeTheWipeWaitsOnTheKeyring) {
  DataFolderEnv env;
  std::filesystem::create_directories(env.data_dir());
  ASSERT_TRUE(platform::write_private_file(env.data_dir() / "master.bin",
                                           std::vector<std::uint8_t>(74, 1)));
  ASSERT_TRUE(platform::write_private_file(env.data_dir() / "keystore.bin",
                                           std::vector<std::uint8_t>(1000, 2)));
  app::AppState state;
  state.session->lock()->emplace(make_session(account_named("r.onion", 1), filled(2), filled(3)));
  state.live_chat->lock()->emplace(a_live_chat(0));
  *state.active_chat->lock() = 0;

  HangingKeyring keyring;
  FakeKeyStore file;
  const platform::KeyStores stores{keyring, file};
  detail::WipeHooks hooks;
  hooks.key_stores = &stores;
  auto asked = keyring.asked();
  auto wiping = std::async(std::launch::async,
                           [&] { return detail::apply_remote_wipe(state, hooks, 100ms); });
  // Whatever fails below, the wipe's thread is let go before the test ends
  // (this goes before the future, whose end waits for that thread).
  struct LetGo {
    HangingKeyring& k;
    ~LetGo() { k.answer(); }
  } let_go{keyring};

  // The wipe now waits on the keyring; the session is already over.
  ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(state.session->lock()->has_value());
  EXPECT_FALSE(state.live_chat->lock()->has_value());
  EXPECT_FALSE(state.active_chat->lock()->has_value());
  // The key goes before any file: while the keyring keeps the wipe
  // waiting, the files are as they were, so a crash now leaves either the
  // account whole or, once the key is gone, a folder the reset finishes.
  EXPECT_TRUE(std::filesystem::exists(env.data_dir() / "master.bin"));

  keyring.answer();
  ASSERT_EQ(wiping.wait_for(10s), std::future_status::ready);
  const std::vector<std::string> lines = wiping.get();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], kRemoteWipeDone);
  EXPECT_FALSE(std::filesystem::exists(env.data_dir()));
}

}  // namespace
}  // namespace qv::custody
