// The build's update settings, compiled into this one file so that changing
// them rebuilds nothing else.
#include "desktop/app/src/setup/build_settings.h"

#ifndef ZARP_UPDATE_HOST
#error "ZARP_UPDATE_HOST is set by the build"
#endif
#ifndef ZARP_VERSION
#error "ZARP_VERSION is set by the build"
#endif
#ifndef ZARP_APP_IDENTIFIER
#error "ZARP_APP_IDENTIFIER is set by the build"
#endif
#ifndef ZARP_UPDATE_PUBLIC_KEY
#error "ZARP_UPDATE_PUBLIC_KEY is set by the build"
#endif

namespace zarp::desktop::setup {

UpdateCheckConfig build_update_check_config() { return UpdateCheckConfig{ZARP_UPDATE_HOST, ZARP_UPDATE_PUBLIC_KEY}; }

std::string_view build_program_version() { return ZARP_VERSION; }

std::string_view build_app_identifier() { return ZARP_APP_IDENTIFIER; }

}  // namespace zarp::desktop::setup
