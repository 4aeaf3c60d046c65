// qv_page_server: the page tests' window onto the embedded page. It holds
// the same embedded files and the same shim as the program `vellmoran`, and
// answers with the shell's own serving routine, so a browser under test
// gets every file with the content type and policy header the window would
// give it. Test code, never shipped.
//
// JSON lines on standard input, one answer line each on standard output:
//   {"path":"/app.js"}  → {"status":200,"type":"...","policy":"..."|null,"body":"<base64>"}
//                         or {"status":404} when the shell would serve nothing
//   {"shim":true}       → {"body":"<base64>"}: the page interface the shell injects
// The end of input ends the program.
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include <sodium.h>
#include <nlohmann/json.hpp>

#include "shell/page_files.hpp"

namespace qv::shell {
PageFiles page_interface_files();
}

namespace {

std::string base64(std::span<const std::uint8_t> bytes) {
  std::vector<char> out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  return std::string(out.data());
}

nlohmann::json answer(const nlohmann::json& request) {
  if (request.contains("shim")) {
    for (const auto& f : qv::shell::page_interface_files())
      if (f.key == "/page_interface.js") return {{"body", base64(f.bytes)}};
    return {{"status", 404}};
  }
  if (!request.contains("path") || !request["path"].is_string()) return {{"status", 400}};
  const auto served =
      qv::shell::serve(qv::shell::window_page(), request["path"].get<std::string>());
  if (!served) return {{"status", 404}};
  return {{"status", 200},
          {"type", served->content_type},
          {"policy", served->policy ? nlohmann::json(*served->policy) : nlohmann::json(nullptr)},
          {"body", base64(served->body)}};
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    const auto request = nlohmann::json::parse(line, nullptr, false);
    const auto reply = request.is_object() ? answer(request) : nlohmann::json{{"status", 400}};
    std::cout << reply.dump() << "\n" << std::flush;
  }
  return 0;
}
