// Writing one whole output file of the helper programs and the inspector
// (a clip, a report page, a plot) by name, in a directory that others may
// write to as well.
#pragma once

#include <cstddef>
#include <string>

enum class OutputStatus {
  Written,
  Exists,  // the name holds something (a link too, even one that leads nowhere): nothing written
  Failed,
};

// Without replace, the file is created only where the name is free, in the
// same call that checks it, so that a link planted at the name is never
// written through. With replace, the bytes go to a new file beside it that
// then takes the name: whatever held the name, a link included, is replaced
// as a name, never written through. Where it failed, error tells what failed
// and the system's reason ("cannot create: No such file or directory"), to
// follow the path in a message.
OutputStatus WriteOutputFile(const std::string& path, const void* data, size_t size, bool replace,
                             std::string& error);
