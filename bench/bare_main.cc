// A program that makes only the bare calls: what the launcher is measured
// against from process start to exit.
#include <windows.h>

#include "bare_calls.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  MakeBareCalls();
  return 1;
}
