#include "shell/core/page_boundary.hpp"

#include "url/url.hpp"

namespace shell {
namespace {

constexpr std::string_view kLocalScheme = "korvo-app:";

// `own_url` is page_of_own_origin(page): the page's URL, which the page may
// have made megabytes long, is parsed once, not once an entry.
bool covered(const AccessTable& table, std::string_view window, const PageContext& page,
             const std::optional<url::Url>& own_url) {
  // A sandboxed document at a trusted address has an origin of its own.
  if (!page.local && !own_url) return false;
  for (const auto& [key, entries] : table.allowed) {
    for (const auto& entry : entries) {
      if (!entry_covers_page(entry, page, own_url)) continue;
      for (const auto& glob : entry.windows) {
        if (glob_match(glob, window)) return true;
      }
    }
  }
  return false;
}

}  // namespace

PageContext page_context_of(std::string_view url, const std::optional<std::string>& origin) {
  PageContext page;
  if (url.starts_with(kLocalScheme)) {
    page.local = true;
  } else {
    page.url = std::string(url);
    page.origin = origin.value_or("");
  }
  return page;
}

std::string shown_address(std::string_view url) {
  constexpr std::size_t kShown = 200;
  if (url.size() <= kShown) return std::string(url);
  // Cut at a character boundary.
  std::size_t end = kShown;
  while (end > 0 && (static_cast<unsigned char>(url[end]) & 0xC0) == 0x80) --end;
  return std::string(url.substr(0, end)) + "…";
}

std::expected<std::string, std::string> download_verdict(const AccessTable& table,
                                                         const DownloadRequest& request) {
  auto refused = [&](std::string_view why) {
    return std::unexpected("refused a download of " + shown_address(request.download_url) +
                           " in window " + request.window + ": " + std::string(why));
  };
  PageContext page = page_context_of(request.page_url, request.page_origin);
  const std::optional<url::Url> page_url = page_of_own_origin(page);
  if (!covered(table, request.window, page, page_url)) {
    return refused("the page is of another origin");
  }
  const std::string origin = page.local ? "this app" : page.origin;
  if (request.from_top_navigation) return origin;
  // A link's download: the engine honours the attribute only for URLs of the
  // linking document's origin, so that origin is the download's.
  auto wanted = url::parse(request.download_url);
  if (!wanted) return refused("its address does not parse");
  // The engine names no document for a data: address: the top document's
  // only while no frame of another origin could have asked.
  if (wanted->scheme == "data") {
    if (request.foreign_frames) return refused("a frame of another origin could have started it");
    return origin;
  }
  if (page.local) return refused("the shell's own page saves nothing");
  if (!url::same_origin(url::origin(*wanted), url::origin(*page_url))) {
    return refused("it was started by a document of another origin");
  }
  return origin;
}

}  // namespace shell
