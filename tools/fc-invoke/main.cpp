// fc-invoke <command> [<json-args> | @<file> | -]
// Runs one command through the real dispatcher in this process. Each event goes to standard
// error as one JSON line {"event": name, "payload": value}; the answer goes to standard output
// as {"ok": value} or {"err": "text"}; the exit status is 0 for success and 1 for a failure.
// A raw-bytes answer (the bytes a page receives as a binary buffer) is written as the page
// channel writes it where it carries text only: {"bytes": "<the bytes in base64>"}.
// Arguments too large for a command line are read from a file ("@/path/args.json") or from
// standard input ("-"); neither form is valid JSON text, so no argument is misread. Arguments
// past the JSON limits (nesting, size) answer {"err": "<sentence>"} and exit with status 2.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>

#include "commands/dispatcher.hpp"
#include "common/events.hpp"
#include "common/log.hpp"

namespace {

/** The argument text: as given, or the contents of "@<file>" or of standard input for "-". */
std::optional<std::string> argument_text(const std::string& arg) {
  if (arg == "-") return fc::read_descriptor<std::string>(STDIN_FILENO);
  if (arg.size() > 1 && arg.front() == '@') {
    int fd = ::open(arg.c_str() + 1, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto text = fc::read_descriptor<std::string>(fd);
    ::close(fd);
    return text;
  }
  return arg;
}

void put(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

/** {"bytes": "<base64>"}, written a piece at a time (answers can be hundreds of megabytes). */
void put_bytes(const std::vector<std::uint8_t>& bytes) {
  put("{\"bytes\":\"");
  constexpr size_t kPiece = 3 << 20;
  std::string piece;
  piece.reserve(kPiece / 3 * 4);
  for (size_t at = 0; at < bytes.size(); at += kPiece) {
    piece.clear();
    fc::append_base64(piece, bytes.data() + at, std::min(kPiece, bytes.size() - at));
    put(piece);
  }
  put("\"}\n");
}

}  // namespace

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): an escaping exception is a fault and ends it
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
    auto parsed = fc::read_json_taking(std::move(*text), fc::JsonRead{.subject = "The arguments are"});
    if (!parsed.ok()) {
      put(fc::dump_compact(json{{"err", parsed.error()}}) + "\n");
      std::fflush(stdout);
      std::cerr << "fc-invoke: the arguments are not valid JSON: " << parsed.error() << "\n";
      return 2;
    }
    call.args = std::move(parsed).value();
  }
  std::promise<fc::app::CommandResult> done;
  auto fut = done.get_future();
  std::string name = call.command;
  bool taken = fc::app::dispatch(std::move(call), [&](fc::app::CommandResult r) { done.set_value(std::move(r)); });
  fc::app::CommandResult r = taken ? fut.get() : fc::app::CommandResult(fc::err(fc::app::not_found_text(name)));
  fc::events::set_sink(nullptr);
  if (r.ok()) {
    const json& v = r.value();
    if (v.is_binary() && !fc::app::is_prewritten(v)) {
      put_bytes(v.get_binary());
    } else {
      put("{\"ok\":");
      put(fc::app::is_prewritten(v) ? fc::app::prewritten_text(v) : std::string_view(fc::dump_compact(v)));
      put("}\n");
    }
    std::fflush(stdout);
    return 0;
  }
  put(fc::dump_compact(json{{"err", r.error()}}) + "\n");
  std::fflush(stdout);
  return 1;
}
