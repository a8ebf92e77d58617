// The program's entry. The desktop application is started by later wiring; until then the entry
// only reports that no desktop shell is built.
#include <cstdio>

int main(int, char**) {
  std::fputs("orvik-archive: the desktop shell is not built yet\n", stderr);
  return 1;
}
