#include "crypto/argon2.hpp"

#include <argon2.h>
#include <sodium.h>

#include <limits>

#include "crypto/secret.hpp"
#include "crypto/sodium.hpp"

namespace qv::crypto {
namespace detail {

std::expected<void, int> argon2id_reference(ByteView password, ByteView salt, Argon2Params params,
                                            std::span<std::uint8_t> out) {
  const int rc = argon2id_hash_raw(params.t, params.m_kib, params.p, password.data(),
                                   password.size(), salt.data(), salt.size(), out.data(),
                                   out.size());
  if (rc != ARGON2_OK) {
    wipe(out);
    return std::unexpected(rc);
  }
  return {};
}

}  // namespace detail

namespace {

bool sodium_can_serve(ByteView password, ByteView salt, Argon2Params params, std::size_t outlen) {
  const auto mem_bytes = static_cast<unsigned long long>(params.m_kib) * 1024u;
  return params.p == 1 && salt.size() == crypto_pwhash_argon2id_SALTBYTES &&
         outlen >= crypto_pwhash_argon2id_BYTES_MIN && outlen <= crypto_pwhash_argon2id_BYTES_MAX &&
         password.size() <= crypto_pwhash_argon2id_PASSWD_MAX &&
         params.t >= crypto_pwhash_argon2id_OPSLIMIT_MIN &&
         mem_bytes >= crypto_pwhash_argon2id_MEMLIMIT_MIN &&
         mem_bytes <= std::numeric_limits<std::size_t>::max() &&
         mem_bytes <= crypto_pwhash_argon2id_MEMLIMIT_MAX;
}

}  // namespace

std::expected<void, int> argon2id(ByteView password, ByteView salt, Argon2Params params,
                                  std::span<std::uint8_t> out) {
  if (!sodium_can_serve(password, salt, params, out.size())) {
    return detail::argon2id_reference(password, salt, params, out);
  }
  ensure_sodium();
  const auto mem_bytes = static_cast<std::size_t>(params.m_kib) * 1024u;
  if (crypto_pwhash(out.data(), out.size(), reinterpret_cast<const char*>(password.data()),
                    password.size(), salt.data(), params.t, mem_bytes,
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    wipe(out);
    return std::unexpected(ARGON2_MEMORY_ALLOCATION_ERROR);
  }
  return {};
}

}  // namespace qv::crypto
