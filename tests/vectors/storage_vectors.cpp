// Known-answer functions of the deputy link and the attempts record.
#include "core/attempts.hpp"
#include "core/deputy_link.hpp"
#include "vectors/vector_registry.hpp"

namespace qv::crypto::vectors {
namespace {

const VectorFunctions registered_storage{
    {"format_deputy_link",
     [](const Inputs& in) { return core::format_deputy_link(in.array<32>("secret")); }},
    {"parse_deputy_link",
     [](const Inputs& in) {
       const auto secret = core::parse_deputy_link(in.text("text"));
       // Text that does not parse gives "none".
       return secret ? to_hex(secret->view()) : std::string("none");
     }},
    {"encode_attempts_record",
     [](const Inputs& in) {
       core::AttemptsRecord record;
       record.failures = static_cast<std::uint32_t>(in.number("failures"));
       // A wipe_limit of zero leaves the record's default in place, so a vector cannot set the
       // limit to zero; the value is also narrowed to 32 bits.
       if (const auto limit = static_cast<std::uint32_t>(in.number("wipe_limit"))) {
         record.wipe_limit = limit;
       }
       record.last_failure = in.number("last_failure");
       // failures and wipe_limit are both narrowed to 32 bits, while last_failure is stored as
       // given.
       return to_hex(core::encode_attempts_record(record));
     }},
};

}  // namespace
}  // namespace qv::crypto::vectors
