#include "app/event_sink.hpp"

namespace qv::app {

void emit_log(EventSink& sink, std::string_view line) noexcept {
  // Building the payload allocates; a line that cannot be built is dropped
  // like any other failed emission.
  try {
    sink.emit(kLogEvent, nlohmann::json(std::string(line)));
  } catch (...) {
  }
}

}  // namespace qv::app
