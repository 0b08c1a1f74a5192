// The JSON of --json --scan and --json --compare-trees: one writer of
// strings, golden bytes for what it makes of every kind of name, and both
// documents of the same trees read back, naming the same files the same way.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "InspectFixtures.h"
#include "JsonReader.h"
#include "inspect/Json.h"
#include "support/Fixtures.h"
#include "support/Process.h"

namespace fs = std::filesystem;

namespace {

const std::string Replacement = "\xEF\xBF\xBD";  // U+FFFD

// Valid UTF-8 comes out as it is and reads back the same; each byte that is
// not part of a valid sequence is one U+FFFD. Only the quote, the backslash
// and U+0000 to U+001F are escaped.
TEST(InspectJson, StringsAreUtf8WithOnlyWhatJsonRequiresEscaped) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string json;
  };
  const Case cases[] = {
      {"", true, "\"\""},
      {"tree/a b.zor", true, "\"tree/a b.zor\""},
      {"caf\xC3\xA9.zor", true, "\"caf\xC3\xA9.zor\""},
      {"q\"b\\s.zor", true, "\"q\\\"b\\\\s.zor\""},
      {std::string("\x00\x01\b\f\n\r\t\x1f", 8), true, "\"\\u0000\\u0001\\b\\f\\n\\r\\t\\u001f\""},
      {"\x7F</>&'", true, "\"\x7F</>&'\""},  // DEL, markup and the slash need nothing
      {"\xED\x9F\xBF \xEE\x80\x80", true, "\"\xED\x9F\xBF \xEE\x80\x80\""},  // U+D7FF and U+E000, around the surrogates
      {"\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", true, "\"\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\""},  // U+1F600, U+10FFFF
      {"\xEF\xBF\xBD", true, "\"\xEF\xBF\xBD\""},
      {"l\xE9.zor", false, "\"l" + Replacement + ".zor\""},  // Latin-1
      {"\x80", false, "\"" + Replacement + "\""},              // a continuation byte alone
      {"\xC0\x80", false, "\"" + Replacement + Replacement + "\""},  // overlong U+0000
      {"\xC1\xBF", false, "\"" + Replacement + Replacement + "\""},  // overlong U+007F
      {"\xE0\x9F\xBF", false, "\"" + Replacement + Replacement + Replacement + "\""},  // overlong U+07FF
      {"\xF0\x8F\xBF\xBF", false, "\"" + Replacement + Replacement + Replacement + Replacement + "\""},  // overlong U+FFFF
      {"\xED\xA0\x80", false, "\"" + Replacement + Replacement + Replacement + "\""},  // U+D800
      {"\xED\xBF\xBF", false, "\"" + Replacement + Replacement + Replacement + "\""},  // U+DFFF
      {"\xF4\x90\x80\x80", false, "\"" + Replacement + Replacement + Replacement + Replacement + "\""},  // U+110000
      {"\xF5\x80\x80\x80", false, "\"" + Replacement + Replacement + Replacement + Replacement + "\""},
      {"\xFF\xFE", false, "\"" + Replacement + Replacement + "\""},
      {"a\xE2\x82", false, "\"a" + Replacement + Replacement + "\""},  // cut short at the end
      {"\xE2\x82z\"", false, "\"" + Replacement + Replacement + "z\\\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(IsValidUtf8(c.bytes), c.valid);
    const std::string json = JsonString(c.bytes);
    EXPECT_EQ(json, c.json);
    // The test's reader takes nothing but valid UTF-8 and gives back the
    // bytes where they were valid.
    const Json read = ParseJson(json);
    EXPECT_EQ(read.kind, Json::String);
    if (c.valid) {
      EXPECT_EQ(read.text, c.bytes);
    } else {
      EXPECT_NE(read.text.find(Replacement), std::string::npos);
    }
    // Beside a string that is not UTF-8, its bytes in hex.
    JsonObject object;
    object.AddText("path", c.bytes);
    const Json member = ParseJson(object.End());
    ASSERT_EQ(member.members.size(), c.valid ? 1u : 2u) << object.End();
    EXPECT_EQ(Member(member, "path").text, read.text);
    if (!c.valid) {
      EXPECT_EQ(member.members[1].first, "pathBytes");
      EXPECT_EQ(FromHex(member.members[1].second.text), c.bytes);
    }
  }
  EXPECT_EQ(HexBytes(std::string("\x00\x0f\x10\x7f\x80\xe9\xff", 7)), "000f107f80e9ff");
  JsonObject latin1;
  latin1.AddText("path", "l\xE9.zor");
  EXPECT_EQ(latin1.End(), "{\"path\": \"l" + Replacement + ".zor\", \"pathBytes\": \"6ce92e7a6f72\"}");
}

