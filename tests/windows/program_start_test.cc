// Mirrane.exe started twice, as a person does who forgot it sits in the notification area. Its
// own program, kept apart from the installer's test: a second Mirrane.exe would bring the other
// one's dialog forward instead of opening its own.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "resources/resource_ids.h"
#include "window_driver.h"

namespace mirrane::testing {
namespace {

constexpr wchar_t kTitle[] = L"Mirrane 1.5.0";

// Mirrane.exe started again while one runs hidden in the notification area: the running one
// comes forward, and the second ends at once, without a dialog (or an icon) of its own.
PROCESS_INFORMATION StartProgram() {
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  std::wstring command = L"Mirrane.exe";
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    process.hProcess = nullptr;
  }
  return process;
}

TEST(ProgramTest, ASecondStartBringsTheRunningDialogForward) {
  PROCESS_INFORMATION first = StartProgram();
  ASSERT_NE(nullptr, first.hProcess);
  HWND dialog = nullptr;
  ASSERT_TRUE(
      WaitUntil([&] { return (dialog = FindProcessDialog(first.dwProcessId, kTitle)); }, 20000));
  PostMessageW(dialog, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(dialog); }));
  PROCESS_INFORMATION second = StartProgram();
  ASSERT_NE(nullptr, second.hProcess);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(second.hProcess, 20000));
  DWORD status = 99;
  GetExitCodeProcess(second.hProcess, &status);
  EXPECT_EQ(0u, status);
  // It ended at once, so it opened no dialog of its own; the running one is back.
  EXPECT_TRUE(WaitUntil([&] { return IsWindowVisible(dialog) != FALSE; }));
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_EXIT, BN_CLICKED), 0);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(first.hProcess, 20000));
  for (PROCESS_INFORMATION* p : {&first, &second}) {
    CloseHandle(p->hThread);
    CloseHandle(p->hProcess);
  }
}

}  // namespace
}  // namespace mirrane::testing
