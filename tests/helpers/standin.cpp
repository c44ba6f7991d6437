// A small Windows program that the process tests start in place of git: each mode shows one
// behaviour of a child that the process layer must handle.
//   echo                 copies standard input to standard output
//   flood MIB            writes MIB MiB to standard output and to standard error, interleaved
//   exit CODE            exits with CODE
//   env NAME             prints the variable's value (UTF-8), or exits 3 when it is unset
//   args ARG...          prints each argument as the system parsed it, one per line
//   cwd                  prints the current directory (UTF-8)
//   hang                 sleeps for ever
//   heartbeat FILE       appends one byte to FILE every 20 ms, for ever
//   spawn-heartbeat FILE starts a child of itself in heartbeat mode that inherits our standard
//                        streams (so it holds the parent's pipes open), prints its id, exits 0
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

void write_all(HANDLE h, const char* data, std::size_t size) {
  while (size > 0) {
    DWORD done = 0;
    if (!::WriteFile(h, data, static_cast<DWORD>(size), &done, nullptr)) std::exit(10);
    data += done;
    size -= done;
  }
}

void put(const std::string& text) { write_all(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), text.size()); }

// The byte at `offset` of the flood on one stream: a pattern the test can check position by position.
char flood_byte(std::size_t offset, char base) { return static_cast<char>(base + static_cast<char>(offset % 26)); }

int flood(std::size_t mib) {
  const std::size_t total = mib << 20, chunk = 4096;
  std::string out(chunk, '\0'), err(chunk, '\0');
  for (std::size_t at = 0; at < total; at += chunk) {
    for (std::size_t i = 0; i < chunk; ++i) {
      out[i] = flood_byte(at + i, 'a');
      err[i] = flood_byte(at + i, 'A');
    }
    write_all(::GetStdHandle(STD_OUTPUT_HANDLE), out.data(), chunk);
    write_all(::GetStdHandle(STD_ERROR_HANDLE), err.data(), chunk);
  }
  return 0;
}

int heartbeat(const std::wstring& file) {
  for (;;) {
    HANDLE h = ::CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      DWORD done = 0;
      ::WriteFile(h, "+", 1, &done, nullptr);
      ::CloseHandle(h);
    }
    ::Sleep(20);
  }
}

int spawn_heartbeat(const std::wstring& file) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" heartbeat \"" + file + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError}) {
    ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    return 11;
  }
  put(std::to_string(pi.dwProcessId) + "\n");
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!argv || argc < 2) return 2;
  const std::wstring mode = argv[1];
  std::vector<std::wstring> rest(argv + 2, argv + argc);

  if (mode == L"echo") {
    char buf[65536];
    DWORD got = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) {
      write_all(::GetStdHandle(STD_OUTPUT_HANDLE), buf, got);
    }
    return 0;
  }
  if (mode == L"flood" && rest.size() == 1) return flood(std::wcstoul(rest[0].c_str(), nullptr, 10));
  if (mode == L"exit" && rest.size() == 1) return static_cast<int>(std::wcstol(rest[0].c_str(), nullptr, 10));
  if (mode == L"env" && rest.size() == 1) {
    std::vector<wchar_t> value(32768);
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(rest[0].c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return 3;
    put(utf8(std::wstring(value.data(), n)));
    return 0;
  }
  if (mode == L"args") {
    for (const auto& a : rest) put(utf8(a) + "\n");
    return 0;
  }
  if (mode == L"cwd") {
    std::vector<wchar_t> dir(32768);
    put(utf8(std::wstring(dir.data(), ::GetCurrentDirectoryW(static_cast<DWORD>(dir.size()), dir.data()))));
    return 0;
  }
  if (mode == L"hang") {
    ::Sleep(INFINITE);
    return 0;
  }
  if (mode == L"heartbeat" && rest.size() == 1) return heartbeat(rest[0]);
  if (mode == L"spawn-heartbeat" && rest.size() == 1) return spawn_heartbeat(rest[0]);
  return 2;
}
