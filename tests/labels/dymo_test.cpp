/*
 * Checks the DYMO client from its text helpers up to the commands built on it. The first tests
 * feed fixed strings to the parsers and encoders; the later ones run status and print calls
 * against local HTTPS and HTTP servers. Those calls get a list of base addresses, HTTPS first, and
 * are judged both by the record they return and by the requests each server logged, which shows
 * when the second address was tried. Whether HTTPS is trusted depends on CURL_CA_BUNDLE, set
 * before the call. Commands take no service argument, so their tests set a process-wide service or
 * an environment variable.
 */
#include "labels/dymo.hpp"

#include <gtest/gtest.h>

#include "fakes/labels/fake_dymo_service.hpp"
#include "support/invoke.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace fc::dymo;
using fc::json;
using fc::test::FakeDymo;
using fc::test::RefusedPort;
using Reply = FakeDymo::Reply;

// One connected printer. The printer counts in StatusTable and the full record in
// CommandsAnswerRecords depend on this text.
const char* const kPrinters =
    "<Printers><LabelWriterPrinter><Name>DYMO LabelWriter 450</Name><ModelName>DYMO LabelWriter 450</ModelName>"
    "<IsConnected>True</IsConnected></LabelWriterPrinter></Printers>";

// The last line of the output is the HTTP code and what stands before it is the answer. "  a\nb
// \n+201" gives code 201 and answer "a\nb": the ends are trimmed, the inner line break stays. A
// byte that is not valid UTF-8 becomes U+FFFD, and a code that does not fit 16 bits, such as
// 65536, counts as no answer.
TEST(DymoText, CurlOutput) {
  struct Case {
    std::string out;
    int exit_code;
    bool ok;
    // The answer when ok is true, otherwise the error message.
    std::string answer_or_error;
    // True only for failures before the request could leave: no connection or a failed handshake.
    // The print tests below rely on this distinction, because a request that may have arrived must
    // not be repeated at the next address.
    bool not_sent;
  } cases[] = {
      {"true\n200", 0, true, "true", false},
      {"200", 0, true, "", false},
      {" \n 204 ", 0, true, "", false},
      {"  a\nb  \n+201", 0, true, "a\nb", false},
      {"\xFF ok\n200", 0, true, "\xEF\xBF\xBD ok", false},
      {"\n000", 7, false, "DYMO Connect is not running.", true},    // no connection
      {"\n000", 60, false, "DYMO Connect is not running.", true},   // certificate not trusted
      {"\n000", 35, false, "DYMO Connect is not running.", true},   // handshake failed
      {"\n000", 28, false, "DYMO Connect is not running.", false},  // timed out: may have been received
      {"\n000", 52, false, "DYMO Connect is not running.", false},  // connection dropped without answer
      {"", 0, false, "DYMO Connect is not running.", false},
      {"garbage", 0, false, "DYMO Connect is not running.", false},
      {"\n65536", 0, false, "DYMO Connect is not running.", false},
      {"oops\n404", 0, false, "DYMO Connect refused the request (HTTP 404).", false},
      {"\n500", 0, false, "DYMO Connect refused the request (HTTP 500).", false},
      {"\n199", 0, false, "DYMO Connect refused the request (HTTP 199).", false},
      {"\n300", 0, false, "DYMO Connect refused the request (HTTP 300).", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    Attempt a = read_curl_output(c.out, c.exit_code);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(c.ok ? a.answer : a.error, c.answer_or_error);
    EXPECT_EQ(a.not_sent, c.not_sent);
  }
}

TEST(DymoText, FormEncodeBetweenAndEntities) {
  // A space becomes "+", so a real plus has to become %2B or it would be read back as a space.
  // Text outside ASCII is escaped byte by byte: the two UTF-8 bytes of one letter give %C3%A9.
  const std::pair<std::string, std::string> encoded[] = {
      {"LabelWriter 450 & Co", "LabelWriter+450+%26+Co"},
      {"\xC3\xA9", "%C3%A9"},
      {"a~b_c.d-e", "a~b_c.d-e"},
      {"<a b='1'/>\n+", "%3Ca+b%3D%271%27%2F%3E%0A%2B"},
      {"", ""},
  };
  for (const auto& [in, out] : encoded) EXPECT_EQ(form_encode(in), out);

  // The first match wins. An empty element gives an empty view while a missing one gives nullopt,
  // so callers can tell the two apart.
  EXPECT_EQ(between("x<a>1</a><a>2</a>", "<a>", "</a>"), std::optional<std::string_view>("1"));
  EXPECT_EQ(between("<a></a>", "<a>", "</a>"), std::optional<std::string_view>(""));
  EXPECT_EQ(between("</a><a>", "<a>", "</a>"), std::nullopt);  // the end must follow the start
  EXPECT_EQ(between("no markers", "<a>", "</a>"), std::nullopt);

  // Decoding makes a single pass: "&amp;amp;" gives "&amp;" and is not decoded again. References
  // that name no valid character stay as written, among them zero, the surrogate D800 and 110000,
  // one past the last Unicode code point.
  const std::pair<std::string, std::string> entities[] = {
      {"A &amp; B", "A & B"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"caf&#233; caf&#xE9; &#x1F600;", "caf\xC3\xA9 caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"&amp;amp;", "&amp;"},
      {"a & b; &bogus; &#0; &#xD800; &#x110000; &#; &#x;", "a & b; &bogus; &#0; &#xD800; &#x110000; &#; &#x;"},
      {"tail &amp", "tail &amp"},
  };
  for (const auto& [in, out] : entities) EXPECT_EQ(decode_entities(in), out);
}

TEST(DymoText, PrinterList) {
  // Six printer elements give five entries, as the one without a name is dropped, and so is the
  // name ahead of the first element. The last two elements lack their closing tag, which must
  // neither merge them nor lose one.
  const std::string text =
      "<Name>Before Any Printer</Name>"
      "<LabelWriterPrinter><Name> Plain </Name><ModelName>LabelWriter 450</ModelName></LabelWriterPrinter>"
      "<LabelWriterPrinter><Name>No Model</Name><ModelName> </ModelName><IsConnected>True</IsConnected></LabelWriterPrinter>"
      "<LabelWriterPrinter><ModelName>Nameless</ModelName></LabelWriterPrinter>"
      "<LabelWriterPrinter><Name>Office &amp; Co</Name><IsConnected>yes</IsConnected></LabelWriterPrinter>"
      "<LabelWriterPrinter><Name>Caf&#233;</Name><ModelName>LW &lt;550&gt;</ModelName><IsConnected> FALSE </IsConnected>"
      "<LabelWriterPrinter><Name>Last</Name><IsConnected>tRuE</IsConnected>";
  auto list = parse_printers(text);
  ASSERT_EQ(list.size(), 5u);
  auto expect = [&](size_t i, const char* name, const char* model, bool connected) {
    EXPECT_EQ(list[i].name, name) << i;
    EXPECT_EQ(list[i].model_name, model) << i;
    EXPECT_EQ(list[i].is_connected, connected) << i;
  };
  // No IsConnected element counts as connected.
  expect(0, "Plain", "LabelWriter 450", true);
  // A blank model name falls back to the printer's name, as a missing one does for the next entry.
  expect(1, "No Model", "No Model", true);
  // Only "true" means connected, in whatever case and with spaces around it trimmed; "yes" does
  // not.
  expect(2, "Office & Co", "Office & Co", false);
  expect(3, "Caf\xC3\xA9", "LW <550>", false);
  expect(4, "Last", "Last", true);
  EXPECT_TRUE(parse_printers("<Name>Only</Name>").empty());
}

// ---- against the stand-in service ----

class DymoService : public ::testing::Test {
 protected:
  // Made on first use and shared by the tests that need it. The folder is declared first because
  // the certificate is written into it, and statics are destroyed in reverse order, so it outlives
  // the object that refers to its files.
  static const fc::test::SelfSigned& cert() {
    static fc::test::TempDir dir;
    static fc::test::SelfSigned c = fc::test::make_self_signed(dir.str());
    return c;
  }
  // The order of the bases is the order they are tried in. The remaining fields keep their
  // defaults unless a test changes them.
  static Service service(std::string https, std::string http) {
    Service s;
    s.bases = {std::move(https), std::move(http)};
    return s;
  }
  // The service set for commands is process-wide, so it is cleared even after a failed assertion;
  // otherwise the next test would inherit an address whose server is gone.
  void TearDown() override { set_service(std::nullopt); }
};

TEST_F(DymoService, StatusTable) {
  struct Case {
    const char* name;
    // The server's certificate is self-signed, so without trusted the handshake fails even though
    // the port is open.
    bool https_up, trusted;
    std::vector<Reply> https_status, https_printers;
    bool http_up;
    std::vector<Reply> http_status, http_printers;
    bool up;
    std::optional<std::string> error;
    size_t printers;
  } cases[] = {
      {"nothing listens", false, false, {}, {}, false, {}, {}, false, "DYMO Connect is not running.", 0},
      {"untrusted certificate, HTTP answers",
       true,
       false,
       {{200, "true"}},
       {{200, kPrinters}},
       true,
       {{200, "true"}},
       {{200, kPrinters}},
       true,
       std::nullopt,
       1},
      {"trusted HTTPS answers",
       true,
       true,
       {{200, "true"}},
       {{200, kPrinters}},
       true,
       {{500, ""}},
       {{500, ""}},
       true,
       std::nullopt,
       1},
      {"HTTPS 500, HTTP closed",
       true,
       true,
       {{500, "boom"}},
       {},
       false,
       {},
       {},
       false,
       "DYMO Connect is not running.",
       0},
      {"both 404",
       true,
       true,
       {{404, ""}},
       {},
       true,
       {{404, ""}},
       {},
       false,
       "DYMO Connect refused the request (HTTP 404).",
       0},
      {"not ready",
       false,
       false,
       {},
       {},
       true,
       {{200, "  FALSE  "}},
       {{200, kPrinters}},
       false,
       "DYMO Connect is not ready.",
       0},
      {"printer list refused",
       false,
       false,
       {},
       {},
       true,
       {{200, "true"}},
       {{503, ""}},
       false,
       "DYMO Connect refused the request (HTTP 503).",
       0},
      {"no printers", false, false, {}, {}, true, {{200, "true"}}, {{200, "<Printers />"}}, true, std::nullopt, 0},
  };
  // A status query prints nothing, so unlike a print it moves on to HTTP even after HTTPS answered
  // with an error. When both fail, the later failure is reported: HTTPS 500 followed by a closed
  // HTTP port gives "not running", not the 500.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An optional, so that only the trusted rows set the variable, and only for the length of the
    // row.
    std::optional<fc::test::ScopedEnv> ca;
    if (c.trusted) ca.emplace("CURL_CA_BUNDLE", cert().cert);
    // Supplies an address that refuses connections for whichever side the row leaves down.
    RefusedPort closed;
    std::unique_ptr<FakeDymo> https, http;
    if (c.https_up) {
      https = std::make_unique<FakeDymo>(cert().cert, cert().key);
      https->on("/StatusConnected", c.https_status);
      https->on("/GetPrinters", c.https_printers);
    }
    if (c.http_up) {
      http = std::make_unique<FakeDymo>();
      http->on("/StatusConnected", c.http_status);
      http->on("/GetPrinters", c.http_printers);
    }
    DymoFacts f =
        dymo_status(service(https ? https->base() : closed.base("https"), http ? http->base() : closed.base("http")));
    EXPECT_EQ(f.service_up, c.up);
    EXPECT_EQ(f.error, c.error);
    EXPECT_EQ(f.printers.size(), c.printers);
    // The std::string makes this compare text instead of pointers. The handshake count is a
    // minimum, while the empty request log proves that nothing was sent over the untrusted
    // connection.
    if (c.name == std::string("untrusted certificate, HTTP answers")) {
      EXPECT_GE(https->failed_handshakes(), 1);
      EXPECT_TRUE(https->requests().empty());
    }
    // The two requests are the status and the printer list. HTTP is set to answer 500 here, but it
    // must not be asked at all.
    if (c.name == std::string("trusted HTTPS answers")) {
      EXPECT_EQ(https->requests().size(), 2u);
      EXPECT_TRUE(http->requests().empty());
    }
    if (c.name == std::string("not ready")) {
      EXPECT_EQ(http->requests().size(), 1u);  // no printer list asked
    }
  }
}

// Zero copies are treated as one. The refused HTTPS connection proves the form was not sent, so it
// goes to HTTP.
TEST_F(DymoService, PrintSendsOneFormPerCopy) {
  FakeDymo http;
  http.on("/PrintLabel", Reply{200, "true"});
  RefusedPort closed;
  const std::string xml = "<DieCutLabel Version=\"8.0\"><Text>Drive A & B</Text></DieCutLabel>";
  auto o = dymo_print(service(closed.base("https"), http.base()), "LabelWriter 450 & Co", xml, 0);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.message, std::nullopt);
  EXPECT_EQ(o.printed, 1u);
  auto reqs = http.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/PrintLabel");
  EXPECT_EQ(reqs[0].content_type, "application/x-www-form-urlencoded");
  // The two unused fields are still sent, empty. The expected body calls form_encode itself, so
  // the literal below pins what that function gives for this label.
  EXPECT_EQ(reqs[0].body,
            "printerName=LabelWriter+450+%26+Co&printParamsXml=&labelXml=" + form_encode(xml) + "&labelSetXml=");
  EXPECT_EQ(form_encode(xml),
            "%3CDieCutLabel+Version%3D%228.0%22%3E%3CText%3EDrive+A+%26+B%3C%2FText%3E%3C%2FDieCutLabel%3E");
}

