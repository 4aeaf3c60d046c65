// open_replica parses a plaintext that only a key holder can produce, so the
// harness seals the fuzz input itself: the first byte picks the blob form
// (even: current, odd: older derived-nonce form), the rest is the plaintext,
// cut or zero-padded to the form's size. The opened result must match the
// length field exactly, and an unsealed input must never open.
#include <algorithm>
#include <cstdlib>

#include "crypto/hash.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"
#include "crypto/sealing.hpp"
#include "fuzz_check.hpp"

using namespace qv::crypto;

namespace {

const Array<32> kKey = sha256(as_bytes("fuzz key"));
const Array<32> kSlot = sha256(as_bytes("fuzz slot"));
constexpr std::uint64_t kCounter = 77;

using qv::fuzz::check;

SealedReplica seal_raw(bool older, ByteView plain) {
  Array<41> ad;
  ByteWriter(ad).u8(older ? 1 : 2).bytes(kSlot).u64(kCounter);
  const Secret<32> rk = replica_key(kKey);
  SealedReplica blob{};
  if (older) {
    Array<35> info;
    ByteWriter(info).str(label::kReplicaNonce).u8(0).u64(kCounter);
    const Secret<24> nonce = hkdf_expand_key<24>(kKey, info);
    aead_seal_into(rk, nonce, plain, ad, blob);
  } else {
    const Array<24> nonce{9};
    std::copy(nonce.begin(), nonce.end(), blob.begin());
    aead_seal_into(rk, nonce, plain, ad, std::span(blob).subspan(24));
  }
  return blob;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The raw input as a blob: it was never sealed, so it cannot open.
  check(!open_replica(kKey, kSlot, kCounter, ByteView(data, size)));
  if (size == 0) return 0;

  const bool older = data[0] & 1;
  Bytes plain(older ? kReplicaV1PlainSize : kReplicaPlainSize, 0);
  std::copy_n(data + 1, std::min(size - 1, plain.size()), plain.begin());
  ByteReader r(plain);
  const std::uint64_t len = r.u32();

  const auto opened = open_replica(kKey, kSlot, kCounter, seal_raw(older, plain));
  if (len <= plain.size() - 4) {
    check(opened.has_value());
    check(ct_equal(*opened, ByteView(plain).subspan(4, len)));
  } else {
    check(!opened && opened.error() == SealError::Malformed);
  }
  return 0;
}
