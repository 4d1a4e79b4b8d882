// Desktop sign-in callbacks and deep links, from every way they arrive.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/core/app_handle.hpp"
#include "url/url.hpp"

namespace korvo {

void handle_deep_link(const shell::AppHandle& app, const url::Url& link);
void on_deep_link_event(const shell::AppHandle& app, std::string_view payload);
void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& cwd);
std::optional<std::pair<std::string, std::string>> find_code_pair(std::string_view query);

}  // namespace korvo
