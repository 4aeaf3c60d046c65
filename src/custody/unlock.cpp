#include "custody/unlock.hpp"

#include <limits>
#include <utility>

#include "app/app_state.hpp"
#include "app/blocking_pool.hpp"
#include "app/key_page.hpp"
#include "app/notices.hpp"
#include "core/group_session.hpp"
#include "core/onion.hpp"
#include "core/slots.hpp"
#include "crypto/groupkeys.hpp"
#include "crypto/wauth.hpp"
#include "custody/data_files.hpp"
#include "custody/held_publish.hpp"
#include "custody/persist.hpp"
#include "custody/session_lock.hpp"
#include "custody/wipe.hpp"
#include "platform/wipe_gate.hpp"

namespace qv::custody {
namespace {

using json = nlohmann::json;
using core::AttemptsRecord;

std::expected<LoadedMasterKey, MasterKeyError> load_master(const detail::DoorHooks& hooks) {
  return hooks.key_stores ? load_master_key(*hooks.key_stores) : load_master_key();
}

json unlock_answer(std::string_view status, std::string relay, std::vector<std::string> notices) {
  return {{"status", status}, {"relay", std::move(relay)}, {"notices", std::move(notices)}};
}

// The local wipe, then the lock, then an empty queue: whatever was queued
// belonged to an account that no longer exists.
std::vector<std::string> wipe_and_lock(app::AppState& state, const detail::DoorHooks& hooks) {
  detail::WipeHooks wipe_hooks;
  wipe_hooks.key_stores = hooks.key_stores;
  // Up until the session is locked too (as for the orphan reset).
  platform::WipeMark no_writes;
  const WipeReport report = detail::wipe_local_data(state, wipe_hooks);
  lock_session(state);
  state.notice_queue->lock()->clear();
  return format_wipe_report(report);
}

json limit_wipe(app::AppState& state, const detail::DoorHooks& hooks) {
  std::vector<std::string> lines = wipe_and_lock(state, hooks);
  std::vector<std::string> notices;
  notices.emplace_back(lines.empty() ? kLimitWiped : kLimitWipeIncomplete);
  for (std::string& l : lines) notices.push_back(std::move(l));
  return unlock_answer("wiped", "", std::move(notices));
}

std::expected<json, std::string> wrong_password(app::AppState& state,
                                                const platform::Path& attempts,
                                                crypto::Key32 master, const AttemptsRecord& first,
                                                std::uint64_t wait,
                                                const detail::DoorHooks& hooks) {
  // Read again: the count written is the one on disk now, not the one read
  // before the derivation.
  const AttemptsRecord second = core::read_attempts_file(attempts, master);
  AttemptsRecord next;
  next.failures = second.failures == std::numeric_limits<std::uint32_t>::max()
                      ? second.failures
                      : second.failures + 1;
  next.wipe_limit = first.wipe_limit;
  next.last_failure = hooks.time();
  if (hooks.before_count_write) hooks.before_count_write();
  if (auto written = core::write_attempts_file(attempts, master, next); !written) {
    // A count that cannot move would keep the limit from ever being
    // reached: with the limit on, the attempt is refused instead.
    if (first.wipe_limit) return std::unexpected(counter_refused_text(written.error()));
    app::append_notice(state, counter_unwritten_notice(written.error()),
                       app::NoticeScope::machine());
    if (wait > 0) return std::unexpected(wait_text(wait, first.failures));
    return std::unexpected(std::string(kWrongPassword));
  }
  if (first.wipe_limit && next.failures >= *first.wipe_limit) return limit_wipe(state, hooks);
  if (wait > 0) {
    return std::unexpected(wait_text(unlock_wait_secs(next, next.last_failure), next.failures));
  }
  return std::unexpected(std::string(kWrongPassword));
}

// With the session held (the caller's hold): what load_all_groups does.
std::size_t rebuild_groups(app::AppState& state, std::optional<app::Session>& session) {
  auto groups = state.group_sessions->lock();
  for (core::GroupSession& g : *groups) core::drop_group_session(g);
  groups->clear();
  if (!session.has_value()) return 0;

  const core::AccountState& account = session->account;
  const crypto::Key32 secret = account.account_secret.view();
  std::size_t not_loaded = 0;
  for (const core::GroupAnchor& anchor : account.groups) {
    if (anchor.admin_contact == core::kContactRefSelf) {
      const std::uint32_t generation = anchor.slot_number < core::kGroupSlots
                                           ? account.group_generations[anchor.slot_number]
                                           : 0;
      crypto::Array<32> key{};
      {
        const crypto::WriteAuthKey write_key = crypto::wauth_key_from_seed(
            crypto::group_wauth_seed(secret, anchor.slot_number, generation));
        key = crypto::wauth_public_key(write_key);
      }  // the write key wipes itself here
      groups->push_back(core::load_group_session(anchor, key, secret));
      continue;
    }
    const core::Contact* admin = anchor.admin_contact < core::kContactSlots
                                     ? core::contact_at(account.contacts, anchor.admin_contact)
                                     : nullptr;
    if (admin == nullptr) {
      ++not_loaded;
      continue;
    }
    // A channel set up before write authorisation carries no key that
    // could name the group.
    std::optional<core::Channel> channel = core::restore_channel(admin->checkpoint.view());
    if (!channel || !channel->write_auth) {
      ++not_loaded;
      continue;
    }
    groups->push_back(core::load_group_session(anchor, channel->peer_write_key.view(), secret));
  }
  // A change this account published while its last session ended is
  // stored now, before anything reads the groups.
  (void)adopt_held_change(state, *session, *groups);
  return not_loaded;
}

json open_session(app::AppState& state, const platform::Path& attempts, crypto::Secret<32> master,
                  const AttemptsRecord& first, core::OpenedAccountVault opened,
                  const detail::DoorHooks& hooks) {
  // Nothing of a session still open may reach the one being opened (it may
  // be the other account of this vault).
  bool open = false;
  {
    auto session = state.session->lock();
    open = session->has_value();
  }
  if (open) lock_session(state);
  const app::NoticeScope scope = app::current_session_scope(state);

  AttemptsRecord reset;
  reset.wipe_limit = first.wipe_limit;
  if (auto written = core::write_attempts_file(attempts, master.view(), reset); !written) {
    app::append_notice(state, counter_not_reset_notice(written.error()), scope);
  }

  app::LockedKeyPage page = app::lock_key_page(master.span(), opened.password_key.span());
  app::set_memory_lock_note(state, page.status(), page.error_code());
  app::Session fresh{std::move(*opened.state), std::move(page)};

  // An old snapshot is rewritten in the current form before the session is
  // installed; the unlock goes on when that fails.
  std::optional<std::string> migration_error;
  if (fresh.account.legacy_snapshot) {
    if (auto saved = persist_session(fresh); !saved) migration_error = std::move(saved.error());
  }

  std::optional<std::string> relay = core::normalize_onion_address(fresh.account.relay);
  *state.relay_addr->lock() = relay;
  if (hooks.before_install) hooks.before_install();
  std::size_t groups_lost = 0;
  {
    // Installed and its groups rebuilt in one hold: a publish of this
    // account that finishes meanwhile finds either no session of its
    // account open, and holds its change, which the rebuild adopts, or
    // this session with its groups in place, and applies the change to it
    // itself (groups/publish.hpp). Never both, never neither.
    auto session = state.session->lock();
    *session = std::move(fresh);
    groups_lost = rebuild_groups(state, *session);
  }

  if (groups_lost > 0) {
    app::append_notice(state, groups_not_loaded_notice(groups_lost), scope);
  }
  state.activity->last_activity.store(state.activity->tick.load());
  if (migration_error) app::append_notice(state, migration_failed_notice(*migration_error), scope);

  std::vector<std::string> notices = app::take_notices(state);
  // The first unlock of the process starts the receive loops (unless a
  // chat opening or a pairing came first); they idle while no session is
  // open.
  app::start_receive_loops_once(state);
  state.activity->touched.store(true);
  state.activity->last_activity.store(state.activity->tick.load());
  return unlock_answer("ok", relay.value_or(""), std::move(notices));
}

}  // namespace

std::string wait_text(std::uint64_t wait, std::uint32_t failures) {
  return "Çok fazla yanlış deneme. " + std::to_string(wait) + " saniye bekle. (Art arda " +
         std::to_string(failures) + " yanlış girildi.)";
}

std::string counter_refused_text(std::string_view os_error) {
  return "Deneme sayacı diske yazılamadı (" + std::string(os_error) +
         "). İmha sınırın AÇIK olduğu için bu deneme REDDEDİLDİ — sayaç ilerletilemezse sınır "
         "hiçbir zaman dolmaz ve koruma sessizce kapalı kalırdı. Kasa dizinindeki attempts.bin "
         "dosyası salt-okunur mu, disk dolu mu, ya da bir yedekleme/antivirüs onu açık mı "
         "tutuyor — kontrol et.";
}

std::string counter_unwritten_notice(std::string_view os_error) {
  return "⚠️ Deneme sayacı diske yazılamadı (" + std::string(os_error) +
         ") — yanlış-şifre gecikmesi bu oturumda" + std::string(18, ' ') +
         "çalışmayabilir. (İmha sınırın kapalı olduğu için deneme reddedilmedi.)";
}

std::string counter_not_reset_notice(std::string_view os_error) {
  return "⚠️ Deneme sayacı SIFIRLANAMADI (" + std::string(os_error) +
         "). Birikmiş yanlış sayısı diskte duruyor; imha sınırın açıksa bir sonraki yanlış "
         "deneme sınırı BEKLEDİĞİNDEN ÖNCE doldurabilir. Sınırı geçici olarak kapatmayı ya da "
         "dosya iznini düzeltmeyi düşün.";
}

std::string attempts_unreadable_notice(std::string_view why) {
  return "⚠️ Deneme kaydı (attempts.bin) okunamadı (" + std::string(why) +
         "). Yanlış-şifre sayacı sıfırdan başladı ve imha sınırı, yeniden ayarlanana kadar "
         "KAPALI; bir sınır kullanıyorsan onu yeniden seç.";
}

std::string groups_not_loaded_notice(std::size_t n) {
  return std::to_string(n) + " grup açılamadı: yöneticisiyle kanal eski biçimde kurulmuş." +
         std::string(22, ' ') + "O kişiyle yeniden eşleşmen gerekiyor.";
}

std::string migration_failed_notice(std::string_view error) {
  return "⚠️ v2→v3 göç kalıcılaştırılamadı: " + std::string(error);
}

std::uint64_t unlock_wait_secs(const AttemptsRecord& record, std::uint64_t now) noexcept {
  return core::backoff_remaining(record, now);
}

std::expected<core::OpenedAccountVault, crypto::VaultError> open_vault_job(OpenVaultInput input) {
  return core::open_account_vault(input.file.view(), input.password.view(),
                                  input.master_key.view());
}

std::size_t load_all_groups(app::AppState& state) {
  auto session = state.session->lock();
  return rebuild_groups(state, *session);
}

namespace detail {

std::expected<json, std::string> unlock_account(app::AppState& state, app::BlockingPool& blocking,
                                                std::string_view password, const DoorHooks& hooks) {
  std::lock_guard door(account_door());

  auto loaded = load_master(hooks);
  if (!loaded) return std::unexpected(std::move(loaded.error().text));
  note_key_location(state, loaded->location);
  crypto::Secret<32> master = std::move(loaded->key);

  const auto attempts = attempts_path();
  if (!attempts) return std::unexpected(std::string(kNoDataFolder));
  core::AttemptsRead first_read = core::read_attempts_file_checked(*attempts, master.view());
  if (first_read.unreadable) {
    // The rule stays (no record, no limit), but not silently: the user set
    // a limit that no longer holds.
    app::queue_notice(state, attempts_unreadable_notice(*first_read.unreadable),
                      app::NoticeScope::machine());
  }
  const AttemptsRecord first = first_read.record;
  const std::uint64_t wait = unlock_wait_secs(first, hooks.time());

  auto file = load_keystore(master.view());
  if (!file) return std::unexpected(std::move(file.error()));

  // No lock is held while Argon2id runs: the job owns copies of everything.
  auto job =
      blocking.spawn([input = OpenVaultInput{
                          std::move(*file), crypto::SecretBytes(crypto::as_bytes(password)),
                          master.clone()}]() mutable { return open_vault_job(std::move(input)); });
  auto finished = job.wait();
  if (!finished) return std::unexpected(std::move(finished.error().description));
  if (!*finished) {
    return std::unexpected("kasa hatası: " +
                           std::string(crypto::vault_error_name(finished->error())));
  }
  core::OpenedAccountVault& opened = **finished;

  switch (opened.status) {
    case core::VaultOpenStatus::Wrong:
      return wrong_password(state, *attempts, master.view(), first, wait, hooks);
    case core::VaultOpenStatus::Wiped:
      return unlock_answer("wiped", "", wipe_and_lock(state, hooks));
    case core::VaultOpenStatus::Kdf:
      return std::unexpected(std::string(kKdfFailed));
    case core::VaultOpenStatus::Corrupt:
      return std::unexpected(std::string(kRegionCorrupt));
    case core::VaultOpenStatus::Ok:
      break;
  }
  if (!opened.state) return std::unexpected(std::string(kRegionCorrupt));
  return open_session(state, *attempts, std::move(master), first, std::move(opened), hooks);
}

json unlock_gate(const DoorHooks& hooks) {
  json zero = {{"waitSecs", 0}, {"failures", 0}, {"wipeAfter", 0}, {"remaining", 0}};
  auto loaded = load_master(hooks);
  if (!loaded) return zero;
  const auto attempts = attempts_path();
  if (!attempts) return zero;
  const AttemptsRecord record = core::read_attempts_file(*attempts, loaded->key.view());
  const std::uint32_t limit = record.wipe_limit.value_or(0);
  const std::uint32_t remaining =
      record.wipe_limit && limit >= record.failures ? limit - record.failures : 0;
  return {{"waitSecs", unlock_wait_secs(record, hooks.time())},
          {"failures", record.failures},
          {"wipeAfter", limit},
          {"remaining", remaining}};
}

std::expected<json, std::string> set_wipe_limit(app::AppState& state, std::uint32_t limit,
                                                const DoorHooks& hooks) {
  {
    auto session = state.session->lock();
    if (!session->has_value()) return std::unexpected(std::string(kUnlockFirst));
  }
  std::lock_guard door(account_door());
  auto loaded = load_master(hooks);
  if (!loaded) return std::unexpected(std::move(loaded.error().text));
  note_key_location(state, loaded->location);
  const auto attempts = attempts_path();
  if (!attempts) return std::unexpected(std::string(kNoDataFolder));
  AttemptsRecord record = core::read_attempts_file(*attempts, loaded->key.view());
  record.wipe_limit = limit == 0 ? std::nullopt : std::optional<std::uint32_t>(limit);
  if (auto written = core::write_attempts_file(*attempts, loaded->key.view(), record); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return json(nullptr);
}

}  // namespace detail

std::expected<json, std::string> unlock_account(app::AppState& state, app::BlockingPool& blocking,
                                                std::string_view password) {
  return detail::unlock_account(state, blocking, password, {});
}

json unlock_gate() { return detail::unlock_gate({}); }

std::expected<json, std::string> set_wipe_limit(app::AppState& state, std::uint32_t limit) {
  return detail::set_wipe_limit(state, limit, {});
}

}  // namespace qv::custody
