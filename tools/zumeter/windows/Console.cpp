#include "Console.h"

#include <windows.h>
// clang-format off: keep after windows.h
#include <shellapi.h>
// clang-format on

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <streambuf>

namespace zumeter {

namespace {

std::string utf8(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.pop_back();  // the terminating zero
  return s;
}

// The console's own output code page while ours is set; 0 when there is nothing to give back.
std::atomic<UINT> g_savedOutputCp{0};
// Per standard handle (output, error): the console's mode before ours, and whether it is a console.
struct ConsoleMode {
  bool console = false;
  bool escapes = false;
  DWORD saved = 0;
};
ConsoleMode g_modes[2];

void giveBack() {
  if (const UINT cp = g_savedOutputCp.exchange(0); cp != 0) ::SetConsoleOutputCP(cp);
  const DWORD handles[2] = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 2; ++i)
    if (g_modes[i].console) ::SetConsoleMode(::GetStdHandle(handles[i]), g_modes[i].saved);
}

void restoreAtExit() { restoreConsole(); }

// Outside a watch Ctrl-C and a closing console end the process at once: give the console back first
// (from the event's own thread, so without touching the streams).
BOOL WINAPI onConsoleEvent(DWORD) {
  giveBack();
  return FALSE;
}

// What the C++ streams write to a console goes to it as UTF-16: the C runtime's own console
// writes pass the bytes through a code page of their own (under Wine the ANSI one, whatever the
// console's), which garbles everything outside ASCII. Unbuffered, each write whole under a lock,
// as the C runtime's are: trace lines come from the library's threads.
class ConsoleBuf final : public std::streambuf {
 public:
  explicit ConsoleBuf(HANDLE h) : h_(h) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return put(&ch, 1) ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* p, std::streamsize n) override {
    return put(p, static_cast<std::size_t>(n)) ? n : 0;
  }

 private:
  // A UTF-8 sequence cut short at the end waits for its rest.
  bool put(const char* p, std::size_t n) {
    std::lock_guard lock(m_);
    pending_.append(p, n);
    const std::size_t whole = utf8Whole(pending_.data(), pending_.size());
    const bool ok = write(pending_.data(), whole);
    pending_.erase(0, whole);
    return ok;
  }
  bool write(const char* p, std::size_t n) {
    if (n == 0) return true;
    const int wn = ::MultiByteToWideChar(CP_UTF8, 0, p, static_cast<int>(n), nullptr, 0);
    if (wn <= 0) return false;
    std::wstring w(static_cast<std::size_t>(wn), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, p, static_cast<int>(n), w.data(), wn);
    for (std::size_t done = 0; done < w.size();) {
      DWORD wrote = 0;
      if (!::WriteConsoleW(h_, w.data() + done, static_cast<DWORD>(w.size() - done), &wrote, nullptr) || wrote == 0)
        return false;
      done += wrote;
    }
    return true;
  }

  HANDLE h_;
  std::mutex m_;
  std::string pending_;
};

// Set for the stream when its handle is a console; the virtual terminal mode switched on for the
// escape sequences of the sparkline and progress bar (Windows 10 on).
void takeOver(DWORD which, std::ostream& stream, ConsoleMode& mode) {
  HANDLE h = ::GetStdHandle(which);
  DWORD m = 0;
  if (h == INVALID_HANDLE_VALUE || h == nullptr || !::GetConsoleMode(h, &m)) return;
  mode.console = true;
  mode.saved = m;
  mode.escapes = ::SetConsoleMode(h, m | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  static ConsoleBuf* bufs[2] = {};
  auto*& buf = bufs[which == STD_OUTPUT_HANDLE ? 0 : 1];
  buf = new ConsoleBuf(h);  // lives as long as the stream; left to the end of the process
  stream.flush();
  stream.rdbuf(buf);
}

}  // namespace

std::vector<std::string> utf8Arguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> out;
  // Should the two parsers ever disagree, the C runtime's words stand.
  if (wide != nullptr && n == argc) {
    for (int i = 0; i < n; ++i) out.push_back(utf8(wide[i]));
  } else {
    out.assign(argv, argv + argc);
  }
  if (wide != nullptr) ::LocalFree(wide);
  return out;
}

void utf8Console() {
  takeOver(STD_OUTPUT_HANDLE, std::cout, g_modes[0]);
  takeOver(STD_ERROR_HANDLE, std::cerr, g_modes[1]);
  // For whatever else writes to the console (the C runtime's own writes, a child).
  if (const UINT cp = ::GetConsoleOutputCP(); cp != 0 && cp != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8))
    g_savedOutputCp = cp;
  if (g_modes[0].console || g_modes[1].console) {
    std::atexit(restoreAtExit);
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  }
}

bool aloneOnConsole() {
  DWORD processes[2];
  DWORD mode = 0;
  // A redirected input has no key to wait for.
  return ::GetConsoleProcessList(processes, 2) == 1 && ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

void waitForKey() {
  std::cout << "\nPress a key to close this window." << std::flush;
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  ::FlushConsoleInputBuffer(in);
  for (;;) {
    INPUT_RECORD record{};
    DWORD read = 0;
    if (::ReadConsoleInputW(in, &record, 1, &read) == 0 || read == 0) return;
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return;
  }
}

void restoreConsole() {
  std::cout.flush();
  std::cerr.flush();
  giveBack();
}

bool consoleTakesEscapes(int fd) {
  if (fd == 1) return g_modes[0].escapes;
  if (fd == 2) return g_modes[1].escapes;
  return false;
}

std::size_t consoleColumns(int fd) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  const HANDLE h = ::GetStdHandle(fd == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (fd < 1 || fd > 2 || !::GetConsoleScreenBufferInfo(h, &info)) return 0;
  return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

}  // namespace zumeter
