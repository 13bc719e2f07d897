#pragma once
// DYMO LabelWriter printing through DYMO Connect, the printer maker's service on this
// computer's loopback interface. Every request runs curl as a child process (argv only, with a
// deadline), over HTTPS with normal certificate checks first and then over plain HTTP. No
// state is kept between calls.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace fc::dymo {

struct PrinterInfo {
  std::string name;
  std::string model_name;
  bool is_connected = true;
};
void to_json(json& j, const PrinterInfo& p);  // {"name","modelName","isConnected"}

// The answer of dymo_status.
struct DymoFacts {
  bool service_up = false;            // answered, ready, and listed its printers
  std::vector<PrinterInfo> printers;  // empty unless service_up
  std::optional<std::string> error;   // null when service_up
};
void to_json(json& j, const DymoFacts& f);  // {"serviceUp","printers","error"}

// The answer of dymo_print.
struct DymoPrintOutcome {
  bool ok = false;
  std::optional<std::string> message;  // null on success
  uint32_t printed = 0;                // copies the service accepted
};
void to_json(json& j, const DymoPrintOutcome& o);  // {"ok","message","printed"}

// Where the service is and how long each kind of request may take.
struct Service {
  // Tried in this order; each is followed directly by the operation's path.
  // FC_DYMO_CONNECT_URL, when set to an http or https address, is the only one.
  std::vector<std::string> bases = {"https://127.0.0.1:41951/DYMO/DLS/Printing",
                                    "http://127.0.0.1:41951/DYMO/DLS/Printing"};
  std::string curl = "/usr/bin/curl";
  unsigned query_timeout_s = 3;   // "/StatusConnected", "/GetPrinters"
  unsigned print_timeout_s = 60;  // "/PrintLabel"
};
// The service the commands use: the real one unless a test replaced it.
Service current_service();
// Replaces the service the commands use; nullopt restores the real one. For tests.
void set_service(std::optional<Service> service);

// How one curl run ended, read from its output and exit status.
struct Attempt {
  bool ok = false;
  std::string answer;  // the answer, trimmed, when ok
  std::string error;   // the sentence when not ok
  // Nothing reached the service: the connection or the TLS handshake failed, or curl did not
  // start. Only then may a request with a body be sent again to the next base address.
  bool not_sent = false;
};
// Reads curl's output (the answer, a line feed, the HTTP status) and exit status.
Attempt read_curl_output(std::string_view output, int exit_code);

// One request: `path` under each base address in order, with an optional form-encoded body
// (then a POST). A request without a body moves on to the next address after any failure; one
// with a body only when nothing reached the service, so a label is never printed twice. The
// error is the last attempt's sentence.
Result<std::string> request(const Service& service, const std::string& path, const std::optional<std::string>& body,
                            unsigned timeout_s);

std::string form_encode(std::string_view s);
// The text between the first `start` and the first `end` after it; nullopt when either is
// missing.
std::optional<std::string_view> between(std::string_view text, std::string_view start, std::string_view end);
// Replaces the XML character references (&amp; &lt; &gt; &quot; &apos; &#N; &#xH;) in a text;
// anything that is not a valid reference is kept as it is.
std::string decode_entities(std::string_view s);
// The printers of a "/GetPrinters" answer, in the order of the text.
std::vector<PrinterInfo> parse_printers(std::string_view text);

// The bodies of the two commands; every failure is a record with a message.
DymoFacts dymo_status(const Service& service);
DymoPrintOutcome dymo_print(const Service& service, const std::string& printer, const std::string& label_xml,
                            uint8_t copies);

}  // namespace fc::dymo
