#include <cstdio>

#include "app/version.h"

int main() {
  std::printf("morvikhost %s\n", morvik::app::VERSION);
  return 0;
}
