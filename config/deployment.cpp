// Compiled once per executable, each time with its own deployment values.
#include "config/deployment.hpp"

namespace korvo::deployment {

std::string_view web_origin() { return KORVO_DEPLOY_WEB_ORIGIN; }
std::string_view bundle_identifier() { return KORVO_DEPLOY_BUNDLE_IDENTIFIER; }
std::string_view update_endpoint() { return KORVO_DEPLOY_UPDATE_ENDPOINT; }
std::string_view update_public_key() { return KORVO_DEPLOY_UPDATE_PUBKEY; }

}  // namespace korvo::deployment
