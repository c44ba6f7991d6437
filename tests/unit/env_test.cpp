// Environment variables as Unicode text, and the UTF-8 checks and lossy decoding that every
// system shares. On Windows the environment is UTF-16: its variables, an unpaired surrogate, and
// what the system says of the host and this executable.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "helpers/sync_fixtures.h"
#include "dwx/platform/env.h"

namespace dwx::platform {
namespace {

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xE0\xA0\x41"),
            "\xEF\xBF\xBD"
            "A");
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
}

#ifdef _WIN32
namespace fs = std::filesystem;

// The Windows environment as UTF-16: text comes back as UTF-8, an unpaired surrogate is
// "not Unicode", and an empty value is text, not absence.
TEST(EnvWin32, VariablesRoundTripAsUnicode) {
  const std::string value = "C:\\Users\\Zoë\\𝄞";
  test::ScopedEnv v("DWX_ENV_TEST", value);
  EXPECT_EQ(get_env("DWX_ENV_TEST").value_or("?"), value);
  EXPECT_EQ(get_env("dwx_env_test").value_or("?"), value) << "names are case-insensitive on Windows";
  ASSERT_TRUE(set_env("DWX_ENV_TEST", "").has_value());
  EXPECT_EQ(get_env("DWX_ENV_TEST").value_or("?"), "");
  ASSERT_TRUE(unset_env("DWX_ENV_TEST").has_value());
  EXPECT_EQ(get_env("DWX_ENV_TEST").error().kind, EnvError::Kind::NotPresent);
  EXPECT_TRUE(unset_env("DWX_ENV_TEST").has_value()) << "removing an absent variable succeeds";
  EXPECT_FALSE(set_env("DWX=BAD", "x").has_value());
  EXPECT_FALSE(set_env("DWX_ENV_TEST", "\xff").has_value()) << "bytes that are not UTF-8 cannot be stored";
}

TEST(EnvWin32, UnpairedSurrogateIsNotUnicode) {
  test::ScopedEnv cleanup("DWX_ENV_SURROGATE", std::nullopt);
  const std::wstring bad = {L'a', static_cast<wchar_t>(0xD800), L'b'};
  ASSERT_TRUE(::SetEnvironmentVariableW(L"DWX_ENV_SURROGATE", bad.c_str()));
  const auto got = get_env("DWX_ENV_SURROGATE");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, EnvError::Kind::NotUnicode);
  EXPECT_EQ(got.error().raw,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(EnvWin32, HostNameAndExecutableComeFromTheSystem) {
  const auto host = system_host_name();
  ASSERT_TRUE(host.has_value());
  EXPECT_FALSE(host->empty());
  const auto exe = current_executable();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(fs::exists(*exe)) << exe->string();
  EXPECT_EQ(exe->extension(), ".exe");
}
#endif

}  // namespace
}  // namespace dwx::platform