TEST_F(DymoService, PrintOutcomeTable) {
  // Expected when the service answers with success but the text "false"; an HTTP error gives the
  // "refused" message instead.
  const std::string rejected =
      "DYMO Connect rejected the label. On a LabelWriter 550 this usually means the roll is not genuine DYMO stock.";
  struct Case {
    const char* name;
    bool https_up;  // trusted, answering with https_replies
    std::vector<Reply> https_replies;
    bool http_up;
    std::vector<Reply> http_replies;
    uint8_t copies;
    bool ok;
    // Copies finished before the first failure, which ends the run. With replies 200 and 500 for
    // three copies, one is printed, two requests are made and the third copy is never sent.
    uint32_t printed;
    // A refusal after a printed copy carries the count, "(1 of 3 printed)"; a rejection keeps its
    // plain text even then.
    std::optional<std::string> message;
    size_t https_requests, http_requests;
  } cases[] = {
      {"three copies", false, {}, true, {{200, "true"}}, 3, true, 3, std::nullopt, 0, 3},
      {"second of three refused",
       false,
       {},
       true,
       {{200, ""}, {500, ""}},
       3,
       false,
       1,
       "DYMO Connect refused the request (HTTP 500). (1 of 3 printed)",
       0,
       2},
      {"first copy rejected", false, {}, true, {{200, " False "}}, 2, false, 0, rejected, 0, 1},
      {"second copy rejected", false, {}, true, {{200, "true"}, {200, "false"}}, 2, false, 1, rejected, 0, 2},
      {"nothing listens", false, {}, false, {}, 1, false, 0, "DYMO Connect is not running.", 0, 0},
      // A print that reached the service over HTTPS is never sent again over HTTP.
      {"HTTPS answers 500",
       true,
       {{500, ""}},
       true,
       {{200, "true"}},
       1,
       false,
       0,
       "DYMO Connect refused the request (HTTP 500).",
       1,
       0},
      {"HTTPS drops the connection",
       true,
       {{200, "", 0, true}},
       true,
       {{200, "true"}},
       1,
       false,
       0,
       "DYMO Connect is not running.",
       1,
       0},
      {"HTTPS times out",
       true,
       {{200, "true", 3000}},
       true,
       {{200, "true"}},
       1,
       false,
       0,
       "DYMO Connect is not running.",
       1,
       0},
      {"HTTPS prints", true, {{200, "true"}}, true, {{200, "true"}}, 2, true, 2, std::nullopt, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row trusts the certificate, so the HTTPS failures here come after the handshake, when
    // the label may already have been received.
    fc::test::ScopedEnv ca("CURL_CA_BUNDLE", cert().cert);
    RefusedPort closed;
    std::unique_ptr<FakeDymo> https, http;
    if (c.https_up) {
      https = std::make_unique<FakeDymo>(cert().cert, cert().key);
      https->on("/PrintLabel", c.https_replies);
    }
    if (c.http_up) {
      http = std::make_unique<FakeDymo>();
      http->on("/PrintLabel", c.http_replies);
    }
    Service s = service(https ? https->base() : closed.base("https"), http ? http->base() : closed.base("http"));
    // Shorter than the 3000 ms delay of the time-out row, so that row fails on time without
    // slowing the test much.
    s.print_timeout_s = 1;
    auto o = dymo_print(s, "LabelWriter 450", "<DieCutLabel/>", c.copies);
    EXPECT_EQ(o.ok, c.ok);
    EXPECT_EQ(o.printed, c.printed);
    EXPECT_EQ(o.message, c.message);
    // A side that was never started counts as zero requests.
    EXPECT_EQ(https ? https->requests().size() : 0u, c.https_requests);
    EXPECT_EQ(http ? http->requests().size() : 0u, c.http_requests);
  }
}

// CURL_CA_BUNDLE is not set here, so the handshake fails before a label is sent and HTTP may take
// over. The fallback is not remembered: two copies make two failed handshakes and two HTTP
// requests.
TEST_F(DymoService, UntrustedCertificateFallsBackToHttpOncePerCopy) {
  FakeDymo https(cert().cert, cert().key);
  https.on("/PrintLabel", Reply{200, "true"});
  FakeDymo http;
  http.on("/PrintLabel", Reply{200, "true"});
  auto o = dymo_print(service(https.base(), http.base()), "LabelWriter 450", "<DieCutLabel/>", 2);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.printed, 2u);
  EXPECT_EQ(https.failed_handshakes(), 2);
  EXPECT_TRUE(https.requests().empty());
  EXPECT_EQ(http.requests().size(), 2u);
}

