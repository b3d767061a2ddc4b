// The self-updater: reads the signed update manifest, downloads the installer,
// checks its minisign signature against the compiled-in key and only then
// starts it, directly, and ends this process.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "app/log.h"
#include "app/manifest.h"
#include "app/minisign.h"
#include "app/update_manifest.h"
#include "bridge/https_get.h"
#include "services/service_util.h"
#include "services/services.h"
#include "services/spawn.h"
#include "shell/instance.h"

namespace ferryhold {
namespace {

// Caps what a server can make this process hold in memory, since the manifest is collected in one
// string.
constexpr std::size_t kManifestLimit = 1024 * 1024;
// The first factor is a size_t so that the product is computed in that type: 2147483648 is one
// more than a 32-bit int can hold.
constexpr std::size_t kInstallerLimit = std::size_t{2} * 1024 * 1024 * 1024;

// Fixed at compile time; together with the architecture and installer kind it forms the keys that
// pick this build's entry in the manifest.
constexpr std::string_view build_os() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

constexpr std::string_view build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
  return "unknown";
#endif
}

// The kind of installer this copy came from, where the build knows one.
constexpr std::string_view installer_kind() { return ""; }

// Shared by the handlers and their worker threads. The mutex guards offer and verified; the three
// strings are set at registration, before a worker exists, and are only read afterwards, so they
// need no lock.
struct UpdaterState {
  std::string endpoint;
  std::string public_key;
  std::string running;
  std::mutex mutex;
  std::optional<UpdateOffer> offer;  // from the last check
  std::filesystem::path verified;    // an installer whose signature held
};

// Work that blocks on the network runs on its own thread; the reply may come from there.
void off_thread(std::function<void()> work) { std::thread(std::move(work)).detach(); }

CommandResult check(UpdaterState& state) {
  // A build that names no update server and key has self-update off.
  if (state.endpoint.empty() || state.public_key.empty()) {
    static std::once_flag said;
    std::call_once(said, [] { app_log()->debug("Self-update is off: this build names no update server and key"); });
    return boost::json::value(nullptr);
  }
  std::string document;
  HttpsGetLimits limits;
  limits.max_body = kManifestLimit;
  // The comma expression appends the piece and yields true, which tells the transfer to go on.
  if (auto error = https_get(state.endpoint, [&](std::string_view piece) { return document.append(piece), true; }, limits))
    return CommandError{"update check failed: " + *error};
  auto result = read_update_manifest(document, state.running, platform_keys(build_os(), build_arch(), installer_kind()));
  if (auto* error = std::get_if<std::string>(&result)) return CommandError{"update check failed: " + *error};
  auto& offer = std::get<std::optional<UpdateOffer>>(result);
  // Locked only now, so that a slow server does not block the other commands. A check that failed
  // above leaves the earlier offer and installer in place.
  std::lock_guard lock(state.mutex);
  state.offer = offer;
  // An installer verified for an earlier offer must not be started after a new check, so it has to
  // be downloaded again. An empty offer is stored too, which makes download() refuse.
  state.verified.clear();
  if (!offer) return boost::json::value(nullptr);
  return boost::json::value(update_record(*offer, state.running));
}

// For "v2/setup.run?x=1" the text after the last slash is "setup.run?x=1", and cutting at the
// question mark leaves "setup.run". Without a slash, npos + 1 wraps to 0 and the whole text is
// used.
std::string file_name_of(std::string_view url) {
  auto name = std::string(url.substr(url.find_last_of('/') + 1));
  name = name.substr(0, name.find_first_of("?#"));
  // The name becomes a path inside the download folder, so separators, "." and ".." are ruled out.
  // A name with any other character, such as a space, is replaced as a whole, not repaired.
  const bool safe = !name.empty() && name != "." && name != ".." &&
                    name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") ==
                        std::string::npos;
  return safe ? name : "ferryhold-installer";
}

CommandResult download(UpdaterState& state) {
  std::optional<UpdateOffer> offer;
  {
    // Works on a copy, so the lock is not held during a transfer that may take minutes.
    std::lock_guard lock(state.mutex);
    offer = state.offer;
  }
  if (!offer) return CommandError{"no update to download: check first"};

  // The folder deletes itself with its contents on each early return below, so a partial or
  // refused installer does not stay on disk.
  QTemporaryDir dir(QDir::tempPath() + "/ferryhold-update-XXXXXX");
  if (!dir.isValid()) return CommandError{"cannot make a folder for the download"};
  const auto file_name = file_name_of(offer->target.url);
  const std::filesystem::path file = dir.filePath(QString::fromStdString(file_name)).toStdString();
  {
    std::ofstream out(file, std::ios::binary);
    HttpsGetLimits limits;
    limits.max_body = kInstallerLimit;
    auto error = https_get(offer->target.url, [&](std::string_view piece) {
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      // A failed write, such as on a full disk, returns false and ends the transfer early.
      return static_cast<bool>(out);
    }, limits);
    // Closing flushes the last buffered bytes, which can fail as well, so the stream is tested
    // after it. The file must be complete before the signature is checked over it.
    out.close();
    if (error) return CommandError{"download failed: " + *error};
    if (!out) return CommandError{"download failed: cannot write the installer"};
  }
  std::string trusted_comment;
  if (auto error = minisign_verify_file(state.public_key, offer->target.signature, file, &trusted_comment))
    return CommandError{"installer refused: " + *error};
  // A good signature only shows that the key's holder signed these bytes. The signed comment is
  // therefore also held against the offered version, the file name and the running version.
  if (auto error = check_signed_release(trusted_comment, offer->version, file_name, state.running))
    return CommandError{"installer refused: " + *error};
  // Only a verified installer may be run; it stays until it has started.
  std::filesystem::permissions(file, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  // From here on the file outlives this function, because install() starts it from this path
  // later.
  dir.setAutoRemove(false);
  std::lock_guard lock(state.mutex);
  state.verified = file;
  return boost::json::value(nullptr);
}

// Starts the verified installer, no shell between, and ends this process.
void install(UpdaterState& state, Reply reply) {
  std::filesystem::path file;
  {
    std::lock_guard lock(state.mutex);
    file = state.verified;
  }
  if (file.empty()) return reply(CommandError{"no verified installer: download first"});
  // This may be called from a worker thread, as "download_and_install" does, so the launch and the
  // exit are queued to the application's thread. The path and the reply are copied because this
  // function returns first.
  QMetaObject::invokeMethod(qApp, [file, reply] {
    // The installer may start the new version at once: it must not find this one listening.
    stop_listening_for_later_starts();
#if defined(__linux__)
    const bool started = spawn_detached(file.string(), {});
#else
    const bool started = QProcess::startDetached(QString::fromStdString(file.string()), {});
#endif
    // The application keeps running and verified stays set, so install can be tried again without
    // another download.
    if (!started) {
      reply(CommandError{"the installer could not be started"});
      return;
    }
    // Answered before exit(), which only asks the event loop to stop.
    reply(boost::json::value(nullptr));
    QCoreApplication::exit(0);
  }, Qt::QueuedConnection);
}

}  // namespace

void register_updater_service(Dispatcher& dispatcher, const AppManifest& manifest) {
  // Each handler and worker holds its own share, so a detached thread still has valid state if the
  // dispatcher goes away first.
  auto state = std::make_shared<UpdaterState>();
  state->endpoint = manifest.updater.endpoint;
  state->public_key = manifest.updater.public_key;
  state->running = manifest.identity.version;

  std::map<std::string, Command, std::less<>> ops;
  ops["check"] = Command{{}, [state](const boost::json::object&, Reply reply) {
                           off_thread([state, reply] { reply(check(*state)); });
                         }};
  ops["download"] = Command{{}, [state](const boost::json::object&, Reply reply) {
                              off_thread([state, reply] { reply(download(*state)); });
                            }};
  ops["install"] = Command{{}, [state](const boost::json::object&, Reply reply) { install(*state, reply); }};
  ops["download_and_install"] = Command{{}, [state](const boost::json::object&, Reply reply) {
                                          off_thread([state, reply] {
                                            auto result = download(*state);
                                            // Only a failed download is answered here; after a
                                            // success install() does the answering, so the caller
                                            // gets one reply for the two steps.
                                            if (std::holds_alternative<CommandError>(result)) return reply(result);
                                            install(*state, reply);
                                          });
                                        }};
  dispatcher.register_service("updater", std::move(ops));
}

}  // namespace ferryhold
