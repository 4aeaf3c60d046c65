// parse_group_admission reads the admission body a group's administrator
// sends over a channel. Whatever it accepts must rebuild, through the
// builder, into the same body (for the 74-byte form with a control header)
// or into its canonical 74-byte form.
#include <cstdlib>

#include "core/frame.hpp"
#include "fuzz_check.hpp"

using namespace qv::core;
using namespace qv::crypto;

using qv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  const auto parsed = parse_group_admission(in);
  if (!parsed) return 0;
  check(size == 41 || size == 73 || size == 74);
  check(parsed->control.version <= kControlVersionMax);
  std::optional<ControlHeader> header;
  if (parsed->control.version != kControlVersionNone) {
    header.emplace();
    header->version = parsed->control.version;
    header->control_key = parsed->control.control_key.clone();
  } else {
    const Array<32> zero{};
    check(ct_equal(parsed->control.control_key.view(), zero));
  }
  const SecretBytes frame =
      group_admission_frame(parsed->slot, parsed->epoch, parsed->wrap_root.view(), header);
  const ByteView body = frame.view().subspan(2);
  check(ct_equal(body.first(41), in.first(41)));
  if (header) check(ct_equal(body.subspan(41, 32), in.subspan(41, 32)));
  if (size == 74 && header) check(ct_equal(body, in));
  return 0;
}
