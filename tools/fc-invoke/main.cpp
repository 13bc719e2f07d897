// fc-invoke <command> [<json-args> | @<file> | -]
// Runs one command through the real dispatcher in this process. Each event goes to standard
// error as one JSON line {"event": name, "payload": value}; the answer goes to standard output
// as {"ok": value} or {"err": "text"}; the exit status is 0 for success and 1 for a failure.
// A raw-bytes answer (the bytes a page receives as a binary buffer) is written as a JSON
// array of numbers, one per byte: {"ok": [123, 125]}.
// Arguments too large for a command line are read from a file ("@/path/args.json") or from
// standard input ("-"); neither form is valid JSON text, so no argument is misread.
#include <array>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>

#include "app/dispatcher.hpp"
#include "common/events.hpp"
#include "common/log.hpp"

namespace {

/** The argument text: as given, or the contents of "@<file>" or of standard input for "-". */
std::optional<std::string> argument_text(const std::string& arg) {
  if (arg == "-") {
    std::ostringstream all;
    all << std::cin.rdbuf();
    return all.str();
  }
  if (arg.size() > 1 && arg.front() == '@') {
    std::ifstream in(arg.substr(1), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream all;
    all << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return all.str();
  }
  return arg;
}

}  // namespace

int main(int argc, char** argv) {
  using fc::json;
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: fc-invoke <command> [<json-args> | @<file> | -]\n";
    return 2;
  }
  // Standard output carries the answer alone, so log lines stay off it.
  fc::log::set_stdout(false);
  std::mutex err_mu;
  fc::events::set_sink([&](std::string_view name, const json& payload) {
    std::lock_guard lk(err_mu);
    std::cerr << fc::dump_compact(json{{"event", name}, {"payload", payload}}) << "\n" << std::flush;
  });
  fc::app::Call call;
  call.command = argv[1];
  call.window = "main";
  if (argc == 3) {
    auto text = argument_text(argv[2]);
    if (!text) {
      std::cerr << "fc-invoke: can't read the arguments from " << (argv[2] + 1) << "\n";
      return 2;
    }
    auto parsed = fc::parse_json(*text);
    if (!parsed) {
      std::cerr << "fc-invoke: the arguments are not valid JSON\n";
      return 2;
    }
    call.args = *parsed;
  }
  std::promise<fc::app::CommandResult> done;
  auto fut = done.get_future();
  std::string name = call.command;
  bool taken = fc::app::dispatch(std::move(call), [&](fc::app::CommandResult r) { done.set_value(std::move(r)); });
  fc::app::CommandResult r = taken ? fut.get() : fc::app::CommandResult(fc::err(fc::app::not_found_text(name)));
  fc::events::set_sink(nullptr);
  if (r.ok()) {
    std::cout << "{\"ok\":";
    const json& v = r.value();
    if (fc::app::is_prewritten(v)) {
      std::cout << fc::app::prewritten_text(v);
    } else if (v.is_binary()) {
      // Each byte as "<number>," from a table, the last comma dropped.
      static const auto digits = [] {
        std::array<std::string, 256> t;
        for (int b = 0; b < 256; ++b) t[b] = std::to_string(b) + ",";
        return t;
      }();
      const auto& bytes = v.get_binary();
      std::string out;
      out.reserve(bytes.size() * 4 + 2);
      out += '[';
      for (uint8_t b : bytes) out += digits[b];
      if (!bytes.empty()) out.pop_back();
      out += ']';
      std::cout << out;
    } else {
      std::cout << fc::dump_compact(v);
    }
    std::cout << '}' << std::endl;
    return 0;
  }
  std::cout << fc::dump_compact(json{{"err", r.error()}}) << std::endl;
  return 1;
}
