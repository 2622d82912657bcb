// Calls read from outside text and answers on their way back: every call settles with an answer that can be
// written, whatever it holds, and a reply keeps the caller's id as it was written.
#include "app/wire.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/application.hpp"
#include "json/parse.hpp"
#include "support/test_support.hpp"

namespace zavo::app {
namespace {

// Each case pairs raw call text with one flattened outcome string, so the command, payload, origin
// and id of a call, or the kind and id of an error, are checked in a single comparison.
TEST(CallMessages, ReadOnlyWellFormedCalls) {
  struct Case {
    std::string text;
    std::string outcome;  // "cmd|payload|origin|id" for a call ("-": no origin), else "malformed"/"bytes" and the id
  };
  // Flattens either result into the outcome format. An error gives its kind and its id as JSON
  // text, so a string id keeps its quotes. A bytes payload shows only its length, and a JSON
  // payload shows its dump().
  auto describe = [](const std::expected<CallMessage, CallMessageError>& m) -> std::string {
    if (!m) return (m.error().kind == CallMessageError::Kind::BadBytes ? "bytes " : "malformed ") + m.error().id;
    const std::string payload = std::holds_alternative<Bytes>(m->payload)
                                    ? "bytes:" + std::to_string(std::get<Bytes>(m->payload).size())
                                    : std::get<json::Value>(m->payload).dump();
    return m->command + "|" + payload + "|" + m->origin.value_or("-") + "|" + m->id;
  };
  // From the table: a missing id reads as null and missing args as {}. A "bytes" array wins over
  // "args". A 20-digit id keeps its digits as written. A bytes field that is not an array of
  // values 0..255 gives a BadBytes error. A bad origin or cmd, a missing cmd, a top level that is
  // not an object, invalid text or args nested 200 deep give malformed, with the id whenever one
  // could be read.
  const Case cases[] = {
      {R"({"id":1,"cmd":"validate_epsg","args":{"code":4326},"origin":"https://a.b"})",
       R"(validate_epsg|{"code":4326}|https://a.b|1)"},
      {R"({"cmd":"x"})", "x|{}|-|null"},
      {R"({"cmd":"x","args":null})", "x|null|-|null"},
      {R"({"cmd":"x","bytes":[0,255],"args":{"a":1}})", "x|bytes:2|-|null"},
      {R"({"id":99999999999999999999,"cmd":"x"})", "x|{}|-|99999999999999999999"},
      {R"({"id":7,"cmd":"x","bytes":[256]})", "bytes 7"},
      {R"({"id":7,"cmd":"x","bytes":{"0":1}})", "bytes 7"},
      {R"({"id":7,"cmd":"x","bytes":[-1]})", "bytes 7"},
      {R"({"id":"q","cmd":"x","origin":null})", R"(malformed "q")"},
      {R"({"id":2,"cmd":"x","origin":5})", "malformed 2"},
      {R"({"id":2,"cmd":5})", "malformed 2"},
      {R"({"id":2})", "malformed 2"},
      {R"([{"cmd":"x"}])", "malformed null"},
      {"\xff", "malformed null"},
      {"{\"cmd\":\"x\",\"args\":" + std::string(200, '[') + std::string(200, ']') + "}", "malformed null"},
  };
  for (const auto& c : cases) {
    // The trace is cut to 80 characters so the 400-bracket case stays readable.
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(describe(read_call_message(c.text)), c.outcome);
  }
}

// serialise_answer turns an Answer into a Reply of kind Value, Failure or Binary along with its
// JSON text. reply_object then wraps that text under the caller's id.
TEST(Answers, SerialisedSoThatEveryCallSettles) {
  struct Case {
    Answer answer;
    Reply::Kind kind;
    std::string json;
  };
  // Object keys keep insertion order ("b" before "a"). A value holding text that is not UTF-8
  // becomes a Failure naming the command. A bad byte inside an error message is written as a
  // backslash escape. Quotes and newlines in a message are JSON-escaped.
  const Case cases[] = {
      {events::Payload{{"b", 1}, {"a", "\xC3\xA9"}}, Reply::Kind::Value, "{\"b\":1,\"a\":\"\xC3\xA9\"}"},
      {events::Payload::array({"ok", "caf\xE9"}), Reply::Kind::Failure,
       R"("Command fs|read_dir answered with text that is not UTF-8")"},
      {std::unexpected(std::string("File not found: /d/caf\xE9.las")), Reply::Kind::Failure,
       R"("File not found: /d/caf\\xE9.las")"},
      {std::unexpected(std::string("quote \" and \n")), Reply::Kind::Failure, R"("quote \" and \n")"},
  };
  for (const auto& c : cases) {
    const Reply reply = serialise_answer("fs|read_dir", c.answer);
    EXPECT_EQ(reply.kind, c.kind);
    EXPECT_EQ(reply.json, c.json);
  }
  // A binary payload keeps its raw bytes in the Reply rather than in its JSON text.
  const Reply bytes = serialise_answer("fs|read_file", events::Payload::binary({0, 255}));
  EXPECT_EQ(bytes.kind, Reply::Kind::Binary);
  EXPECT_EQ(bytes.bytes, (std::vector<std::uint8_t>{0, 255}));
  // The id text and the already encoded bytes, given as a JSON string, go into the object as they
  // are given.
  EXPECT_EQ(reply_object(bytes, "3", "\"AP8=\""), R"({"id":3,"bytes":"AP8="})");
  // The id "1e999" is inserted verbatim rather than reparsed as a number, so a value beyond double
  // range survives.
  EXPECT_EQ(reply_object(serialise_answer("x", events::Payload(nullptr)), "1e999"), R"({"id":1e999,"ok":null})");
  // An empty id leaves the id key out of the object.
  EXPECT_EQ(reply_object(serialise_answer("x", std::unexpected(std::string("no"))), ""), R"({"err":"no"})");

  // Anywhere: a command whose answer holds text that is not UTF-8 (a file name from a dialog) is answered
  // with the failure instead of never.
  Application app(*build_config({false, "https://app.zavo.example/"}), nullptr);
  app.set_plugin_handler([](Call& call) {
    call.responder.resolve(events::Payload("/home/u/caf\xE9.las"));
    return true;
  });
  // The promise takes the Reply that Responder::serialising produces; test::settled then waits on
  // its future.
  std::promise<Reply> settled;
  app.handle_call({"dialog|open", json::Value::object(),
                   Responder::serialising("dialog|open", [&](Reply r) { settled.set_value(std::move(r)); }),
                   "https://app.zavo.example"});
  const Reply reply = test::settled(settled.get_future(), "the answer to dialog|open");
  // The Failure that serialise_answer made reaches the caller under id 1.
  EXPECT_EQ(reply_object(reply, "1"), R"({"id":1,"err":"Command dialog|open answered with text that is not UTF-8"})");
}

// There is one vector for each remainder of the length modulo 3. For example, 1 leftover byte
// gives "==" ("f"), 2 give "=" ("fo"), and 0 give no padding ("foo").
TEST(Answers, Base64AsTheStandardGivesIt) {
  const std::pair<const char*, const char*> vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [text, encoded] : vectors) {
    const std::string_view t(text);
    // The characters are viewed as bytes in place for the span.
    EXPECT_EQ(base64(std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size())), encoded);
  }
}

}  // namespace
}  // namespace zavo::app
