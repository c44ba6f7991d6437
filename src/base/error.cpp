// The library's errors and the text of I/O errors.
#include "dwx/error.h"

#include <fmt/format.h>

namespace dwx {

FatalError::FatalError(std::string message, std::string cause)
    : std::runtime_error(message + ": " + cause), message_(std::move(message)), cause_(std::move(cause)) {}

std::string io_error_text(const std::error_code& ec) {
  // The store's own refusals are no system's errors and carry no number worth showing.
  if (ec.category() != std::system_category() && ec.category() != std::generic_category()) return ec.message();
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

Failure io_failure(std::string step, std::error_code ec) {
  return Failure{Failure::Kind::Io, io_error_text(ec), std::move(step), ec};
}

}  // namespace dwx
