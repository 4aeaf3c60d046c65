// The account's doors in a whole instance, with the vault's real Argon2id
// parameters (256 MiB): creation, a lock, a wrong password, the right one,
// the wipe limit, and the status across them.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/fixtures/temp_dir.hpp"
#include "tests/headless/headless_client.hpp"

namespace qv::testing {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Three Argon2id runs of 256 MiB (one for the check is saved) on a loaded
// machine under the sanitizers: generous, but still a limit.
constexpr HeadlessInstance::Ms kArgon2Limit{180000};

TEST(HeadlessAccount, CreateLockWrongPasswordThenUnlockWithProductionParameters) {
  TempDir tmp;
  HeadlessInstance a({.program = QV_HEADLESS, .root = tmp / "a", .env = {}});
  EXPECT_EQ(a.call("keystore_status"), HeadlessInstance::Answer("new"));

  const auto created =
      a.call("create_account", {{"unlockPw", "gerçek"}, {"decoyPw", "sahte"}, {"wipePw", "imha"}},
             kArgon2Limit);
  ASSERT_TRUE(created.has_value()) << created.error() << a.stderr_text();
  EXPECT_EQ(*created, Json(nullptr));
  EXPECT_EQ(a.call("keystore_status"), HeadlessInstance::Answer("exists"));
  EXPECT_TRUE(fs::exists(a.data_dir() / "master.bin"));
  EXPECT_TRUE(fs::exists(a.data_dir() / "keystore.bin"));
  // The session is open: the wipe limit can be set.
  EXPECT_EQ(a.call("set_wipe_limit", {{"limit", 5}}), HeadlessInstance::Answer(Json(nullptr)));

  a.window("close");
  EXPECT_EQ(a.wait_event("qv-locked"), Json("oturum kilitlendi — uygulama kapandı"));
  EXPECT_EQ(a.call("set_wipe_limit", {{"limit", 0}}),
            HeadlessInstance::Answer(std::unexpected(std::string("önce hesabını aç"))));

  EXPECT_EQ(a.call("unlock_account", {{"password", "yanlış"}}, kArgon2Limit),
            HeadlessInstance::Answer(std::unexpected(std::string("yanlış şifre"))));
  EXPECT_EQ(a.call("unlock_gate"),
            HeadlessInstance::Answer(
                Json{{"waitSecs", 0}, {"failures", 1}, {"wipeAfter", 5}, {"remaining", 4}}));

  const auto opened = a.call("unlock_account", {{"password", "gerçek"}}, kArgon2Limit);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ((*opened)["status"], "ok");
  EXPECT_EQ((*opened)["relay"], "");
  // No keyring in the instance's session: the wrapping key lives in a file,
  // and the first unlock says so.
  ASSERT_TRUE((*opened)["notices"].is_array());
  bool key_file_notice = false;
  for (const Json& n : (*opened)["notices"])
    key_file_notice |=
        n.get<std::string>().find("anahtarlık (Secret Service) yok") != std::string::npos;
  EXPECT_TRUE(key_file_notice) << opened->dump();
  EXPECT_EQ(a.call("unlock_gate"),
            HeadlessInstance::Answer(
                Json{{"waitSecs", 0}, {"failures", 0}, {"wipeAfter", 5}, {"remaining", 5}}));
  EXPECT_EQ(a.call("get_relay"), HeadlessInstance::Answer(""));
  EXPECT_EQ(a.call("keystore_status"), HeadlessInstance::Answer("exists"));

  a.window("exit");
  EXPECT_EQ(a.wait_exit(), 0);
}

}  // namespace
}  // namespace qv::testing
