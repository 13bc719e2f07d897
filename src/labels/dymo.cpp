/*
 * Turns status queries and prints into curl runs and reads the answers as plain text. Both
 * dymo_status and dymo_print go through request, which walks the base addresses and passes curl's
 * output to read_curl_output; the resulting Attempt decides whether the next address may be tried.
 * Printer lists are cut up by string searches, not by an XML parser. Failures travel as sentences
 * and end in the error or message of the answered record. The only shared state is the replaceable
 * service, guarded by a mutex.
 */
#include "labels/dymo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "common/process.hpp"
#include "common/utf8.hpp"

namespace fc::dymo {

namespace {

const char* const kNotRunning = "DYMO Connect is not running.";
const char* const kRejected =
    "DYMO Connect rejected the label. On a LabelWriter 550 this usually means the roll is not genuine DYMO stock.";

std::mutex g_service_mu;
std::optional<Service> g_service;

// curl's exit statuses for a request that never reached the service: it could not be sent
// (bad options, no connection) or the TLS handshake failed (including an untrusted
// certificate).
bool nothing_sent(int exit_code) {
  switch (exit_code) {
    case 1:
    case 2:
    case 3:
    case 5:
    case 6:
    case 7:
    case 35:
    case 53:
    case 54:
    case 58:
    case 59:
    case 60:
    case 64:
    case 66:
    case 77:
    case 82:
    case 83:
    case 90:
    case 91:
    case 98: return true;
    // An unlisted status, such as 28 for a time-out, counts as possibly sent, which keeps a print
    // from being repeated.
    default: return false;
  }
}

std::optional<uint16_t> parse_status(std::string_view s) {
  s = trim_ascii(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so v cannot wrap however long the text is: "70000" passes 7000,
    // reaches 70000 and is refused.
    if (v > 0xFFFF) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

}  // namespace

Service current_service() {
  std::lock_guard lk(g_service_mu);
  // A replacement wins over the environment variable. The caller gets a copy, so it works without
  // the lock and is untouched by a later set_service.
  if (g_service) return *g_service;
  Service s;
  // FC_DYMO_CONNECT_URL: where DYMO Connect listens when not at its usual address, given as
  // its printing base ("http://127.0.0.1:41951/DYMO/DLS/Printing"); only http and https.
  if (const char* url = std::getenv("FC_DYMO_CONNECT_URL"); url && *url) {
    std::string_view u(url);
    // Trailing slashes go because each operation's path starts with one. With any other scheme the
    // default addresses stay.
    if (u.rfind("http://", 0) == 0 || u.rfind("https://", 0) == 0) {
      while (!u.empty() && u.back() == '/') u.remove_suffix(1);
      s.bases = {std::string(u)};
    }
  }
  return s;
}

void set_service(std::optional<Service> service) {
  std::lock_guard lk(g_service_mu);
  g_service = std::move(service);
}

void to_json(json& j, const PrinterInfo& p) {
  j = json::object();
  j["name"] = p.name;
  j["modelName"] = p.model_name;
  j["isConnected"] = p.is_connected;
}

void to_json(json& j, const DymoFacts& f) {
  j = json::object();
  j["serviceUp"] = f.service_up;
  ojson list = ojson::array();
  for (const auto& p : f.printers) list.push_back(json(p));
  j["printers"] = std::move(list);
  j["error"] = opt(f.error);
}

void to_json(json& j, const DymoPrintOutcome& o) {
  j = json::object();
  j["ok"] = o.ok;
  j["message"] = opt(o.message);
  j["printed"] = o.printed;
}

Attempt read_curl_output(std::string_view output, int exit_code) {
  const std::string text = utf8_lossy(output);
  std::string_view all = text, status_text, answer;
  // The -w option in request puts the status after a final line feed, so the last one is the
  // divider even when the answer has several lines: "a\nb\n200" gives the answer "a\nb" and status
  // 200.
  size_t lf = all.rfind('\n');
  if (lf == std::string_view::npos) {
    status_text = trim_ascii(all);
  } else {
    status_text = all.substr(lf + 1);
    answer = all.substr(0, lf);
  }
  Attempt a;
  auto status = parse_status(status_text);
  // curl writes 000 when no HTTP response came. Only then is the exit status consulted, to tell a
  // failed connection (7) from a request that may have arrived (28).
  if (!status || *status == 0) {
    a.error = kNotRunning;
    a.not_sent = nothing_sent(exit_code);
    return a;
  }
  if (*status >= 200 && *status <= 299) {
    a.ok = true;
    a.answer = std::string(trim_ascii(answer));
    return a;
  }
  // not_sent stays false here: a service that answered with an HTTP error did receive the request.
  a.error = fmt::format("DYMO Connect refused the request (HTTP {}).", *status);
  return a;
}

Result<std::string> request(const Service& service, const std::string& path, const std::optional<std::string>& body,
                            unsigned timeout_s) {
  // Also the error when there are no base addresses at all.
  std::string last = kNotRunning;
  for (const auto& base : service.bases) {
    std::vector<std::string> argv = {service.curl,     "-s",       "--max-time", std::to_string(timeout_s), "-w",
                                     "\n%{http_code}", base + path};
    // The body goes in through standard input ("@-"), so a large label does not run into the limit
    // on argument length.
    if (body) {
      for (const char* a :
           {"-X", "POST", "-H", "Content-Type: application/x-www-form-urlencoded", "--data-binary", "@-"})
        argv.emplace_back(a);
    }
    ProcessOptions opts;
    opts.deadline = std::chrono::seconds(timeout_s + 5);  // curl's own time-out ends it first
    opts.stdin_data = body;
    opts.max_output = 8u << 20;
    Attempt a;
    auto run = run_process(argv, opts);
    if (!run.ok()) {
      a.error = fmt::format("could not run curl: {}", run.error());
      a.not_sent = true;
    } else if (run->timed_out) {
      // not_sent stays false, because curl may have delivered the body before it was stopped; a
      // print ends here.
      a.error = fmt::format("curl did not finish: still running after {} seconds", timeout_s + 5);
    } else {
      a = read_curl_output(run->out, run->exit_code);
    }
    if (a.ok) return std::move(a.answer);
    last = a.error;
    // A print that may have reached the service is never sent again: that would print a
    // second label.
    if (body && !a.not_sent) break;
  }
  return err(last);
}

// Works byte by byte, so UTF-8 text becomes one escape per byte: "A&B é" gives "A%26B+%C3%A9". The
// unsigned cast keeps the index into kHex within 0 to 15.
std::string form_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// The result is a view into `text` and is valid only as long as that text lives. Adjacent markers
// give an empty view, not nullopt.
std::optional<std::string_view> between(std::string_view text, std::string_view start, std::string_view end) {
  size_t a = text.find(start);
  if (a == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(a + start.size());
  size_t b = rest.find(end);
  if (b == std::string_view::npos) return std::nullopt;
  return rest.substr(0, b);
}

// A single pass that never reads its own output again, so "&amp;lt;" becomes "&lt;" and not "<".
std::string decode_entities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t semi = s.find(';', i + 1);
    // More than 11 characters between "&" and ";" is taken as ordinary text.
    if (semi == std::string_view::npos || semi - i > 12) {
      out += s[i++];
      continue;
    }
    std::string_view name = s.substr(i + 1, semi - i - 1);
    std::optional<uint32_t> cp;
    if (name == "amp") cp = '&';
    else if (name == "lt") cp = '<';
    else if (name == "gt") cp = '>';
    else if (name == "quot") cp = '"';
    else if (name == "apos") cp = '\'';
    else if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      std::string_view digits = name.substr(hex ? 2 : 1);
      uint32_t v = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
      // The number must use up every digit, so "&#12a;" is refused, as are zero, surrogates and
      // values beyond Unicode's last code point. "&#x41;" gives 65, the letter A.
      if (!digits.empty() && ec == std::errc() && p == digits.data() + digits.size() && v != 0 && v <= 0x10FFFF &&
          !(v >= 0xD800 && v <= 0xDFFF))
        cp = v;
    }
    if (!cp) {
      // Only the "&" is copied and the scan resumes right after it, so in "A & B &lt;" the first
      // "&" stays and the real reference is still decoded.
      out += s[i++];
      continue;
    }
    append_utf8(out, *cp);
    i = semi + 1;
  }
  return out;
}

std::vector<PrinterInfo> parse_printers(std::string_view text) {
  static constexpr std::string_view kOpen = "<LabelWriterPrinter>";
  std::vector<PrinterInfo> out;
  size_t at = text.find(kOpen);
  while (at != std::string_view::npos) {
    const size_t from = at + kOpen.size();
    const size_t next = text.find(kOpen, from);
    // Each part stops at the next opening tag, so a field missing from one printer is not filled
    // from the one after it.
    std::string_view part = text.substr(from, next == std::string_view::npos ? std::string_view::npos : next - from);
    // Moved on before the nameless entry is skipped; otherwise that `continue` would loop forever.
    at = next;
    auto name = between(part, "<Name>", "</Name>");
    if (!name) continue;
    PrinterInfo p;
    // Names are matched by the service as it knows them, so character references in the
    // list are decoded ("LabelWriter 450 &amp; Co" is the printer "LabelWriter 450 & Co").
    p.name = decode_entities(trim_ascii(*name));
    auto model = between(part, "<ModelName>", "</ModelName>");
    std::string m = model ? decode_entities(trim_ascii(*model)) : std::string();
    p.model_name = m.empty() ? p.name : m;
    auto connected = between(part, "<IsConnected>", "</IsConnected>");
    // A missing element counts as connected; one that is present must say "true", in any letter
    // case.
    p.is_connected = !connected || iequals_ascii(trim_ascii(decode_entities(*connected)), "true");
    out.push_back(std::move(p));
  }
  return out;
}

DymoFacts dymo_status(const Service& service) {
  DymoFacts f;
  try {
    auto ready = request(service, "/StatusConnected", std::nullopt, service.query_timeout_s);
    if (!ready) {
      f.error = ready.error();
      return f;
    }
    // Only "false" means not ready; any other successful answer lets the listing go ahead.
    if (iequals_ascii(trim_ascii(*ready), "false")) {
      f.error = "DYMO Connect is not ready.";
      return f;
    }
    auto list = request(service, "/GetPrinters", std::nullopt, service.query_timeout_s);
    if (!list) {
      f.error = list.error();
      return f;
    }
    // Set only after both requests succeeded, so an early return leaves it false and the list
    // empty.
    f.service_up = true;
    f.printers = parse_printers(*list);
  } catch (const std::exception& e) {
    // Drops whatever was filled in before the exception, so the record never shows a service that
    // is up beside an error.
    f = DymoFacts{};
    f.error = fmt::format("could not ask DYMO Connect: {}", e.what());
  } catch (...) {
    f = DymoFacts{};
    f.error = "could not ask DYMO Connect: unknown failure";
  }
  return f;
}

DymoPrintOutcome dymo_print(const Service& service, const std::string& printer, const std::string& label_xml,
                            uint8_t copies) {
  DymoPrintOutcome o;
  try {
    // Zero copies is treated as one.
    const uint32_t n = copies == 0 ? 1 : copies;
    const std::string body = fmt::format(
        "printerName={}&printParamsXml=&labelXml={}&labelSetXml=", form_encode(printer), form_encode(label_xml));
    // One request per copy, stopping at the first failure, when k is the number already accepted:
    // if the second of three fails, k is 1 and the message ends "(1 of 3 printed)".
    for (uint32_t k = 0; k < n; ++k) {
      auto r = request(service, "/PrintLabel", body, service.print_timeout_s);
      if (!r) {
        o.printed = k;
        o.message = k == 0 ? r.error() : fmt::format("{} ({} of {} printed)", r.error(), k, n);
        return o;
      }
      // The service can refuse a label in a successful HTTP answer, so the text must be checked as
      // well as the status.
      if (iequals_ascii(trim_ascii(*r), "false")) {
        o.printed = k;
        o.message = kRejected;
        return o;
      }
    }
    o.ok = true;
    o.printed = n;
  } catch (const std::exception& e) {
    o = DymoPrintOutcome{};
    o.message = fmt::format("printing did not run: {}", e.what());
  } catch (...) {
    o = DymoPrintOutcome{};
    o.message = "printing did not run: unknown failure";
  }
  return o;
}

}  // namespace fc::dymo
