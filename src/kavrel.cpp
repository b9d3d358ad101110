#include <cstdio>

int main() {
  std::fputs("The search window is not available in this build yet.\n", stderr);
  return 1;
}
