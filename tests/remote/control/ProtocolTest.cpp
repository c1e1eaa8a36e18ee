// The control protocol's lines: requests decoded or refused with words, the
// id echoed, the screen in its text form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "remote/control/Protocol.h"

using namespace varlo::control;
using json = nlohmann::json;

namespace {

// Checks the control protocol's line codec. DecodeRequest turns one text line into either a
// request or an error, and it keeps the id even when the request is refused; OkLine and ErrorLine
// build answers that echo that id. LogLinesJson trims log lines to a byte budget, and
// MakeScreenView with ScreenJson renders a text-mode screen buffer. Refused pairs a bad line with
// words its error must contain.
struct Refused {
  const char* Line;
  const char* Words;  // a part of the error
};

class RefusedRequests : public ::testing::TestWithParam<Refused> {};

// Each Refused case must decode to no request, and its error text must contain the given words
// somewhere, not match them exactly.
TEST_P(RefusedRequests, SayWhy) {
  const DecodedRequest d = DecodeRequest(GetParam().Line);
  EXPECT_FALSE(d.Req);
  EXPECT_NE(d.Error.find(GetParam().Words), std::string::npos) << d.Error;
}

// The cases cover non-object JSON, a missing or unknown command, bad field types and ranges, and a
// nesting depth of five arrays that is refused.
INSTANTIATE_TEST_SUITE_P(
    Lines, RefusedRequests,
    ::testing::Values(Refused{"status", "not a JSON object"}, Refused{"[1,2]", "not a JSON object"},
                      Refused{R"({"cmd":5})", "no \"cmd\""}, Refused{R"({"cmd":"format"})", "unknown command"},
                      Refused{R"({"cmd":"key","keys":["hyper+q"]})", "no key is named \"hyper+q\""},
                      Refused{R"({"cmd":"key","keys":[]})", "\"keys\""},
                      Refused{R"({"cmd":"type"})", "\"text\""},
                      Refused{R"({"cmd":"wait","regex":"a","timeout":-1})", "\"timeout\""},
                      Refused{R"({"cmd":"wait","regex":"a","gone":"yes"})", "\"gone\""},
                      Refused{R"({"cmd":"floppy","image":"rel.img"})", "absolute path"},
                      Refused{R"({"cmd":"floppy","image":"/a.img","on":true})", "\"image\" or \"on\""},
                      Refused{R"({"cmd":"log","lines":0})", "\"lines\" must be a whole number from 1 to 10000"},
                      Refused{R"({"cmd":"log","lines":10001})", "\"lines\""},
                      Refused{R"({"cmd":"log","lines":2.5})", "\"lines\""},
                      Refused{R"({"cmd":"status","x":[[[[[1]]]]]})", "nested too deeply"}));

TEST(Requests, FieldsAreReadAndTheIdKeptForTheAnswer) {
  DecodedRequest d = DecodeRequest(R"({"cmd":"wait","regex":"A:\\>","timeout":2.5,"gone":true,"id":{"n":7}})");
  ASSERT_TRUE(d.Req) << d.Error;
  EXPECT_EQ(d.Req->Cmd, Command::Wait);
  EXPECT_EQ(d.Req->Regex, "A:\\>");
  EXPECT_DOUBLE_EQ(d.Req->TimeoutSeconds, 2.5);
  EXPECT_TRUE(d.Req->Gone);
  // The answer merges the given fields with "ok":true and echoes the id unchanged, even when the
  // id is an object.
  const json ok = json::parse(OkLine(d.Req->Id, R"({"line":"A:\\>"})"));
  EXPECT_EQ(ok, json::parse(R"({"ok":true,"line":"A:\\>","id":{"n":7}})"));

  d = DecodeRequest(R"({"cmd":"key","keys":["ctrl+alt+DELETE","F2"],"id":"k"})");
  ASSERT_TRUE(d.Req) << d.Error;
  ASSERT_EQ(d.Req->Keys.size(), 2u);
  // Key names match regardless of case: "DELETE" is accepted, and ctrl+alt+delete is recognised as
  // the reboot combination.
  EXPECT_TRUE(IsReboot(d.Req->Keys[0]));
  EXPECT_EQ(KeyCode(d.Req->Keys[1]), 0x3C00);

  // A refused request still has its id echoed, so a client can match it.
  d = DecodeRequest(R"({"cmd":"nope","id":3})");
  EXPECT_EQ(json::parse(ErrorLine(d.Id, d.Error)), json::parse(R"({"error":"unknown command \"nope\"","id":3})"));
}

TEST(LogAnswer, LinesDefaultToTwentyAndTheAnswerKeepsTheNewestThatFit) {
  DecodedRequest d = DecodeRequest(R"({"cmd":"log"})");
  ASSERT_TRUE(d.Req) << d.Error;
  EXPECT_EQ(d.Req->Cmd, Command::Log);
  EXPECT_EQ(d.Req->Lines, 20u);
  d = DecodeRequest(R"({"cmd":"log","lines":10000})");
  ASSERT_TRUE(d.Req) << d.Error;
  EXPECT_EQ(d.Req->Lines, 10000u);

  // The invalid byte 0xFF comes out as U+FFFD in the JSON, and the quotes are escaped.
  const std::vector<std::string> lines = {"oldest", std::string(100, 'x'), "a \"quoted\" \xff line", "newest"};
  EXPECT_EQ(json::parse(LogLinesJson(lines, 1 << 20)),
            json::parse(R"({"lines":["oldest",")" + std::string(100, 'x') + R"(","a \"quoted\" \ufffd line","newest"]})"));
  // With an 80-byte budget, the oldest lines are dropped first: only the last two fit, and the
  // whole line stays within 80 bytes.
  const std::string cut = LogLinesJson(lines, 80);
  EXPECT_LE(cut.size(), 80u);
  EXPECT_EQ(json::parse(cut), json::parse(R"({"lines":["a \"quoted\" \ufffd line","newest"]})"));
}

