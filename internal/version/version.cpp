/*
 * Joins the version number, the generated commit and build time, and the toolchain and platform
 * macros into one text.
 */
#include "internal/version/version.h"

#include "build_info.h"  // generated at build time: VARDEL_BUILD_COMMIT, VARDEL_BUILD_TIME

namespace vardel::version {

std::string_view Commit() { return VARDEL_BUILD_COMMIT; }
std::string_view BuildTime() { return VARDEL_BUILD_TIME; }

std::string String() {
  std::string s = "vardel-agent ";
  s.append(kNumber);
  s.append("\ncommit: ").append(Commit());
  s.append("\nbuilt: ").append(BuildTime());
  // Adjacent literals merge at compile time, so these macros must expand to string literals.
  s.append("\n" VARDEL_TOOLCHAIN_NAME ": " VARDEL_TOOLCHAIN_VERSION);
  s.append("\nplatform: " VARDEL_PLATFORM);
  return s;
}

}  // namespace vardel::version
