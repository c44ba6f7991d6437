// The library's errors: the failure that does not return, and how an I/O error reads in
// messages.
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "dwx/error.h"
#include "dwx/store_files.h"

namespace dwx {
namespace {

TEST(FatalError, CarriesMessageAndCause) {
  const FatalError e("Failed to create vardle directory", "Not a directory (os error 20)");
  EXPECT_EQ(e.message(), "Failed to create vardle directory");
  EXPECT_EQ(e.cause(), "Not a directory (os error 20)");
  EXPECT_STREQ(e.what(), "Failed to create vardle directory: Not a directory (os error 20)");
}

// A system's error reads as its words and its number (what a person searches for); the store's
// own refusals carry no number worth showing. An I/O failure keeps the step, the code and that
// text.
TEST(IoErrorText, SystemWordsWithTheirNumberAndTheStoresOwnWordsAlone) {
  const std::error_code enotdir(ENOTDIR, std::generic_category());
  EXPECT_EQ(io_error_text(enotdir), "Not a directory (os error 20)");
  EXPECT_EQ(io_error_text(StoreFileError::NestedTooDeep), "nested deeper than 64 levels");
  EXPECT_EQ(io_error_text(StoreFileError::WouldBeTooLarge), "written out, larger than the store reads");

  const Failure failure = io_failure("read the settings file", enotdir);
  EXPECT_EQ(failure.kind, Failure::Kind::Io);
  EXPECT_EQ(failure.step, "read the settings file");
  EXPECT_EQ(failure.io, enotdir);
  EXPECT_EQ(failure.message(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace dwx
