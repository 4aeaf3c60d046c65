/*
 * Tests the attempts record: its fixed byte layout and its round trip, its storage as a masked
 * file under a master key, the zero record returned for every unreadable file, failed writes that
 * leave the stored record in place, and the backoff schedule computed from a failure count. Each
 * file test works in its own temporary directory, and both masked files and unmasked bytes go to
 * attempts.bin there.
 */
#include "core/attempts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "crypto/hash.hpp"
#include "crypto/mask.hpp"
#include "platform/durable_file.hpp"
#include "platform/files.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qv::core {
namespace {

namespace fs = std::filesystem;

// Two different keys, so a file masked under one of them must not read back under the other.
const crypto::Array<32> kMaster = crypto::sha256(crypto::as_bytes("master key"));
const crypto::Array<32> kOtherMaster = crypto::sha256(crypto::as_bytes("another master key"));

class AttemptsFileTest : public ::testing::Test {
 protected:
  // Masks arbitrary plaintext and writes it directly, without the record encoder, so the reader
  // can be fed sizes and contents the encoder never produces.
  void store_masked(crypto::ByteView plaintext, crypto::Key32 key) {
    ASSERT_TRUE(platform::write_file_atomic(path_, crypto::mask_keystore(plaintext, key)));
  }

  qv::testing::TempDir temp_;
  const fs::path dir_ = temp_.path();
  const fs::path path_ = dir_ / "attempts.bin";
};

TEST(AttemptsRecordBytes, LayoutIsFailuresLimitThenTime) {
  const AttemptsRecord with_limit{10, 258, 4};
  // The record is given as {limit, time, failures}, but the bytes are in another order: failures 4
  // as a little-endian u32, then limit 10 as a u32, then time 258 = 0x0102 as a u64, giving 16
  // bytes in all.
  EXPECT_EQ(crypto::to_hex(encode_attempts_record(with_limit)), "040000000a0000000201000000000000");
  const AttemptsRecord no_limit{std::nullopt, 258, 4};
  // No limit is stored as a zero limit field, which is why a limit of 0 cannot be told apart from
  // no limit.
  EXPECT_EQ(crypto::to_hex(encode_attempts_record(no_limit)), "04000000000000000201000000000000");
  EXPECT_EQ(decode_attempts_record(encode_attempts_record(with_limit)), with_limit);
  EXPECT_EQ(decode_attempts_record(encode_attempts_record(no_limit)), no_limit);
  // A limit of 0 in memory means the same as none and comes back as none.
  EXPECT_EQ(decode_attempts_record(encode_attempts_record({0, 5, 1})),
            (AttemptsRecord{std::nullopt, 5, 1}));
  // The maximum of each field survives the round trip, so the limit field holds a full u32 and the
  // time field a full u64.
  const AttemptsRecord largest{0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFF};
  EXPECT_EQ(decode_attempts_record(encode_attempts_record(largest)), largest);
}

TEST_F(AttemptsFileTest, RoundTripsThroughTheMask) {
  const AttemptsRecord record{3, 1700000000, 2};
  ASSERT_TRUE(write_attempts_file(path_, kMaster, record).has_value());
  EXPECT_EQ(read_attempts_file(path_, kMaster), record);
  // What is on disk is masked: the plaintext does not appear in it.
  const auto raw = platform::read_file(path_, 1 << 16);
  ASSERT_TRUE(raw.has_value());
  const auto plain = encode_attempts_record(record);
  // std::search returns end only when the 16 plaintext bytes appear nowhere in the stored file.
  EXPECT_EQ(std::search(raw->begin(), raw->end(), plain.begin(), plain.end()), raw->end());
  EXPECT_EQ(crypto::to_hex(crypto::unmask_keystore(*raw, kMaster)->view()), crypto::to_hex(plain));
}

TEST_F(AttemptsFileTest, EverythingUnusableReadsAsTheZeroRecord) {
  const AttemptsRecord zero{};
  EXPECT_EQ(read_attempts_file(path_, kMaster), zero) << "missing file";

  ASSERT_TRUE(write_attempts_file(path_, kOtherMaster, {5, 99, 7}).has_value());
  EXPECT_EQ(read_attempts_file(path_, kMaster), zero) << "another master key";

  // The sizes sit on both sides of the 16-byte record, and an empty file is tried too: a plaintext
  // of any of these lengths reads as zero.
  for (std::size_t size : {0, 15, 17}) {
    const crypto::Bytes plaintext(size, 0x01);
    store_masked(plaintext, kMaster);
    EXPECT_EQ(read_attempts_file(path_, kMaster), zero) << size << "-byte plaintext";
  }

  // The temporary stream is destroyed at the end of the statement, which flushes and closes it
  // before the read.
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << "not a masked file at all, clearly";
  EXPECT_EQ(read_attempts_file(path_, kMaster), zero) << "garbage";

  fs::remove(path_);
  fs::create_directory(path_);
  EXPECT_EQ(read_attempts_file(path_, kMaster), zero) << "a folder";
}

TEST_F(AttemptsFileTest, AFailedWriteIsTheSystemsErrorAndKeepsTheOldRecord) {
  const auto missing = write_attempts_file(dir_ / "gone" / "attempts.bin", kMaster, {1, 2, 3});
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().empty());

