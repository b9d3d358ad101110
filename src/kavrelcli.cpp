#include <cstdio>

int main() {
  std::fputs("Indexing is not available in this build yet.\n", stderr);
  return 1;
}
