#include "crypto/hkdf.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "platform/fatal.hpp"

namespace qv::crypto {
namespace {

EVP_KDF* hkdf() {
  // Fetched once; a fetched EVP_KDF may be shared between threads.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) fatal("HKDF bulunamadı");
  return kdf;
}

// OpenSSL takes parameter buffers as non-const pointers but only reads them.
void* param_ptr(ByteView b) {
  static std::uint8_t empty = 0;
  return b.empty() ? &empty : const_cast<std::uint8_t*>(b.data());
}

void derive(int mode, ByteView salt, ByteView key, ByteView info, std::span<std::uint8_t> out) {
  if (out.size() > kHkdfMaxLength) fatal("okm uzunluğu geçerli");
  if (out.empty()) return;
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(hkdf()),
                                                                EVP_KDF_CTX_free);
  char digest[] = "SHA256";
  OSSL_PARAM params[6];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, param_ptr(key), key.size());
  if (!info.empty()) {
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, param_ptr(info), info.size());
  }
  if (!salt.empty()) {
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, param_ptr(salt), salt.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    fatal("okm uzunluğu geçerli");
  }
}

}  // namespace

void hkdf_expand_into(Key32 prk, ByteView info, std::span<std::uint8_t> out) {
  derive(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, out);
}

SecretBytes hkdf_expand(Key32 prk, ByteView info, std::size_t length) {
  if (length > kHkdfMaxLength) fatal("okm uzunluğu geçerli");
  SecretBytes out(length);
  hkdf_expand_into(prk, info, out.span());
  return out;
}

void hkdf_sha256_into(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
  derive(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, salt, ikm, info, out);
}

SecretBytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
  if (length > kHkdfMaxLength) fatal("okm uzunluğu geçerli");
  SecretBytes out(length);
  hkdf_sha256_into(salt, ikm, info, out.span());
  return out;
}

}  // namespace qv::crypto
