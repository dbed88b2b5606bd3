// Prints the cost of a whole run whose index holds n entries, for growing n,
// on the in-memory double (so the figures are the driver's own work, the
// double's lookups aside). A listing that is linear in its length shows a
// per-entry cost that stays flat as n grows; one that copied the growing text
// per line would grow with n.
#include <chrono>
#include <cstdio>

#include "platform/win/winapi.h"
#include "qkbtree_double.h"
#include "report/show_message.h"

namespace {

void NoSleep(DWORD) {}
int NoBox(HWND, LPCSTR, LPCSTR, UINT) { return IDOK; }

}  // namespace

int main() {
  keylab::SetDisplayForTesting(&NoSleep, &NoBox);
  std::printf("%8s %12s %14s\n", "entries", "run ms", "ns per entry");
  for (int entries : {2048, 4096, 8192, 16384, 32767}) {
    qkbtree_double::Reset();
    qkbtree_double::Script("QKEXIST", 1, qkbtree_double::Returns(-1));
    qkbtree_double::AddKey("FARQUIN YOSTELA", 16);
    for (int i = 1; i < entries; ++i) {
      char key[24];
      std::snprintf(key, sizeof key, "QUELMARTH %09d", i);
      qkbtree_double::AddKey(key, i);
    }
    char tail[] = "";
    auto start = std::chrono::steady_clock::now();
    WINMAIN(nullptr, nullptr, tail, SW_SHOWDEFAULT);
    auto elapsed = std::chrono::steady_clock::now() - start;
    double ns = std::chrono::duration<double, std::nano>(elapsed).count();
    std::printf("%8d %12.2f %14.1f\n", entries, ns / 1e6, ns / (2.0 * entries));
  }
  return 0;
}
