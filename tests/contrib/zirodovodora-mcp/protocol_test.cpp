/*
 * Checks how one line of input becomes a JSON-RPC request or an error answer, and how an answer is
 * written back as one line. parse_request_line covers the form of the message, and
 * read_request_line adds the rules on version and id and yields either a request or a ready
 * answer. id_of_cut_request finds the id when only the two ends of a request are at hand. Much of
 * it concerns the id, since a client can match an answer to its call only if the id comes back as
 * it was sent.
 */
#include "server/protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace zirodovodora_mcp {
namespace {

// Reduces parsing to yes or no, so the cases below do not depend on the wording of the errors.
bool reads(std::string_view line) {
  try {
    server::parse_request_line(line);
    return true;
  } catch (const base::Error&) {
    return false;
  }
}

// Builds arrays nested to the given depth: 2 gives "[[]]".
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(RequestLine, AcceptedAndRefusedForms) {
  struct Case {
    std::string line;
    bool ok;
  };
  // This level does not judge the version, so "1.0" reads here and is refused only by
  // read_request_line. The array form gives version, id, method and optionally params by position,
  // so two or five elements fail. Unknown members are ignored, but a repeated known one is an
  // error. The limit is 127 levels counting the request object itself: 126 arrays inside it pass,
  // 127 do not.
  std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", true},
      {R"({"jsonrpc":"1.0","method":"m"})", true},
      {R"({"method":"m","jsonrpc":"2.0","extra":{"a":[1,{"b":null}]}})", true},
      {R"(["2.0",7,"tools/list"])", true},
      {R"(["2.0",7,"tools/list",{"a":1}])", true},
      {"  {\"jsonrpc\":\"2.0\",\"method\":\"m\"}  ", true},
      {"", false},
      {"   ", false},
      {R"({"jsonrpc":2,"method":"m"})", false},
      {R"({"jsonrpc":"2.0","method":5})", false},
      {R"({"jsonrpc":"2.0","method":"m","method":"m"})", false},
      {R"({"jsonrpc":"2.0","id":null,"id":1,"method":"m"})", false},
      {R"({"jsonrpc":"2.0"})", false},
      {R"({"method":"m"})", false},
      {R"(["2.0",7])", false},
      {R"(["2.0",7,"m",{},5])", false},
      {R"([{"jsonrpc":"2.0","id":1,"method":"m"}])", false},
      {R"({"jsonrpc":"2.0","method":"m"}{"jsonrpc":"2.0","method":"m"})", false},
      {R"({"jsonrpc":"2.0","method":"m"} x)", false},
      {R"("text")", false},
      {R"({"jsonrpc":"2.0","id":1e400,"method":"m"})", true},
      {R"({"jsonrpc":"2.0","id":1e,"method":"m"})", false},
      {R"({"jsonrpc":"2.0","method":"m",})", false},
      {R"({"jsonrpc":"2.0","method":"m","params":)" + nested_arrays(126) + "}", true},
      {R"({"jsonrpc":"2.0","method":"m","params":)" + nested_arrays(127) + "}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reads(c.line), c.ok) << c.line;
}

TEST(RequestLine, MembersAsRead) {
  JsonRpcRequest r = server::parse_request_line(R"({"jsonrpc":"2.0","id":null,"method":"tools/list","params":null})");
  // A null id reads the same as a missing one here. read_request_line does tell them apart and
  // refuses the null.
  EXPECT_FALSE(r.id.has_value());
  EXPECT_FALSE(r.params.has_value());
  EXPECT_EQ(r.method, "tools/list");
  r = server::parse_request_line(R"(["2.0","abc","m"])");
  EXPECT_EQ(*r.id, json::Value("abc"));
  EXPECT_FALSE(r.params.has_value());
  // This is one more than the largest unsigned 64-bit integer, so the value can only be held as a
  // floating-point number.
  r = server::parse_request_line(R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"m"})");
  EXPECT_TRUE(r.id->is_float());
  r = server::parse_request_line(R"({"jsonrpc":"2.0","id":1.0,"method":"m"})");
  EXPECT_TRUE(r.id->is_float());
}

TEST(RequestLine, NumericIdsNoIntegerHoldsKeepTheirText) {
  struct Case {
    std::string id;
    bool kept_as_text;
  };
  // Integers that fit in 64 bits are written back exactly and need no text. The others would
  // change on the way: 1.0 or 1E2 could come back in another form, 1e400 is beyond a double, and
  // -0 would lose its sign as an integer.
  for (const Case& c : {Case{"7", false}, Case{"-7", false}, Case{"18446744073709551615", false},
                        Case{"18446744073709551616", true}, Case{"1.0", true}, Case{"1E2", true}, Case{"1e400", true},
                        Case{"-0", true}}) {
    JsonRpcRequest r = server::parse_request_line(R"({"jsonrpc":"2.0","id":)" + c.id + R"(,"method":"m"})");
    ASSERT_TRUE(r.id.has_value()) << c.id;
    EXPECT_EQ(r.id_text.has_value(), c.kept_as_text) << c.id;
    JsonRpcResponse answer;
    answer.id = *r.id;
    // The text has to be carried over together with the value; an answer given only the value
    // could not repeat the client's spelling.
    answer.id_text = r.id_text;
    answer.result = json::Value(json::Object{});
    EXPECT_EQ(server::response_line(answer), R"({"jsonrpc":"2.0","id":)" + c.id + R"(,"result":{}})" "\n");
  }
  // A later string id replaces an earlier numeric one's text.
  JsonRpcRequest r = server::parse_request_line(R"(["2.0","x","m"])");
  EXPECT_FALSE(r.id_text.has_value());
}

TEST(RequestLine, OutcomeOfEachKindOfLine) {
  // The id is compared only for refused lines, so whatever stands there beside code 0 has no
  // effect.
  struct Case {
    std::string line;
    int code;  // 0: a request to serve
    std::string id;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"m"})", 0, "1"},
      {"not json", -32700, "null"},
      {"\xc3\x28", -32700, "null"},
      {R"({"jsonrpc":"2.0","id":3})", -32600, "3"},
      {R"({"jsonrpc":"1.0","id":"a","method":"m"})", -32600, "\"a\""},
      {R"({"jsonrpc":"1.0","id":1.50,"method":"m"})", -32600, "1.50"},
      {R"({"id":4,"method":"m"})", -32600, "4"},
      {R"({"jsonrpc":"2.0","id":{"x":1}})", -32600, "null"},
      // Ids are strings and numbers; a request under any other id, null included, is
      // refused under a null id. Without an "id" member the line is a notification.
      {R"({"jsonrpc":"2.0","id":"s","method":"m"})", 0, ""},
      {R"({"jsonrpc":"2.0","id":-3,"method":"m"})", 0, ""},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"m"})", 0, ""},
      {R"({"jsonrpc":"2.0","id":1e3,"method":"m"})", 0, ""},
      {R"({"jsonrpc":"2.0","method":"m"})", 0, ""},
      {R"({"jsonrpc":"2.0","id":true,"method":"m"})", -32600, "null"},
      {R"({"jsonrpc":"2.0","id":false,"method":"m"})", -32600, "null"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"m"})", -32600, "null"},
      {R"({"jsonrpc":"2.0","id":[1],"method":"m"})", -32600, "null"},
      {R"({"jsonrpc":"2.0","id":null,"method":"m"})", -32600, "null"},
      {R"({"jsonrpc":"1.0","id":true,"method":"m"})", -32600, "null"},
      {R"(["2.0",{"k":[1]},"m"])", -32600, "null"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"m"}])", -32600, "null"},
      {R"(42)", -32600, "null"},
  };
  // -32700 stands for a line that is not readable JSON, -32600 for JSON that is not a valid
  // request. A refused request still answers under its own id if that is a string or a number.
  for (const auto& c : cases) {
    server::LineOutcome o = server::read_request_line(c.line);
    if (c.code == 0) {
      ASSERT_TRUE(o.request.has_value()) << c.line;
      continue;
    }
    ASSERT_FALSE(o.request.has_value()) << c.line;
    ASSERT_TRUE(o.answer.error.has_value());
    EXPECT_EQ(o.answer.error->code, c.code) << c.line;
    // The kept text goes before the value, as on the wire: 1.50 has to come back as "1.50", which
    // the parsed number alone cannot tell.
    EXPECT_EQ(o.answer.id_text ? *o.answer.id_text : json::to_compact(o.answer.id), c.id) << c.line;
  }
}

