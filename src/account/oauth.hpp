#pragma once
// The loopback end of a browser sign-in. `listen` picks the first port of a short list that
// nothing serves on either loopback address, listens on it on 127.0.0.1 and, where it can be
// bound, [::1], and waits on one short-lived thread for the browser's redirect. The first
// request carrying a `code` or an `error` and the expected `state` (a request without a state
// only when the listener was started without one) is answered with a small page and handed on as one "oauth://callback"
// event; every other request gets a 400. The listener ends after that request, at its deadline, or when a newer
// listener starts (then silently: an abandoned attempt never settles a newer one).
//
// Listening sockets are close-on-exec and never SO_REUSEPORT, so a child started meanwhile
// never holds the port and nothing else can share it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace fc::oauth {

inline constexpr const char* kEvent = "oauth://callback";
inline constexpr const char* kNoPort = "no free OAuth port (8765-8767)";
inline constexpr const char* kTimedOut = "Sign-in timed out.";

// The redirect's query: each field absent or a decoded text (possibly empty).
struct Params {
  std::optional<std::string> code;
  std::optional<std::string> error;  // `error` or `error_description`, whichever came first
  std::optional<std::string> state;
};

// Parses the query of a request target ("/path?code=...&state=..."). Pure.
Params parse_params(std::string_view target);

// The event's payload: {"code": text or null, "error": text or null}, in that order.
json callback_payload(const std::optional<std::string>& code, const std::optional<std::string>& error);

// The two replies, byte for byte.
const std::string& rejected_reply();  // 66 bytes
const std::string& accepted_reply();  // headers and the 337-byte page

struct ListenOptions {
  std::vector<uint16_t> ports{8765, 8766, 8767};
  std::chrono::milliseconds deadline{std::chrono::seconds(300)};
  std::chrono::milliseconds probe_timeout{250};
  // Where the one event goes; events::emit when empty.
  std::function<void(const json& payload)> emit;
};

// Starts a listener for `state` and answers its port, or kNoPort, or "oauth listener: " and
// the system's text. Ends any listener an earlier call started, without its event.
Result<uint16_t> listen(const std::string& state, ListenOptions opts = {});

// Ends the current listener without its event (at exit, and in tests); waits for its thread.
void stop_current();

}  // namespace fc::oauth