TEST_F(DymoService, CurlThatCannotRun) {
  Service s;
  s.curl = "/nonexistent/curl";
  auto f = dymo_status(s);
  EXPECT_FALSE(f.service_up);
  ASSERT_TRUE(f.error);
  // rfind from position 0 tests for a prefix, leaving the system's own reason after it open.
  EXPECT_EQ(f.error->rfind("could not run curl: ", 0), 0u) << *f.error;
  auto o = dymo_print(s, "p", "<x/>", 1);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.message->rfind("could not run curl: ", 0), 0u);
}

TEST_F(DymoService, CommandsAnswerRecords) {
  FakeDymo http;
  http.on("/StatusConnected", Reply{200, "true"});
  http.on("/GetPrinters", Reply{200, kPrinters});
  http.on("/PrintLabel", Reply{200, "true"});
  RefusedPort closed;
  // The commands below reach the fake through this setting, as their arguments name no address.
  set_service(service(closed.base("https"), http.base()));

  auto st = fc::test::invoke("dymo_status");
  ASSERT_TRUE(st.found);
  ASSERT_TRUE(st.result.ok());
  EXPECT_EQ(
      st.result.value(),
      json::parse(R"({"serviceUp":true,"printers":[{"name":"DYMO LabelWriter 450","modelName":"DYMO LabelWriter 450",)"
                  R"("isConnected":true}],"error":null})"));

  auto pr = fc::test::invoke("dymo_print",
                             {{"printer", "DYMO LabelWriter 450"}, {"labelXml", "<DieCutLabel/>"}, {"copies", 2}});
  ASSERT_TRUE(pr.result.ok()) << pr.result.error();
  EXPECT_EQ(pr.result.value(), json::parse(R"({"ok":true,"message":null,"printed":2})"));

  // 256 is one above the largest u8. It is refused while the arguments are read, so no request is
  // added to the count below.
  auto bad = fc::test::invoke("dymo_print", {{"printer", "x"}, {"labelXml", "<x/>"}, {"copies", 256}});
  ASSERT_FALSE(bad.result.ok());
  EXPECT_EQ(bad.result.error(),
            "invalid args `copies` for command `dymo_print`: invalid value: integer `256`, expected u8");
  EXPECT_EQ(http.requests().size(), 4u);  // status, printers, two copies
}

TEST_F(DymoService, AddressSettingNamesTheOnlyBase) {
  FakeDymo http;
  http.on("/StatusConnected", Reply{200, "true"});
  http.on("/GetPrinters", Reply{200, kPrinters});
  {
    // The trailing slash must be dropped, or the paths appended to the base would start with two.
    // No service is set in this test, so the command reads the variable too.
    fc::test::ScopedEnv url("FC_DYMO_CONNECT_URL", http.base() + "/");
    EXPECT_EQ(current_service().bases, std::vector<std::string>{http.base()});
    auto st = fc::test::invoke("dymo_status");
    ASSERT_TRUE(st.result.ok());
    EXPECT_EQ(st.result.value()["serviceUp"], true);
    EXPECT_EQ(http.requests().size(), 2u);
  }
  // An empty value, a scheme other than HTTP and an address without a scheme each leave the
  // default bases in place.
  for (const char* ignored : {"", "file:///etc/passwd", "127.0.0.1:41951"}) {
    fc::test::ScopedEnv url("FC_DYMO_CONNECT_URL", ignored);
    EXPECT_EQ(current_service().bases, Service{}.bases) << ignored;
  }
}

}  // namespace
