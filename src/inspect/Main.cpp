#include <cstdio>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include "inspect/Inspect.h"
#include "inspect/Text.h"
#include "platform/Platform.h"

namespace {

// Standard output through the C library's stream, as std::cout writes it,
// with the system's reason kept from the first write that fails: std::cout
// itself only tells that one did, and by the end the reason is gone.
class StandardOutput : public std::streambuf {
 public:
  bool failed = false;
  std::string why;

 protected:
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    if (failed) return 0;
    const size_t wrote = std::fwrite(data, 1, static_cast<size_t>(size), stdout);
    if (wrote != static_cast<size_t>(size)) Fail();
    return static_cast<std::streamsize>(wrote);
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return sync() == 0 ? traits_type::not_eof(c) : traits_type::eof();
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }
  int sync() override {
    if (!failed && std::fflush(stdout) != 0) Fail();
    return failed ? -1 : 0;
  }

 private:
  void Fail() {
    why = LastErrorText();
    failed = true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  StandardOutput output;
  std::streambuf* const previous = std::cout.rdbuf(&output);
  int status = RunInspect(arguments, std::cout, std::cerr);
  std::cout.flush();
  std::cout.rdbuf(previous);
  if (output.failed) {
    SayFailure(std::cerr, "standard output: cannot write: " + output.why);
    return 1;
  }
  return std::cout ? status : 1;
}
