// What a page may do to the desktop without a command: save a download, or
// send a navigation that the engine cannot show to the opener.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/core/access.hpp"

namespace shell {

// The calling page as the channel classifies it: the shell's own page, or a
// remote one at `url` whose document has the origin the engine gives it
// ("null" when opaque; absent when the engine has not told).
PageContext page_context_of(std::string_view url, const std::optional<std::string>& origin);

// An address as a line of standard error shows it: a page's data: address
// may be megabytes long.
std::string shown_address(std::string_view url);

// A download the engine is about to save.
struct DownloadRequest {
  std::string window;
  std::string page_url;      // the window's top document
  std::string download_url;  // what is saved
  // The top document's own navigation turned into the download; otherwise a
  // document asked for it by a link, and the engine allows that only for
  // URLs of that document's origin.
  bool from_top_navigation = false;
  // The top document's origin as the engine sees it ("null" when opaque);
  // absent when the engine has not told.
  std::optional<std::string> page_origin;
  // A frame whose origin is not the top document's has been in the page.
  bool foreign_frames = false;
};

// The origin to name in the save dialog, or the line for standard error.
std::expected<std::string, std::string> download_verdict(const AccessTable& table,
                                                         const DownloadRequest& request);

}  // namespace shell