  ASSERT_TRUE(write_attempts_file(path_, kMaster, {4, 10, 1}).has_value());
  // The entry inside keeps the directory non-empty, so it cannot be opened as the temporary file,
  // and a removal meant for a plain file fails on it as well.
  fs::create_directory(platform::temp_path_for(path_));  // the temporary file cannot be opened
  fs::create_directory(platform::temp_path_for(path_) / "x");
  EXPECT_FALSE(write_attempts_file(path_, kMaster, {4, 20, 2}).has_value());
  // The failed write left the earlier record readable and unchanged.
  EXPECT_EQ(read_attempts_file(path_, kMaster), (AttemptsRecord{4, 10, 1}));
}

TEST(Backoff, FullWaitPerFailureCount) {
  // Below three failures there is no wait. From eight failures on, the wait stays at 300, even at
  // the largest u32.
  const std::pair<std::uint32_t, std::uint64_t> table[] = {
      {0, 0},  {1, 0},   {2, 0},   {3, 5},   {4, 15},   {5, 30},
      {6, 60}, {7, 180}, {8, 300}, {9, 300}, {50, 300}, {0xFFFFFFFF, 300},
  };
  for (const auto& [failures, wait] : table) {
    EXPECT_EQ(backoff_wait(failures), wait) << failures;
    // Right at the failure the whole wait remains.
    EXPECT_EQ(backoff_remaining({std::nullopt, 1000, failures}, 1000), wait) << failures;
  }
}

TEST(Backoff, RemainingWait) {
  struct Case {
    std::uint32_t failures;
    std::uint64_t last, now, remaining;
  };
  // Each case gives failures, time of the last failure, time now, and the expected remaining wait.
  const Case cases[] = {
      {2, 1000, 1000, 0},     // below three failures there is no wait
      {3, 1000, 1002, 3},     // 5 − 2
      {3, 1000, 1005, 0},     // exactly over
      {3, 1000, 999999, 0},   // long over
      {8, 1000, 1100, 200},   // 300 − 100
      {50, 1000, 1100, 200},  //
      {7, 1010, 1000, 180},   // the clock went back: the full wait
      {7, 0xFFFFFFFFFFFFFFFF, 0, 180},
      {6, 0, 0xFFFFFFFFFFFFFFFF, 0},  // no overflow on a huge gap
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backoff_remaining({std::nullopt, c.last, c.failures}, c.now), c.remaining)
        << c.failures << " failures, last " << c.last << ", now " << c.now;
  }
}

}  // namespace
}  // namespace qv::core