// How a file is named in a document: its exact bytes, from pathBytes where
// the path is not UTF-8.
std::string ExactPath(const Json& file) {
  return HasMember(file, "pathBytes") ? FromHex(Member(file, "pathBytes").text) : Member(file, "path").text;
}

// A name's bytes as a path of this system: UTF-8 on Windows, the bytes as they are elsewhere.
fs::path NativePath(const std::string& bytes) {
#ifdef _WIN32
  return fs::u8path(bytes);
#else
  return fs::path(bytes);
#endif
}

struct Document {
  int exitCode = -1;
  Json json;
};

Document RunInspect(const fs::path& dir, const std::vector<std::string>& arguments) {
  ProcessResult run = RunProgram(ZOR_INSPECT_PATH, arguments, dir);
  Document document;
  document.exitCode = run.exitCode;
  document.json = ParseJson(run.output);
  return document;
}

// The members that both documents give every file and their summaries.
const char* const FileMembers[] = {"path", "status", "reason", "bytes", "bytesAfter", "ratio", "tracks", "frames"};
const char* const SummaryMembers[] = {"verdict", "reason", "exitStatus", "files",  "counts",
                                      "unlisted", "bytes", "bytesAfter", "ratio", "report"};

// A tree with a UTF-8 name, a Latin-1 name and a name with a quote and a
// backslash, scanned, converted and checked: both documents have schema 1,
// name each file by the same path relative to its tree, give its bytes back
// exactly, use the same members for the same facts, and carry the verdict
// and the exit status that the command returns.
TEST(InspectJson, BothDocumentsNameTheSameFilesTheSameWay) {
#ifdef _WIN32
  // The programs see Windows names through the ANSI calls, in the system's
  // code page, where no UTF-8 name comes through as such; nor do names hold
  // a quote or a backslash.
  std::vector<std::string> names = {"plain.zor", "sub/b.zor", "sub/z.zor"};
#else
  std::vector<std::string> names = {"plain.zor", "sub/caf\xC3\xA9.zor", "sub/l\xE9.zor", "sub/q\"b\\s.zor"};
#endif
  struct Case {
    const char* what;
    bool faults;
    int exitStatus;  // of both commands
  };
  const Case cases[] = {{"all converted", false, 0}, {"a file that fails and a leftover", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const Bytes v2 = SmallVersion2();
    std::vector<std::string> expected = names;
    for (const std::string& name : names) {
      fs::create_directories((dir.path / "original" / NativePath(name)).parent_path());
      WriteFileBytes(dir.path / "original" / NativePath(name), v2);
    }
    if (c.faults) {
      // Between the UTF-8 name and the others in walk order: the converter stops there.
      WriteFileBytes(dir.path / "original" / "sub" / "cut.zor", Bytes(v2.begin(), v2.begin() + 40));
      expected.insert(expected.begin() + 2, "sub/cut.zor");
    }
    const Document scan = RunInspect(dir.path, {"--json", "--scan", "original"});
    fs::copy(dir.path / "original", dir.path / "converted", fs::copy_options::recursive);
    RunProgram(ZOR_CONVERTER_PATH, {"converted"}, dir.path);
    if (c.faults) WriteFileBytes(dir.path / "converted" / "sub" / ".ZorConverter-new-Ab12Cd", MakeBytes({9}));
    const Document tree = RunInspect(dir.path, {"--json", "--compare-trees", "original", "converted"});

    EXPECT_EQ(scan.exitCode, c.exitStatus);
    EXPECT_EQ(tree.exitCode, c.exitStatus);
    for (const Document* document : {&scan, &tree}) {
      EXPECT_EQ(Member(document->json, "schema").text, "1");
      const Json& summary = Member(document->json, "summary");
      for (const char* member : SummaryMembers) EXPECT_TRUE(HasMember(summary, member)) << member;
      EXPECT_EQ(Member(summary, "exitStatus").text, std::to_string(document->exitCode));
      EXPECT_EQ(Member(summary, "verdict").text, document->exitCode == 0 ? "PASS" : "FAIL");
    }
    EXPECT_EQ(Member(scan.json, "command").text, "scan");
    EXPECT_EQ(Member(tree.json, "command").text, "compare-trees");
    EXPECT_EQ(Member(Member(scan.json, "roots"), "scanned").text, "original/");
    EXPECT_EQ(Member(Member(tree.json, "roots"), "original").text, "original/");
    EXPECT_EQ(Member(Member(tree.json, "roots"), "converted").text, "converted/");

    const Json& scanFiles = Member(scan.json, "files");
    const Json& treeFiles = Member(tree.json, "files");
    ASSERT_EQ(scanFiles.items.size(), expected.size());
    ASSERT_EQ(treeFiles.items.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      const Json& scanned = scanFiles.items[i];
      const Json& checked = treeFiles.items[i];
      SCOPED_TRACE(Member(scanned, "path").text);
      for (const char* member : FileMembers) {
        EXPECT_TRUE(HasMember(scanned, member)) << member;
        EXPECT_TRUE(HasMember(checked, member)) << member;
      }
      // The same path, relative, in both: the name's exact bytes, readable
      // where they are UTF-8 and with pathBytes beside them where not.
      EXPECT_EQ(ExactPath(scanned), expected[i]);
      EXPECT_EQ(ExactPath(checked), expected[i]);
      EXPECT_EQ(Member(scanned, "path").text, Member(checked, "path").text);
      const bool utf8 = IsValidUtf8(expected[i]);
      EXPECT_EQ(HasMember(scanned, "pathBytes"), !utf8);
      EXPECT_EQ(HasMember(checked, "pathBytes"), !utf8);
      EXPECT_EQ(Member(scanned, "path").text, utf8 ? expected[i] : "sub/l" + Replacement + ".zor");
      EXPECT_TRUE(fs::is_regular_file(dir.path / "original" / NativePath(ExactPath(scanned))));
      EXPECT_TRUE(fs::is_regular_file(dir.path / "converted" / NativePath(ExactPath(checked))));
      // The same facts under the same names: the original's size, tracks and frames.
      EXPECT_EQ(Member(checked, "bytes").text,
                std::to_string(fs::file_size(dir.path / "original" / NativePath(expected[i]))));
      if (Member(scanned, "status").text == "convert") {
        for (const char* member : {"bytes", "tracks", "frames"})
          EXPECT_EQ(Member(scanned, member).text, Member(checked, member).text) << member;
        EXPECT_EQ(Member(scanned, "reason").kind, Json::Null);
      }
    }

    const Json& scanSummary = Member(scan.json, "summary");
    const Json& treeSummary = Member(tree.json, "summary");
    if (!c.faults) {
      // Every file predicted as it converted: the sizes after and the
      // converter's report, with its files relative, are the same.
      for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(Member(treeFiles.items[i], "status").text, "ok");
        EXPECT_EQ(Member(scanFiles.items[i], "bytesAfter").text, Member(treeFiles.items[i], "bytesAfter").text);
        EXPECT_EQ(Member(scanFiles.items[i], "ratio").text, Member(treeFiles.items[i], "ratio").text);
      }
      for (const char* member : {"files", "bytes", "bytesAfter", "ratio"})
        EXPECT_EQ(Member(scanSummary, member).text, Member(treeSummary, member).text) << member;
      const Json& scanReport = Member(scanSummary, "report");
      const Json& treeReport = Member(treeSummary, "report");
      ASSERT_EQ(scanReport.kind, Json::Object);
      ASSERT_EQ(scanReport.members.size(), treeReport.members.size());
      for (size_t i = 0; i < scanReport.members.size(); ++i) {
        EXPECT_EQ(scanReport.members[i].first, treeReport.members[i].first);
        EXPECT_EQ(scanReport.members[i].second.text, treeReport.members[i].second.text) << scanReport.members[i].first;
      }
      EXPECT_EQ(Member(treeReport, "maxValueFile").text, "plain.zor");
      EXPECT_EQ(Member(tree.json, "leftovers").items.size(), 0u);
    } else {
      EXPECT_EQ(Member(scanFiles.items[2], "status").text, "fail");
      EXPECT_EQ(Member(scanFiles.items[2], "reason").text, "truncated file");
      EXPECT_EQ(Member(treeFiles.items[2], "status").text, "malformed");
      // The run stops there: the files after it are not reached.
      const size_t after = expected.size() - 3;
      EXPECT_EQ(Member(scanSummary, "reason").text,
                "the run stops at original/sub/cut.zor (truncated file), " + std::to_string(after) +
                    (after == 1 ? " data file" : " data files") + " not reached, 1 file would fail");
      for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(Member(scanFiles.items[i], "reached").text, i <= 2 ? "true" : "false") << expected[i];
      // The leftover is named relative to the tree it is in.
      const Json& leftovers = Member(tree.json, "leftovers");
      ASSERT_EQ(leftovers.items.size(), 1u);
      EXPECT_EQ(Member(leftovers.items[0], "tree").text, "converted");
      EXPECT_EQ(Member(leftovers.items[0], "path").text, "sub/.ZorConverter-new-Ab12Cd");
    }
  }
}

}  // namespace
