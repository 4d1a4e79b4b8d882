/*
 * Turns the "updater" plugin entry into checked settings, and runs an update: finding a newer
 * build in a manifest, then fetching, verifying and installing its archive. parse_updater_settings
 * accepts only HTTPS endpoints, a pubkey that is Base64 of a whole minisign key file, and an
 * optional install mode. check asks the endpoints in order. download_and_install makes every check
 * it can before the transfer, streams the archive into a download file, verifies the signature
 * over the mapped file and hands those same bytes to the archive reader and installer. Each
 * failure returns as text.
 */
#include "shell/facilities/updater/updater.hpp"

#include <algorithm>
#include <iterator>
#include <string>

#include "shell/facilities/updater/updater_archive.hpp"
#include "shell/facilities/updater/updater_install.hpp"
#include "shell/facilities/updater/updater_transport.hpp"
#include "shell/facilities/updater/updater_version.hpp"
#include "url/url.hpp"

namespace shell {
namespace {

// The accepted installMode values; the chosen one is stored as text and not interpreted here.
constexpr std::string_view INSTALL_MODES[] = {"basicUi", "quiet", "passive"};

std::expected<void, std::string> require_https(std::string_view what, const std::string& address) {
  // The parser's error text is appended to the message; after a successful parse only the scheme
  // is checked.
  auto parsed = url::parse(address);
  if (!parsed) {
    return std::unexpected(std::string(what) + " \"" + address +
                           "\" is not a valid URL: " + parsed.error());
  }
  if (parsed->scheme != "https") {
    return std::unexpected(std::string(what) + " \"" + address + "\" does not use HTTPS");
  }
  return {};
}

// Copies byte for byte, with no check of encoding.
std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// Chosen at compile time; an architecture outside these four stops the build.
std::string_view current_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
#error "no update platform key for this architecture"
#endif
}

std::expected<UpdaterSettings, std::string> parse_updater_settings(const nlohmann::json* entry) {
  // A null entry stands for plugin settings with no "updater" key.
  if (entry == nullptr) {
    return std::unexpected(std::string("no \"updater\" entry in the plugin settings"));
  }
  if (!entry->is_object()) {
    return std::unexpected(std::string("the \"updater\" plugin settings are not an object"));
  }
  UpdaterSettings settings;

  const auto endpoints = entry->find("endpoints");
  // A missing, non-array or empty list is refused, so parsed settings name at least one endpoint.
  if (endpoints == entry->end() || !endpoints->is_array() || endpoints->empty()) {
    return std::unexpected(std::string("the updater settings name no endpoint"));
  }
  // One non-string or non-HTTPS endpoint fails the whole parse rather than being skipped.
  for (const auto& endpoint : *endpoints) {
    if (!endpoint.is_string()) {
      return std::unexpected(std::string("an updater endpoint is not a string"));
    }
    const std::string address = endpoint.get<std::string>();
    if (auto https = require_https("the update endpoint", address); !https) {
      return std::unexpected(https.error());
    }
    settings.endpoints.push_back(address);
  }

  const auto pubkey = entry->find("pubkey");
  if (pubkey == entry->end() || !pubkey->is_string()) {
    return std::unexpected(std::string("the updater settings have no public key"));
  }
  const auto& key_setting = pubkey->get_ref<const std::string&>();
  // The longest Base64 of a MAX_PUBLIC_KEY_BYTES text is (2048 + 2) / 3 * 4 = 2732 characters;
  // anything longer is refused before decoding.
  if (key_setting.size() > (minisign::MAX_PUBLIC_KEY_BYTES + 2) / 3 * 4) {
    return std::unexpected(std::string("the updater public key is too long"));
  }
  // The setting is Base64 of the whole key file, comment line included, so it is decoded to text
  // and then parsed as a key.
  const auto key_text = minisign::decode_base64(key_setting);
  if (!key_text) {
    return std::unexpected(std::string("the updater public key is not valid Base64"));
  }
  auto key = minisign::parse_public_key(as_text(*key_text));
  // The parser's reason follows, giving for example "the updater public key is not an Ed25519
  // minisign public key".
  if (!key) return std::unexpected("the updater public key is " + key.error());
  settings.public_key = *key;

  // Without a "windows" object or an installMode in it, install_mode keeps its default, "passive".
  if (const auto windows = entry->find("windows"); windows != entry->end()) {
    if (!windows->is_object()) {
      return std::unexpected(std::string("the updater's \"windows\" settings are not an object"));
    }
    if (const auto mode = windows->find("installMode"); mode != windows->end()) {
      const bool known =
          mode->is_string() && std::find(std::begin(INSTALL_MODES), std::end(INSTALL_MODES),
                                         mode->get<std::string>()) != std::end(INSTALL_MODES);
      if (!known) {
        // dump() shows the rejected value as JSON, so a number or a quoted string appears as
        // written.
        return std::unexpected("unknown update install mode " + mode->dump() +
                               " (expected \"basicUi\", \"quiet\" or \"passive\")");
      }
      settings.install_mode = mode->get<std::string>();
    }
  }
  return settings;
}

// An executable that could not be found is kept as its error and reported only when an install
// needs it.
Updater::Updater(UpdaterSettings settings, SemVer current, UpdaterOptions options,
                 std::expected<std::filesystem::path, std::string> executable)
    : settings_(std::move(settings)),
      current_(std::move(current)),
      options_(std::move(options)),
      executable_(std::move(executable)) {}

std::expected<std::optional<Update>, std::string> Updater::check() const {
  // Returned as is only when there are no endpoints; otherwise the last endpoint's failure
  // replaces it.
  std::string failure = "the updater settings name no endpoint";
  for (const auto& endpoint : settings_.endpoints) {
    HttpsGetOptions get;
    get.max_bytes = MAX_MANIFEST_BYTES;
    get.deadline = options_.manifest_deadline.value_or(MANIFEST_DEADLINE);
    if (options_.low_speed_window) get.low_speed_window = *options_.low_speed_window;
    get.extra_ca_file = options_.extra_ca_file;
    const auto body = https_get(endpoint, get);
    // A failed fetch or a malformed manifest moves on to the next endpoint; only the last failure
    // is reported.
    if (!body) {
      failure = "cannot fetch the update manifest from " + endpoint + ": " + body.error();
      continue;
    }
    auto manifest = parse_update_manifest(as_text(*body));
    if (!manifest) {
      failure = "malformed update manifest from " + endpoint + ": " + manifest.error();
      continue;
    }
    // The first endpoint with a readable manifest decides: a version not above the running one
    // means no update, and later endpoints are not asked.
    if (compare_semver(manifest->semver, current_) <= 0) return std::optional<Update>();
    auto update =
        update_for_platform(*manifest, options_.platform.value_or(std::string(current_platform())));
    // A manifest lacking this platform is an error, not a reason to try another endpoint.
    if (!update) return std::unexpected(update.error());
    return std::optional<Update>(std::move(*update));
  }
  return std::unexpected(failure);
}

std::expected<void, std::string> Updater::download_and_install(
    const Update& update, const ChunkCallback& on_chunk, const FinishCallback& on_finish) const {
  // Found before anything is fetched, so an install that cannot be updated
  // costs no download.
  std::expected<InstallRoot, std::string> root = std::unexpected(std::string());
  // The test override wins, then the running executable's install; with neither, the reason the
  // executable is unknown is returned.
  if (options_.install_root) {
    root = open_install_root(*options_.install_root);
  } else if (executable_) {
    root = find_install_root(*executable_);
  } else {
    root = std::unexpected(executable_.error());
  }
  if (!root) return std::unexpected(root.error());
  // Not even the download file is made in a package's install.
  if (auto packaged = refuse_package_install(*root); !packaged) return packaged;
  if (auto https = require_https("the update URL", update.url); !https) {
    return std::unexpected(https.error());
  }
  // The longest Base64 of a MAX_SIGNATURE_BYTES file is (16384 + 2) / 3 * 4 = 21848 characters.
  if (update.signature.size() > (minisign::MAX_SIGNATURE_BYTES + 2) / 3 * 4) {
    return std::unexpected("the update signature is longer than " +
                           std::to_string(minisign::MAX_SIGNATURE_BYTES) + " bytes");
  }
  // Like the key, the manifest's signature is Base64 of the whole .minisig text.
  const auto signature_text = minisign::decode_base64(update.signature);
  if (!signature_text) {
    return std::unexpected(std::string("the update signature is not valid Base64"));
  }
  const auto signature = minisign::parse_signature(as_text(*signature_text));
  if (!signature) return std::unexpected("the update signature is " + signature.error());
  // A file signed by another key is refused before it is fetched.
  if (signature->key_id != settings_.public_key.key_id) {
    // verify compares key ids before reading the message, so the empty message yields its error
    // naming both ids.
    return minisign::verify(settings_.public_key, *signature, {});
  }

  auto file = DownloadFile::create(*root);
  if (!file) return std::unexpected(file.error());
  HttpsGetOptions get;
  get.max_bytes = MAX_UPDATE_BYTES;
  get.deadline = options_.download_deadline.value_or(DOWNLOAD_DEADLINE);
  if (options_.low_speed_window) get.low_speed_window = *options_.low_speed_window;
  get.extra_ca_file = options_.extra_ca_file;
  // Progress goes straight to the transport, one call per received chunk.
  get.on_chunk = on_chunk;
  if (auto fetched = https_download(update.url, get, file->fd()); !fetched) {
    return std::unexpected("cannot download the update from " + update.url + ": " +
                           fetched.error());
  }
  // Called once the transfer ends, before the file is verified.
  if (on_finish) on_finish();

  auto mapped = MappedFile::map(file->fd());
  if (!mapped) return std::unexpected(mapped.error());
  // Verified over the mapped file, so the bytes checked are the bytes the archive reader gets
  // below.
  if (auto verified = minisign::verify(settings_.public_key, *signature, mapped->bytes());
      !verified) {
    return verified;
  }
  auto archive = read_update_archive(mapped->bytes());
  if (!archive) return std::unexpected(archive.error());
  // The offered version and the current one go to the installer together.
  return install_update(*root, *archive, {update.version, current_});
}

}  // namespace shell