// A line that cannot be read is answered under the id its top-level members give, so
// the client's call ends with the reason instead of waiting; without such an id the
// answer goes under null with the bare "Parse error".
TEST(RequestLine, AnUnreadableLineIsAnsweredUnderTheIdItsMembersGive) {
  std::string deep = "1";
  // Wraps the value in 200 objects, well beyond the 127 levels the reader accepts.
  for (int i = 0; i < 200; ++i) deep = R"({"d":)" + deep + "}";
  struct Case {
    std::string line;
    std::string id;       // compact JSON
    std::string message;  // the start of it
  };
  // The first three lines fail inside the params, yet their top-level id is found, on whichever
  // side of the params it stands. An id inside the params is not used, and neither is one of the
  // wrong type.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"arguments":{"records":[)" + deep + "]}}}", "9",
       "Parse error: values are nested more than 127 levels deep (recursion limit exceeded at line 1 column "},
      {R"({"jsonrpc":"2.0","id":"q","method":"tools/call","params":{"records":[{"a":1,}]}})", R"("q")",
       "Parse error: "},
      {"{\"method\":\"m\",\"params\":{\"t\":\"\xff\"},\"jsonrpc\":\"2.0\",\"id\":3}", "3",
       "Parse error: the request is not valid UTF-8"},
      {R"({"jsonrpc":"2.0","params":{"id":4,"x":[}})", "null", "Parse error"},
      {R"({"jsonrpc":"2.0","id":true,"method":"m","params":[})", "null", "Parse error"},
      {"not json", "null", "Parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    server::LineOutcome o = server::read_request_line(c.line);
    ASSERT_FALSE(o.request.has_value());
    ASSERT_TRUE(o.answer.error.has_value());
    EXPECT_EQ(o.answer.error->code, -32700);
    EXPECT_EQ(json::to_compact(o.answer.id), c.id);
    EXPECT_TRUE(o.answer.error->message.starts_with(c.message)) << o.answer.error->message;
    if (c.id == "null") {
      // The prefix check above would also accept a longer message, so the bare text is compared in
      // full here.
      EXPECT_EQ(o.answer.error->message, "Parse error");
    }
  }
}

