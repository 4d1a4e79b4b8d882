// Where the connection directories of local execution live, which entries
// count as connections, and how one is found for a workspace.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/app_handle.hpp"
#include "url/url.hpp"

namespace korvo {

// A pending pairing counts for two minutes after its "createdAt".
inline constexpr std::uint64_t PAIRING_WINDOW_MS = 120000;

// The origin's ASCII serialisation with every character other than A-Z,
// a-z, 0-9, "-" and "." replaced by "_".
std::string origin_key(const url::Origin& origin);

// `data_dir`/local-execution/<origin key of `base_url`>; the URL parser's
// message when `base_url` does not parse. Touches nothing on disk.
std::expected<std::filesystem::path, std::string> local_execution_dir_for(
    std::string_view base_url, const std::filesystem::path& data_dir);
// The same for the running app: desktop_base_url() and app.local_data_dir().
std::expected<std::filesystem::path, std::string> local_execution_dir(const shell::AppHandle& app);

// The connection directories under `root`, in listing order. A missing root
// is an empty list; any other listing failure is the system's error text.
// Reads no file content.
std::expected<std::vector<std::filesystem::path>, std::string> list_connections_in(
    const std::filesystem::path& root);
std::expected<std::vector<std::filesystem::path>, std::string> list_connections(
    const shell::AppHandle& app);

// The entry's path when it is a connection directory: an id name, a real
// directory (not a link), and a regular "connection.json" (links followed).
std::optional<std::filesystem::path> accept_connection_dir(
    const std::filesystem::directory_entry& entry);

// Whether `dir`/connection.json names `workspace_id` (and lists a project
// with `environment_id`, when given). Never fails.
bool matches_connection(const std::filesystem::path& dir, std::string_view workspace_id,
                        const std::optional<std::string>& environment_id);

// The first matching connection in byte order of the names, or nothing.
std::expected<std::optional<std::filesystem::path>, std::string> find_connection_in(
    const std::filesystem::path& root, std::string_view workspace_id,
    const std::optional<std::string>& environment_id);
std::expected<std::optional<std::filesystem::path>, std::string> find_connection(
    const shell::AppHandle& app, std::string_view workspace_id,
    const std::optional<std::string>& environment_id);

// The workspace's connection directory; root/<workspace id> is created (with
// parents) when no connection matches.
std::expected<std::filesystem::path, std::string> connection_dir_for_workspace_in(
    const std::filesystem::path& root, std::string_view workspace_id);
std::expected<std::filesystem::path, std::string> connection_dir_for_workspace(
    const shell::AppHandle& app, std::string_view workspace_id);

// Without an environment id: connection_dir_for_workspace. With one: the
// matching connection or "This project is not connected on this computer".
std::expected<std::filesystem::path, std::string> require_connection_in(
    const std::filesystem::path& root, std::string_view workspace_id,
    const std::optional<std::string>& environment_id);
std::expected<std::filesystem::path, std::string> require_connection(
    const shell::AppHandle& app, std::string_view workspace_id,
    const std::optional<std::string>& environment_id);

// A regular "disconnected.json", or a "pairing.json" that is pending at
// `now_ms` (milliseconds since the epoch). Never fails.
bool is_pairing_or_disconnected(const std::filesystem::path& dir, std::uint64_t now_ms);
// The same at the system clock's current time.
bool is_pairing_or_disconnected(const std::filesystem::path& dir);

// The system clock in whole milliseconds since the epoch; 0 before it.
std::uint64_t system_now_ms();

}  // namespace korvo
