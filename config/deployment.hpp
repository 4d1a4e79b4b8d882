// Deployment settings, compiled into one translation unit so that the test
// executable can be linked with other values.
#pragma once

#include <string_view>

namespace korvo::deployment {

std::string_view web_origin();         // "https://" and the host, no trailing "/"
std::string_view bundle_identifier();  // reverse-domain, ".desktop.staging" at the end
std::string_view update_endpoint();
std::string_view update_public_key();  // minisign public key, 152 Base64 characters

}  // namespace korvo::deployment