// Bytes that are not UTF-8 make the line a parse error wherever they stand in a long
// run of ASCII (which is checked eight bytes at a time); well-formed sequences pass.
TEST(RequestLine, Utf8IsCheckedAtEveryOffsetOfALongLine) {
  // The invalid ones are a byte that UTF-8 never uses, a sequence cut short, an overlong form and
  // a surrogate. The valid ones are two, three and four bytes long.
  const std::pair<std::string, bool> inserts[] = {
      {"\xff", false}, {"\xe2\x82", false}, {"\xc0\xaf", false}, {"\xed\xa0\x80", false},
      {"\xc3\xa9", true}, {"\xe2\x82\xac", true}, {"\xf0\x9d\x84\x9e", true},
  };
  // Twenty offsets put the bytes at each position within a group of eight at least twice, wherever
  // the groups begin.
  for (std::size_t at = 0; at < 20; ++at) {
    for (const auto& [bytes, valid] : inserts) {
      // The filler is 21 characters in all, so at least two ASCII bytes follow the insert. The cut
      // sequence is thus broken by a letter and not by the end of the string.
      std::string text = std::string(at, 'a') + bytes + std::string(21 - at, 'b');
      std::string line = R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"t":")" + text + R"("}})";
      server::LineOutcome o = server::read_request_line(line);
      EXPECT_EQ(o.request.has_value(), valid) << at << " " << valid;
      if (!valid) {
        EXPECT_EQ(o.answer.error->code, -32700) << at;
      }
    }
  }
}

// The id of a request too long to read comes from its top-level members before the
// first nested value or after the last one, never from inside a value.
TEST(RequestLine, IdOfACutRequestFromItsEnds) {
  struct Case {
    std::string head, tail;
    std::optional<std::string> id;  // compact JSON
  };
  // The escaped quotes check that strings are read as strings: in the fourth case the text "id":3
  // belongs to the note, and the real id is "x". A top-level array gives no id, and neither does
  // an id that is itself a nested value.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"records":[{"id":1)", R"(x"}]}})", "7"},
      {R"( { "id" : "a\"b" , "params":{)", "}}", R"("a\"b")"},
      {R"({"method":"tools/call","params":{"arguments":{"records":[{"id":5)",
       R"(,{"id":6}]}},"jsonrpc":"2.0","id":12})" "\n", "12"},
      {R"({"params":{)", R"(]},"note":"say \"id\":3","id" : "x"  })", R"("x")"},
      // An id that is neither a string nor a number is none.
      {R"({"params":{)", R"(]},"id":null})", std::nullopt},
      {R"({"params":{)", R"(]},"id":true})", std::nullopt},
      // Only inside the params: no id.
      {R"({"method":"m","params":{"id":4,)", R"("id":9}})", std::nullopt},
      {R"([1,2)", R"(3])", std::nullopt},
      {R"({"id":[1)", R"(]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head + " ... " + c.tail);
    auto id = server::id_of_cut_request(c.head, c.tail);
    if (!c.id) {
      // The streamed part is evaluated only when the check fails, that is when there is an id, so
      // the dereference never meets an empty optional.
      EXPECT_FALSE(id) << json::to_compact(*id);
    } else {
      ASSERT_TRUE(id);
      EXPECT_EQ(json::to_compact(*id), *c.id);
    }
  }
}

TEST(ResponseLine, WireForm) {
  // No id is set, and the answer has to carry "id":null instead of leaving the member out.
  JsonRpcResponse parse_error;
  parse_error.error = JsonRpcError{-32700, "Parse error"};
  EXPECT_EQ(server::response_line(parse_error),
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error\"}}\n");
  JsonRpcResponse ok;
  // The largest signed 64-bit integer has to come out digit for digit, which a detour through a
  // double would not give.
  ok.id = json::Value(9223372036854775807LL);
  json::Value result;
  // "z" is set before "a" but is written after it, so the output does not depend on the order of
  // insertion. The newline inside the string is escaped, because a raw one would split the answer
  // into two lines.
  result["z"] = 1;
  result["a"] = "x\ny";
  ok.result = result;
  EXPECT_EQ(server::response_line(ok),
            "{\"jsonrpc\":\"2.0\",\"id\":9223372036854775807,\"result\":{\"a\":\"x\\ny\",\"z\":1}}\n");
}

}  // namespace
}  // namespace zirodovodora_mcp
