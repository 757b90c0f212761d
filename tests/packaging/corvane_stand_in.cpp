// Stands in for corvane.exe in the installer tests while the Windows build
// makes no shell: the package needs a program for its shortcut and icon.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return 0; }
