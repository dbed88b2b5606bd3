// Sleep for POSIX.
#include "platform/win/winapi.h"

#include <cerrno>
#include <ctime>

void Sleep(DWORD milliseconds) {
  timespec remaining{static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
  // nanosleep reports an interruption by a signal; sleep out the rest.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}
