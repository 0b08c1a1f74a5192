// A run that wants a handle: at a low limit on open files, the same tree
// ends the same way in every run, at any number of threads; and a new file
// or "temp.zor" that finds no handle once is opened again and converts.
#include <gtest/gtest.h>

#include <set>

#include "FaultSupport.h"
#include "support/Skip.h"

namespace {

// Runs the converter short of file handles, or with chosen openat calls made to fail, and checks
// what it leaves on disk. The first test folds each run into one text through Outcome (exit code,
// printed output, name, size and hash of each file under "tree", leftovers), so that runs compare
// as strings. The second test traces an undisturbed run to find the number of the openat it wants,
// then makes that call fail in a fresh tree with equal contents, where the number still fits.
std::string Outcome(const ProcessResult& result, const fs::path& root) {
  std::string text = "exit " + std::to_string(result.exitCode) + "\n" + result.output;
  for (const auto& [name, bytes] : ReadTree(root / "tree"))
    text += name + " " + std::to_string(bytes.size()) + " " + std::to_string(std::hash<std::string>()(
                                                                    std::string(bytes.begin(), bytes.end()))) + "\n";
  for (const std::string& left : Leftovers(root)) text += "left " + left + "\n";
  return text;
}

TEST(HandleLimit, TheSameTreeAtTheSameLimitAlwaysEndsTheSameWay) {
  const std::map<std::string, Bytes> sources = HandleTree();
  int wholeRuns = 0;
  for (int limit : {9, 10, 12, 14}) {
    // One set for each limit, shared by both thread counts: runs with 15 threads must match those
    // with 1, while different limits may end differently.
    std::set<std::string> outcomes;
    for (const char* threads : {"1", "15"}) {
      for (int run = 0; run < 30; ++run) {
        TempDir dir;
        WriteTree(dir.path, sources);
        RunOptions few;
        few.openFileLimit = limit;
        few.environment = {std::string("ZOR_THREADS=") + threads};
        const ProcessResult result = RunProgram(ConverterPath, {"tree"}, dir.path, few);
        const std::string outcome = Outcome(result, dir.path);
        // The first run makes the size 1 and passes. A different text makes it 2 and fails; a
        // repeat of that text is not reported again.
        if (outcomes.insert(outcome).second && outcomes.size() > 1)
          ADD_FAILURE() << "limit " << limit << ", " << threads << " threads, run " << run << " ends otherwise:\n"
                        << outcome << "than before:\n" << *outcomes.begin();
        // A run that prints no error must have converted the whole tree, so a file silently passed
        // over for want of a handle shows up here.
        if (result.output.find(ConvertError) == std::string::npos) {
          ++wholeRuns;
          for (const auto& [name, bytes] : sources)
            EXPECT_TRUE(ReadFileBytes(dir.path / name) == ConvertedForm(bytes)) << "limit " << limit << ": " << name;
        }
      }
    }
  }
  EXPECT_GT(wholeRuns, 0) << "no limit let the tree convert: the test is too tight";
}

TEST(HandleLimit, ANewFileOrTempZorWithoutAHandleIsOpenedAgain) {
  std::string strace = FindTool("strace");
  if (strace.empty()) ZOR_SKIP_UNLESS_CI() << "strace is not installed; the faults at chosen calls need it";
  struct Case {
    const char* what;
    const char* part;  // in the openat's line
  };
  const Case cases[] = {
      {"the first file's new file", "/data/.ZorConverter-new-"},
      {"the second file's new file", "/data/.ZorConverter-new-"},
      {"temp.zor", "/work/temp.zor>"},
  };
  const Bytes b = MovingVersion2(2, 700, 96);
  for (const Case& c : cases) {
    const bool second = std::string(c.what).find("second") != std::string::npos;
    FaultTree traced(MovingVersion2(3, 900, 95));
    WriteFileBytes(traced.data / "b.zor", b);
    // The first two cases search for the same text, so the count of matches tells them apart. If
    // the call never comes, when stays 0 and the assertion below stops the test.
    int seen = 0, when = 0;
    for (const TracedCall& call : TraceRun(strace, traced.dir.path, {"../data"}, traced.work))
      if (call.name == "openat" && call.line.find(c.part) != std::string::npos && ++seen == (second ? 2 : 1))
        when = call.ordinal;
    ASSERT_GT(when, 0) << c.what;
    for (const bool always : {false, true}) {
      FaultTree tree(traced.source);
      WriteFileBytes(tree.data / "b.zor", b);
      // With when at 40, "when=40" fails that one openat alone, and "when=40+" fails it and every
      // later one.
      const std::string injection = "openat:error=EMFILE:when=" + std::to_string(when) + (always ? "+" : "");
      const ProcessResult result = RunProgram(strace, StraceArguments(injection, {"../data"}), tree.work);
      const std::string what = std::string(c.what) + (always ? ", from there on" : ", once");
      if (!always) {
        // 71 is the banner's 19 characters plus two lines of 26; the output after them is not
        // compared.
        EXPECT_EQ(result.output.substr(0, 71), "ZorConverter v2.01\nCompressing ../data/a.zor\nCompressing ../data/b.zor\n")
            << what;
        EXPECT_EQ(result.output.find(ConvertError), std::string::npos) << what << ": " << result.output;
        EXPECT_TRUE(ReadFileBytes(tree.data / "a.zor") == ConvertedForm(tree.source)) << what;
        EXPECT_TRUE(ReadFileBytes(tree.data / "b.zor") == ConvertedForm(b)) << what;
      } else {
        // No handle on the try again either: the run stops there, the file before it converted.
        const std::string stop = second ? "Compressing ../data/a.zor\nCompressing ../data/b.zor\n"
                                        : "Compressing ../data/a.zor\n";
        EXPECT_EQ(result.output, "ZorConverter v2.01\n" + stop + "read fails\n" + ConvertError) << what;
        EXPECT_TRUE(ReadFileBytes(tree.data / "a.zor") == (second ? ConvertedForm(tree.source) : tree.source)) << what;
        EXPECT_TRUE(ReadFileBytes(tree.data / "b.zor") == b) << what;
      }
      EXPECT_EQ(Leftovers(tree.dir.path), std::vector<std::string>()) << what;
    }
  }
}

}  // namespace
