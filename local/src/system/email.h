// The syntax check of a local user's e-mail address.
//
// An address passes when it is not empty, and split at its last "@": the
// local part has 1 to 64 characters, each an ASCII letter or digit or one of
// .!#$%&'*+/=?^_`{|}~- ; the domain has at most 255 characters and is
// either dot-separated labels of ASCII letters, digits and hyphens (1 to 63
// each, no hyphen at either end) or an address literal "[" hex digits,
// colons and dots "]"; a domain that is neither passes when its ASCII form
// under the rules for internationalised domain names (libidn2, IDNA 2008
// with the TR46 mapping) does. Nothing is trimmed. Pure; thread-safe.
#pragma once

#include <string_view>

namespace zarp::local {

bool is_valid_email(std::string_view address);

}  // namespace zarp::local
