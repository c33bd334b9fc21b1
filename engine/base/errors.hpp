#pragma once
// The engine's error hierarchy. Each type stands for one Python exception class; the
// binding glue translates them at the module boundary, so engine code never sees Python.
#include <stdexcept>
#include <string>

namespace velmora {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ValueError : Error {
  using Error::Error;
};
struct TypeError : Error {
  using Error::Error;
};
struct RuntimeError : Error {
  using Error::Error;
};
struct MemoryError : Error {
  using Error::Error;
};
struct IndexError : Error {
  using Error::Error;
};
struct KeyError : Error {
  using Error::Error;
};
struct ZeroDivisionError : Error {
  using Error::Error;
};
struct OverflowError : Error {
  using Error::Error;
};
struct NotImplementedError : Error {
  using Error::Error;
};
// A permission error with a message of its own (a file held open by another program).
struct PermissionError : Error {
  using Error::Error;
};

// An operating-system error: errno picks the Python subclass (FileNotFoundError,
// NotADirectoryError, PermissionError, ...), as the interpreter's own OSError does.
struct OSError : Error {
  OSError(int err, std::string filename_ = {})
      : Error(filename_.empty() ? std::string("os error") : filename_),
        errnum(err),
        filename(std::move(filename_)) {}
  int errnum;
  std::string filename;
};

// A cancelled run: carries no text. Reaches Python as brasken's Cancelled.
struct Cancelled : Error {
  Cancelled() : Error("") {}
};

}  // namespace velmora
