#include "app/common_launcher.h"
#include "app/version.h"
#include "platform/standard_streams.h"

namespace {
// Build identification of this program.
[[maybe_unused]] constexpr const char* runtime_version = morvik::app::VERSION;
[[maybe_unused]] constexpr const char* build_timestamp = "20251121_1727";
#ifdef MORVIK_GIT_COMMIT_ID
[[maybe_unused]] constexpr const char* git_commit_id = MORVIK_GIT_COMMIT_ID;
#else
[[maybe_unused]] constexpr const char* git_commit_id = "00000000";
#endif
}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a file: a closed standard stream would hand its number to it.
  morvik::platform::open_null_on_closed_standard_streams();
  morvik::app::launch_app(argc, argv);
}
