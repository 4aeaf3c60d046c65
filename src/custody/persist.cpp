#include "custody/persist.hpp"

#include "core/vault_regions.hpp"
#include "custody/data_files.hpp"

namespace qv::custody {

std::expected<void, std::string> persist_session(const app::Session& session) {
  // The keys are read in place on the page; no copy outlives this call.
  const crypto::Key32 master = app::page_master_key(session.keys);
  const crypto::Key32 vault_key = app::page_vault_key(session.keys);

  auto file = load_keystore(master);
  if (!file) return std::unexpected(file.error());

  // The master key is the vault's device key.
  auto resealed = core::reseal_account_vault(file->view(), vault_key, master, session.account);
  if (!resealed) {
    return std::unexpected("kasa hatası: " +
                           std::string(crypto::vault_error_name(resealed.error())));
  }
  if (!*resealed) return std::unexpected(std::string(kRegionNotFound));
  return save_keystore(**resealed, master);
}

}  // namespace qv::custody
