// The contact slot table as a snapshot stores it. The first input byte
// picks the snapshot version (2 to 17), the rest is the table's bytes.
// Whatever reads must fill slots 0 to n−1 in order, and writing the table
// and reading it back must give the same table.
#include <cstdlib>

#include "core/slots.hpp"
#include "fuzz_check.hpp"

using namespace qv;

using qv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto version = static_cast<std::uint8_t>(2 + data[0] % 16);
  crypto::ByteReader in({data + 1, size - 1});
  core::ContactTable table;
  const auto placed = core::read_contact_records(in, version, table);
  if (!placed) return 0;
  check(in.ok());
  for (std::size_t i = 0; i < core::kContactSlots; ++i) {
    check(table[i].active() == (i < placed->size()));
    if (i < placed->size()) check((*placed)[i] == i);
  }

  crypto::ByteWriter first;
  core::write_contact_records(first, table);
  check(first.written() == core::contact_records_size(table));
  const crypto::Bytes bytes = first.take();
  crypto::ByteReader back_in(bytes);
  core::ContactTable back;
  const auto back_placed = core::read_contact_records(back_in, 17, back);
  check(back_placed && back_in.at_end() && back_placed->size() == placed->size());
  crypto::ByteWriter second;
  core::write_contact_records(second, back);
  check(second.take() == bytes);
  return 0;
}