TEST(ScreenView, LinesAreUtf8WithoutTrailingBlanksAndAttributesHex) {
  // 4000 bytes hold 80 by 25 cells, each a character byte followed by an attribute byte.
  std::array<uint8_t, 4000> cells{};
  for (size_t i = 0; i < cells.size(); i += 2) cells[i + 1] = 0x07;
  // The two trailing spaces are trimmed, and the bytes 0xC4 and 0xB3 become the box-drawing
  // characters U+2500 and U+2502.
  const uint8_t row0[] = {'C', ':', '\\', '>', ' ', 0xC4, 0xB3, ' ', ' '};
  for (size_t i = 0; i < sizeof row0; ++i) cells[i * 2] = row0[i];
  cells[1] = 0x1F;
  cells[(24 * 80 + 79) * 2] = 'z';
  const ScreenView v = MakeScreenView(cells.data(), 3, 24);
  EXPECT_EQ(v.Lines[0], "C:\\> \u2500\u2502");
  EXPECT_EQ(v.Lines[1], "");
  // Blanks before a non-blank character are kept: the 'z' in the last cell gives 79 spaces first.
  EXPECT_EQ(v.Lines[24], std::string(79, ' ') + "z");
  ASSERT_EQ(v.Attrs.size(), 4000u);
  // Each attribute is written as two uppercase hex digits, so 2000 cells give 4000 characters,
  // starting with the 1F of cell 0.
  EXPECT_EQ(v.Attrs.substr(0, 6), "1F0707");
  const json screen = json::parse(ScreenJson(v, "bios", "Connected"));
  EXPECT_EQ(screen["cursor"], json::parse("[3,24]"));
  EXPECT_EQ(screen["mode"], "bios");
  EXPECT_EQ(screen["lines"].size(), 25u);
}

}  // namespace
