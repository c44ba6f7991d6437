// The library's one failure that does not return, and how an I/O error reads in messages.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace dwx {

/// A failure that does not return to the caller: the fixed message, ": " and the cause.
/// The library never catches it; `zib` prints it as one line, a test fails with it.
class FatalError : public std::runtime_error {
 public:
  FatalError(std::string message, std::string cause);
  const std::string& message() const { return message_; }
  const std::string& cause() const { return cause_; }

 private:
  std::string message_;
  std::string cause_;
};

/// "<system text> (os error <code>)": how an I/O error reads in messages; an error of the store's
/// own (`StoreFileError`) reads as its text alone.
std::string io_error_text(const std::error_code& ec);

}  // namespace dwx
